"""Feature extraction of the voice-activity model, mirrored exactly by
audio/src/processor/vad_model.cpp. 16 kHz mono, 256-sample frames."""

import numpy as np

RATE = 16000
FRAME = 256
WINDOW = 512
BANDS = 16
LAG_MIN = 40   # 400 Hz
LAG_MAX = 320  # 50 Hz
HISTORY = 16
EPS = 1e-9


def band_edges():
    """Bin edges of 16 mel-spaced bands from 100 Hz to 7000 Hz on a 512-point spectrum."""
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    mels = np.linspace(mel(100.0), mel(7000.0), BANDS + 1)
    edges = [int(round(hz(m) * WINDOW / RATE)) for m in mels]
    for i in range(1, len(edges)):  # every band at least one bin wide
        edges[i] = max(edges[i], edges[i - 1] + 1)
    return edges


EDGES = band_edges()
HANN = 0.5 - 0.5 * np.cos(2.0 * np.pi * (np.arange(WINDOW) + 0.5) / WINDOW)
FLAT_LO, FLAT_HI = 4, 160  # 125 Hz .. 5 kHz
SILENT_BAND = -6.0  # log10 band power where a floor starting from silence begins
SILENT_TOTAL = SILENT_BAND + 1.2


class FeatureState:
    """The recurrent state: previous frame, noise floors, short feature history."""

    def __init__(self, floor_from_silence=False):
        self.floor_from_silence = floor_from_silence
        self.prev = np.zeros(FRAME)
        self.floor = None
        self.floor_total = None
        self.prev_log = None
        self.hist_total = []   # total log energy, last 16 frames
        self.hist_period = []  # periodicity, last 8
        self.hist_flat = []    # flatness, last 8
        self.hist_flux = []    # spectral flux, last 8
        self.hist_snr = []     # band SNRs, last 4


def track_floor(floor, value):
    if floor is None:
        return value.copy() if isinstance(value, np.ndarray) else value
    rise = np.minimum(0.01, 0.02 * (value - floor))
    return np.where(value < floor, value, floor + rise)


def push(history, value, size):
    history.append(value)
    if len(history) > size:
        history.pop(0)


def frame_features(state, frame):
    x = np.concatenate([state.prev, frame])
    state.prev = frame.copy()

    spectrum = np.fft.rfft(x * HANN)
    power = (spectrum.real ** 2 + spectrum.imag ** 2) / WINDOW
    bands = np.array([power[EDGES[b]:EDGES[b + 1]].sum() for b in range(BANDS)])
    log_bands = np.log10(bands + EPS)
    total = np.log10(power[EDGES[0]:EDGES[-1]].sum() + EPS)

    if state.floor is None and state.floor_from_silence:
        state.floor = np.minimum(log_bands, SILENT_BAND)
        state.floor_total = min(total, SILENT_TOTAL)
    else:
        state.floor = track_floor(state.floor, log_bands)
        state.floor_total = float(track_floor(state.floor_total, np.array(total)))
    snr = log_bands - state.floor
    snr_total = total - state.floor_total

    part = power[FLAT_LO:FLAT_HI] + EPS
    flatness = np.mean(np.log(part)) - np.log(np.mean(part))

    best = 0.0
    for lag in range(LAG_MIN, LAG_MAX + 1):
        a = x[:WINDOW - lag]
        b = x[lag:]
        r = np.dot(a, b) / np.sqrt(np.dot(a, a) * np.dot(b, b) + EPS)
        best = max(best, r)

    flux = 0.0 if state.prev_log is None else float(np.mean(np.abs(log_bands - state.prev_log)))
    state.prev_log = log_bands

    push(state.hist_total, total, HISTORY)
    push(state.hist_period, best, 8)
    push(state.hist_flat, flatness, 8)
    push(state.hist_flux, flux, 8)
    push(state.hist_snr, snr, 4)

    totals = np.array(state.hist_total)
    return np.concatenate([
        snr,
        [total, snr_total, flatness, best,
         totals.mean(), totals.std(),
         np.mean(state.hist_period), np.mean(state.hist_flat), np.mean(state.hist_flux)],
        np.mean(np.array(state.hist_snr), axis=0),
    ])


FEATURES = BANDS + 9 + BANDS


def features(signal):
    """Features of every whole frame of a 16 kHz signal."""
    state = FeatureState()
    count = len(signal) // FRAME
    out = np.zeros((count, FEATURES))
    for i in range(count):
        out[i] = frame_features(state, signal[i * FRAME:(i + 1) * FRAME].astype(np.float64))
    return out
