// Arbitrary bytes as a stream of pushes, pops and keyframe requests on a video jitter buffer:
// no crash, never more frames than the limit, frames handed out in order between freezes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "jitter_buffer_exercise.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    std::size_t position = 0;
    // Four input bytes per draw; zeros once the input is used up.
    auto next = [&](std::uint32_t bound) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4 && position < size; ++i) {
            value = (value << 8) | data[position++];
        }
        return value % bound;
    };
    const auto violation = video::buffer::exercise_jitter_buffer(next, size / 4 + 1);
    if (violation) {
        std::fprintf(stderr, "%s\n", violation->c_str());
        std::abort();
    }
    return 0;
}
