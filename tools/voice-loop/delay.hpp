#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace voice_loop {

// The lag (in samples) at which `output` best matches `input`, searched from 0 to
// max_lag, over the first two seconds: a coarse search on 8x decimated envelopes, refined
// on the samples.
std::optional<std::size_t> measure_delay(const std::vector<float>& input,
                                         const std::vector<float>& output, std::size_t max_lag);

}  // namespace voice_loop
