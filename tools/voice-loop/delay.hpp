#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace voice_loop {

// Where `output` best matches `input`: the lag in samples and the normalised correlation
// there (1 for an exact copy), of the samples and of their envelopes. Processing that
// changes the phase (noise suppression, a codec) lowers the first far more than the second.
struct DelayMatch {
    std::size_t lag = 0;
    double peak = 0.0;
    double envelope_peak = 0.0;
};

// The best peak of the likeness inside the lags from min_lag to max_lag, over the first two
// seconds of `input`: a lag that no lag within 2 ms beats, those outside the range included,
// so that a likeness just outside it is never read at its edge. A coarse search on 8x
// decimated envelopes, refined on the samples.
std::optional<DelayMatch> match_delay(const std::vector<float>& input,
                                      const std::vector<float>& output, std::size_t min_lag,
                                      std::size_t max_lag);

// The lag alone, from 0 to max_lag.
std::optional<std::size_t> measure_delay(const std::vector<float>& input,
                                         const std::vector<float>& output, std::size_t max_lag);

}  // namespace voice_loop
