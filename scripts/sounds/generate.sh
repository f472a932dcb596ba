#!/usr/bin/env bash
# Makes the three notification sounds under audio/assets/ (committed; the build does not run this).
# sox synthesises the audio as raw PCM; pack_wav.py lays out the RIFF chunks of each file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../audio/assets}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

raw() {  # raw RATE CHANNELS BITS FRAMES OUT EFFECTS...
    local rate=$1 channels=$2 bits=$3 frames=$4 file=$5
    shift 5
    # The null input carries the rate, so that lengths in samples are output samples.
    sox -r "$rate" -c "$channels" -n -b "$bits" -e signed-integer -t raw "$file" "$@" \
        trim 0 "${frames}s"
}

# Join: a rising two-note chime (E5 then B5), stereo 44.1 kHz, 33139 frames.
raw 44100 1 16 16570 "$tmp/j1.raw" synth 16570s pluck E5 fade q 0.005 -0 0.2 vol 0.45
raw 44100 1 16 16569 "$tmp/j2.raw" synth 16569s pluck B5 fade q 0.005 -0 0.3 vol 0.45
cat "$tmp/j1.raw" "$tmp/j2.raw" >"$tmp/join-mono.raw"
sox -r 44100 -c 1 -b 16 -e signed-integer -t raw "$tmp/join-mono.raw" \
    -r 44100 -c 2 -b 16 -e signed-integer -t raw "$tmp/join.raw" remix 1 1

# Leave: a falling two-note chime (B4 then E4), stereo 44.1 kHz, 39728 frames.
raw 44100 1 16 19864 "$tmp/l1.raw" synth 19864s pluck B4 fade q 0.005 -0 0.25 vol 0.45
raw 44100 1 16 19864 "$tmp/l2.raw" synth 19864s pluck E4 fade q 0.005 -0 0.35 vol 0.45
cat "$tmp/l1.raw" "$tmp/l2.raw" >"$tmp/leave-mono.raw"
sox -r 44100 -c 1 -b 16 -e signed-integer -t raw "$tmp/leave-mono.raw" \
    -r 44100 -c 2 -b 16 -e signed-integer -t raw "$tmp/leave.raw" remix 1 1

# Chat: a short soft blip, mono 48 kHz 24 bit, 6000 frames.
raw 48000 1 24 6000 "$tmp/chat.raw" synth 6000s sine 1320 fade h 0.004 -0 0.08 vol 0.35

python3 "$here/pack_wav.py" join "$tmp/join.raw" "$out/join.wav"
python3 "$here/pack_wav.py" leave "$tmp/leave.raw" "$out/leave.wav"
python3 "$here/pack_wav.py" chat "$tmp/chat.raw" "$out/chat.wav"
ls -l "$out"/*.wav
