#!/usr/bin/python3
"""Trains the voice-activity model and writes audio/src/processor/vad_weights.cpp.

Data: espeak-ng speech in several voices, mixed with sox noises (white, pink, brown), mains
hum and music-like tones and chords, at assorted levels and signal-to-noise ratios; labels come
from the clean speech's frame energy. Model: a one-hidden-layer network over the features of
features.py. Run with /usr/bin/python3 (numpy); the build does not run it.
"""

import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features as feat  # noqa: E402

RATE = feat.RATE
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUTPUT = os.path.join(ROOT, "audio", "src", "processor", "vad_weights.cpp")

VOICES = ["en", "en-us", "en+f3", "en+m3", "en+f2", "en-gb-scotland", "es", "pt", "de", "fr",
          "it", "nl", "en+f4", "en+m5"]
TEXTS = [
    "The quick brown fox jumps over the lazy dog.",
    "Can you hear me clearly now, or should I move closer?",
    "We will meet again tomorrow morning at nine o'clock.",
    "Please share your screen so that everyone can see the plan.",
    "I think the new version works much better than the old one.",
    "Numbers like seven, twelve and forty two are easy to say.",
    "Hold on a second, somebody is knocking at the door.",
    "That sounds great, let's try it and see what happens.",
    "The weather was cold and rainy for the whole week.",
    "Turn left at the corner and walk straight to the station.",
    "My microphone was muted the entire time, sorry about that.",
    "Everyone loves a good story told by the fire at night.",
    "Hola, como estas? Todo bien por aqui, gracias.",
    "Bom dia, tudo bem com voce? Vamos comecar a reuniao.",
    "Guten Morgen, wie geht es dir heute?",
    "Yes. No. Maybe. Okay then.",
]

rng = np.random.default_rng(7)


def run(cmd, data=None):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout


def speech(voice, text, speed):
    wav = run(["espeak-ng", "-v", voice, "-s", str(speed), "--stdout", text])
    raw = run(["sox", "-t", "wav", "-", "-r", str(RATE), "-c", "1", "-t", "f32", "-"], wav)
    return np.frombuffer(raw, dtype=np.float32).astype(np.float64)


def sox_synth(seconds, *generator):
    raw = run(["sox", "-n", "-r", str(RATE), "-c", "1", "-t", "f32", "-", "synth",
               f"{seconds:.3f}", *generator])
    return np.frombuffer(raw, dtype=np.float32).astype(np.float64)


def noise(kind, seconds):
    if kind in ("whitenoise", "pinknoise", "brownnoise"):
        return sox_synth(seconds, kind)
    if kind == "hum":
        base = rng.choice([50.0, 60.0])
        out = sum(sox_synth(seconds, "sine", str(base * h)) / h for h in (1, 2, 3, 5))
        return out + 0.05 * sox_synth(seconds, "pinknoise")
    if kind == "fan":
        return sox_synth(seconds, "brownnoise") + 0.3 * sox_synth(seconds, "sine",
                                                                  str(rng.uniform(90, 240)))
    return music(seconds)


def music(seconds):
    """Tones and chords from a scale with assorted timbres, notes 0.15 to 1.2 s long."""
    out = np.zeros(int(seconds * RATE))
    pos = 0
    scale = [0, 2, 4, 5, 7, 9, 11]
    while pos < len(out):
        length = int(rng.uniform(0.15, 1.2) * RATE)
        root = 48 + rng.integers(0, 24)
        chord = [root] if rng.random() < 0.4 else [root, root + 4 - int(rng.random() < 0.5),
                                                   root + 7]
        shape = rng.choice(["sine", "triangle", "square", "sawtooth", "pluck"])
        note = np.zeros(length)
        for midi in chord:
            midi = 12 * (midi // 12) + scale[midi % 7] if rng.random() < 0.5 else midi
            freq = 440.0 * 2.0 ** ((midi - 69) / 12.0)
            tone = sox_synth(length / RATE, shape, f"{freq:.2f}")[:length]
            note[:len(tone)] += tone
        attack = min(length, int(0.01 * RATE))
        env = np.ones(length)
        env[:attack] = np.linspace(0, 1, attack)
        env *= np.exp(-np.arange(length) / (RATE * rng.uniform(0.3, 3.0)))
        end = min(len(out), pos + length)
        out[pos:end] += (note * env)[:end - pos]
        pos += length
    return out


def labels_of(clean):
    """1 for frames whose clean-speech energy lies within 30 dB of the loud frames."""
    count = len(clean) // feat.FRAME
    frames = clean[:count * feat.FRAME].reshape(count, feat.FRAME)
    energy = 10 * np.log10(np.mean(frames ** 2, axis=1) + 1e-12)
    loud = np.percentile(energy[energy > -100], 90) if np.any(energy > -100) else 0.0
    return (energy > loud - 30.0).astype(np.float64)


def rms(x):
    return np.sqrt(np.mean(x ** 2) + 1e-20)


def clip():
    """One training recording: utterances with pauses over a background, and its labels."""
    parts = [np.zeros(int(rng.uniform(0.3, 1.5) * RATE))]
    for _ in range(rng.integers(1, 4)):
        parts.append(speech(rng.choice(VOICES), rng.choice(TEXTS), int(rng.integers(120, 200))))
        parts.append(np.zeros(int(rng.uniform(0.2, 1.5) * RATE)))
    clean = np.concatenate(parts)
    with_speech = rng.random() > 0.3
    if not with_speech:
        clean[:] = 0.0
    kind = rng.choice(["silence", "whitenoise", "pinknoise", "brownnoise", "hum", "fan",
                       "music", "music", "music"])
    if kind == "silence":
        background = rng.normal(0, 1, len(clean)) * 10 ** rng.uniform(-6, -4)
    else:
        background = noise(kind, len(clean) / RATE + 0.1)[:len(clean)]
        background = np.pad(background, (0, len(clean) - len(background)))
    level = 10 ** (rng.uniform(-40, -8) / 20)
    if with_speech:
        active = clean[np.abs(clean) > 1e-4]
        speech_rms = rms(active) if len(active) else 1.0
        snr = rng.uniform(-3, 30) if kind != "silence" else 60
        if kind != "silence":
            background *= speech_rms / rms(background) / 10 ** (snr / 20)
        mix = (clean + background) * level / speech_rms
        labels = labels_of(clean)
    else:
        mix = background * level / rms(background)
        labels = np.zeros(len(clean) // feat.FRAME)
    return np.clip(mix, -1, 1), labels


def dataset(clips):
    xs, ys = [], []
    for i in range(clips):
        mix, labels = clip()
        xs.append(feat.features(mix))
        ys.append(labels[:len(xs[-1])])
        print(f"clip {i + 1}/{clips}", file=sys.stderr, end="\r")
    print(file=sys.stderr)
    return np.concatenate(xs), np.concatenate(ys)


def train(x, y, hidden=24, epochs=60, rate=3e-3):
    count, width = x.shape
    w1 = rng.normal(0, 1 / np.sqrt(width), (width, hidden))
    b1 = np.zeros(hidden)
    w2 = rng.normal(0, 1 / np.sqrt(hidden), hidden)
    b2 = 0.0
    params = [w1, b1, w2, np.array([b2])]
    m = [np.zeros_like(p) for p in params]
    v = [np.zeros_like(p) for p in params]
    step = 0
    for epoch in range(epochs):
        order = rng.permutation(count)
        for start in range(0, count, 256):
            idx = order[start:start + 256]
            xb, yb = x[idx], y[idx]
            h = np.tanh(xb @ params[0] + params[1])
            p = 1 / (1 + np.exp(-(h @ params[2] + params[3][0])))
            d = (p - yb) / len(idx)
            grads = [None, None, h.T @ d, np.array([d.sum()])]
            dh = np.outer(d, params[2]) * (1 - h ** 2)
            grads[0] = xb.T @ dh + 1e-4 * params[0]
            grads[1] = dh.sum(axis=0)
            step += 1
            for i, g in enumerate(grads):
                m[i] = 0.9 * m[i] + 0.1 * g
                v[i] = 0.999 * v[i] + 0.001 * g * g
                mh = m[i] / (1 - 0.9 ** step)
                vh = v[i] / (1 - 0.999 ** step)
                params[i] -= rate * mh / (np.sqrt(vh) + 1e-8)
        if epoch % 10 == 9:
            print(f"epoch {epoch + 1}: accuracy {accuracy(params, x, y):.3f}", file=sys.stderr)
    return params


def predict(params, x):
    h = np.tanh(x @ params[0] + params[1])
    return 1 / (1 + np.exp(-(h @ params[2] + params[3][0])))


def accuracy(params, x, y):
    return float(np.mean((predict(params, x) >= 0.5) == (y > 0.5)))


def array(name, values):
    body = ",\n    ".join(", ".join(f"{v:.9g}f" for v in values[i:i + 6])
                          for i in range(0, len(values), 6))
    return f"const float {name}[] = {{\n    {body}}};\n"


def write(params, mean, scale):
    w1, b1, w2, b2 = params
    hidden = len(b1)
    with open(OUTPUT, "w") as out:
        out.write("// Generated by scripts/vad/train.py; do not edit.\n")
        out.write('#include "processor/vad_weights.hpp"\n\n')
        out.write("namespace audio::processor::vad_weights {\n\n")
        out.write(f"static_assert(kFeatures == {w1.shape[0]} && kHidden == {hidden});\n\n")
        out.write(f"const int kBandEdges[] = {{{', '.join(str(e) for e in feat.EDGES)}}};\n")
        out.write(array("kFeatureMean", mean))
        out.write(array("kFeatureScale", scale))
        out.write(array("kHiddenWeights", w1.T.reshape(-1)))  # row per hidden unit
        out.write(array("kHiddenBias", b1))
        out.write(array("kOutputWeights", w2))
        out.write(f"const float kOutputBias = {b2[0]:.9g}f;\n\n")
        out.write("}  // namespace audio::processor::vad_weights\n")


def main():
    clips = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    x, y = dataset(clips)
    mean = x.mean(axis=0)
    scale = 1 / (x.std(axis=0) + 1e-6)
    xn = (x - mean) * scale
    held = int(len(xn) * 0.85)
    params = train(xn[:held], y[:held])
    print(f"frames {len(y)}, speech {y.mean():.2f}, "
          f"validation accuracy {accuracy(params, xn[held:], y[held:]):.3f}", file=sys.stderr)
    write(params, mean, scale)


if __name__ == "__main__":
    main()
