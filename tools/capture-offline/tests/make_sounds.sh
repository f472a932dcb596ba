#!/usr/bin/env bash
# make_sounds.sh DIR [noise|speech]: writes the recordings of the speaking-detection tests
# (both parts when none is named) into DIR, 48 kHz mono float WAV:
#   noise: cases (15 s each, nobody speaking): {white,pink,brown}-{45,35,25}.wav (the level is
#   the RMS in dB below full scale), hum.wav (50 Hz and harmonics), fan.wav (low-passed noise
#   with a blade tone), tone.wav (440 Hz) and chord.wav (C major), these four at -25 dBFS;
#   speech: speech.wav, espeak-ng speech alone (-20 dBFS RMS), and the cases built on it,
#   each with a second before and after: speech-silence.wav and speech-pink.wav (pink noise
#   throughout, 10 dB below the speech).
# Needs sox and espeak-ng. Output is repeatable (sox -R).
set -euo pipefail
dir=${1:?usage: make_sounds.sh DIR [noise|speech]}
part=${2:-all}
case $part in
  noise | speech | all) ;;
  *)
    echo "make_sounds.sh: unknown part '$part'" >&2
    exit 2
    ;;
esac
mkdir -p "$dir"
cd "$dir"

seconds=15
fmt=(-r 48000 -c 1 -e floating-point -b 32)

rms_of() {
  sox "$1" -n stat 2>&1 | awk '/RMS +amplitude/ { print $3 }'
}

# level IN OUT DB: scales IN so that its RMS is DB below full scale.
level() {
  local rms
  rms=$(rms_of "$1")
  sox -R "$1" "${fmt[@]}" "$2" vol "$(awk -v r="$rms" -v db="$3" 'BEGIN { print 10^(db/20)/r }')"
}

synth() {
  local out=$1
  shift
  sox -R -n "${fmt[@]}" "$out" synth "$seconds" "$@"
}

if [ "$part" != speech ]; then
  for colour in white pink brown; do
    synth raw.wav "${colour}noise"
    for db in 45 35 25; do
      level raw.wav "$colour-$db.wav" "-$db"
    done
  done

  # Mains hum: 50 Hz with falling harmonics.
  for h in 1 2 3 4 5 6; do
    synth "h$h.wav" sine $((50 * h))
  done
  sox -R -m -v 0.3 h1.wav -v 0.18 h2.wav -v 0.14 h3.wav -v 0.09 h4.wav -v 0.06 h5.wav -v 0.05 h6.wav \
    "${fmt[@]}" raw.wav
  level raw.wav hum.wav -25

  # A fan: brown noise below 600 Hz and a faint blade tone.
  synth noise.wav brownnoise vol 0.5 lowpass 600 highpass 40
  synth blade.wav sine 120
  sox -R -m -v 0.5 noise.wav -v 0.02 blade.wav "${fmt[@]}" raw.wav
  level raw.wav fan.wav -25

  synth raw.wav sine 440
  level raw.wav tone.wav -25

  for f in 261.6 329.6 392; do
    synth "n$f.wav" sine "$f"
  done
  sox -R -m -v 0.3 n261.6.wav -v 0.3 n329.6.wav -v 0.3 n392.wav "${fmt[@]}" raw.wav
  level raw.wav chord.wav -25
fi

if [ "$part" != noise ]; then
  espeak-ng -v en-us -w voice.wav \
    "Good morning everyone, the meeting starts in five minutes, so please join the call now."
  level voice.wav speech.wav -20
  sox -R speech.wav "${fmt[@]}" speech-silence.wav pad 1 1
  speech_seconds=$(soxi -D speech-silence.wav)
  sox -R -n "${fmt[@]}" raw.wav synth "$speech_seconds" pinknoise
  level raw.wav pink-under-speech.wav -30
  sox -R -m -v 1 speech-silence.wav -v 1 pink-under-speech.wav "${fmt[@]}" speech-pink.wav
fi

rm -f raw.wav h?.wav noise.wav blade.wav n*.wav voice.wav pink-under-speech.wav
