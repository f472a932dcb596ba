/*
 * Finds the stretches of sound in a played signal and measures how late each one is heard in a
 * recording. find_utterances thresholds the level of 10 ms windows and joins the loud ones into
 * spans; measure_utterances cuts the start out of each span and has match_delay look for it at the
 * lags where it can be heard. level_db and quantile stand apart, and nothing is kept between
 * calls.
 */
#include "utterances.hpp"

#include <algorithm>
#include <cmath>

#include "delay.hpp"
#include "play_record.hpp"

namespace voice_delay {

namespace {

constexpr std::size_t kWindow = kRate / 100;   // 10 ms
constexpr std::size_t kSilenceWindows = 30;    // 300 ms splits two utterances
constexpr std::size_t kShortest = kRate / 10;  // 100 ms
constexpr std::size_t kSearchedSpan = kRate;   // the part of an utterance matched
// Searched before the expected place, so that a clock error shows: the clocks agree to a tenth
// of a millisecond, and a wider margin let a poorer likeness before the speech was played win
// over the speech itself.
constexpr double kEarlyMs = 1.0;

// Divides by the samples really present, so a short last window is not read as quieter than it is.
double window_rms(const std::vector<float>& samples, std::size_t from) {
    double sum = 0.0;
    const std::size_t to = std::min(samples.size(), from + kWindow);
    for (std::size_t i = from; i < to; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

}  // namespace

std::vector<Span> find_utterances(const std::vector<float>& samples) {
    std::vector<double> rms;
    for (std::size_t from = 0; from < samples.size(); from += kWindow) {
        rms.push_back(window_rms(samples, from));
    }
    const double loudest = rms.empty() ? 0.0 : *std::max_element(rms.begin(), rms.end());
    // Relative to the loudest window: a peak RMS of 0.2 gives 0.01. The floor matters for digital
    // silence, where a threshold of 0 would let every window pass as sound.
    const double threshold = std::max(loudest * 0.05, 1e-4);
    std::vector<Span> found;
    std::size_t quiet = kSilenceWindows;
    for (std::size_t w = 0; w < rms.size(); ++w) {
        if (rms[w] >= threshold) {
            // A pause of 29 quiet windows stays inside the span; the 30th makes the next loud
            // window open a new one.
            if (quiet >= kSilenceWindows || found.empty()) {
                found.push_back({w * kWindow, w * kWindow});
            }
            found.back().end = std::min(samples.size(), (w + 1) * kWindow);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    // Dropped only after the split, so a short click still resets the silence count and can join
    // the speech on either side of it.
    std::erase_if(found, [](const Span& s) { return s.end - s.begin < kShortest; });
    return found;
}

std::vector<UtteranceDelay> measure_utterances(const std::vector<float>& played,
                                               const std::vector<Span>& utterances,
                                               const std::vector<float>& recording,
                                               const std::vector<double>& offsets_samples,
                                               double max_delay_ms) {
    std::vector<UtteranceDelay> delays;
    const double early = kEarlyMs * kRate / 1000.0;
    // A width counted from `first`, not a lag in the recording; it includes the early margin
    // because `first` lies that much before the expected place.
    const auto max_lag = static_cast<std::size_t>((max_delay_ms + kEarlyMs) * kRate / 1000.0);
    for (std::size_t u = 0; u < utterances.size() && u < offsets_samples.size(); ++u) {
        const Span& span = utterances[u];
        const double offset_samples = offsets_samples[u];
        const std::size_t length = std::min(span.end - span.begin, kSearchedSpan);
        std::vector<float> piece(played.begin() + static_cast<std::ptrdiff_t>(span.begin),
                                 played.begin() + static_cast<std::ptrdiff_t>(span.begin + length));
        const double expected = static_cast<double>(span.begin) + offset_samples;
        // A negative offset can put the expected place before the recording, and a negative double
        // must not be converted to an unsigned index.
        const double from = std::max(0.0, std::floor(expected - early));
        const auto first = static_cast<std::size_t>(from);
        UtteranceDelay result;
        result.start_ms = static_cast<double>(span.begin) * 1000.0 / kRate;
        if (auto match = voice_loop::match_delay(piece, recording, first, first + max_lag)) {
            // Counted from the expected place, not from `first`: expected at 24100 and matched at
            // 26980 is 2880 samples late. A match in the early margin comes out negative.
            result.delay_ms = (static_cast<double>(match->lag) - expected) * 1000.0 / kRate;
            result.peak = match->envelope_peak;
            result.sample_peak = match->peak;
        }
        // Pushed without a match too, so results keep the order of the utterances; a peak of 0
        // marks that case, since a match has one above 0.
        delays.push_back(result);
    }
    return delays;
}

double level_db(const std::vector<float>& samples) {
    double sum = 0.0;
    for (float x : samples) {
        sum += static_cast<double>(x) * x;
    }
    if (samples.empty() || sum <= 0.0) {
        return -200.0;
    }
    return std::max(-200.0, 10.0 * std::log10(sum / static_cast<double>(samples.size())));
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    // Five values at q = 0.5 give ceil(2.5) = 3, the third smallest. The clamp below turns rank 0,
    // from q = 0, into the first.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace voice_delay
