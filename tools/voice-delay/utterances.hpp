#pragma once

// Utterances of a played file found again in a recording, and the figures over them.

#include <cstddef>
#include <vector>

namespace voice_delay {

struct Span {
    std::size_t begin = 0;  // samples
    std::size_t end = 0;
};

// The stretches of sound in `samples`, split at silences of at least 300 ms; shorter than
// 100 ms ones are left out.
std::vector<Span> find_utterances(const std::vector<float>& samples);

struct UtteranceDelay {
    double start_ms = 0.0;  // in the played file
    double delay_ms = 0.0;
    double peak = 0.0;         // normalised correlation of the envelopes at the delay
    double sample_peak = 0.0;  // and of the samples themselves
};

// Each utterance searched in the recording from where it falls by its own offset (where
// played sample 0 falls, as the clocks stood while it played; one per utterance) on, up to
// `max_delay_ms` later (and 1 ms earlier, so that a clock error shows; nothing is heard
// before it is played). Its match is a peak of the likeness inside that window, never a
// likeness before the window read at its edge.
std::vector<UtteranceDelay> measure_utterances(const std::vector<float>& played,
                                               const std::vector<Span>& utterances,
                                               const std::vector<float>& recording,
                                               const std::vector<double>& offsets_samples,
                                               double max_delay_ms);

// RMS level in dB below full scale; -200 for digital silence.
double level_db(const std::vector<float>& samples);

// The q-quantile (0..1) of the values, nearest rank.
double quantile(std::vector<double> values, double q);

}  // namespace voice_delay
