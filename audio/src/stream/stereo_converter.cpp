/*
 * Runs planar stereo through a resampler into two planes it owns, and turns a failure into a log
 * line and an empty result.
 */
#include "stream/stereo_converter.hpp"

#include <utility>

#include "lib/log.hpp"

namespace audio::stream {

// The planes are sized from the member, not the moved-from parameter, so resampler_ must stay
// declared above them. Both strings are kept as bare pointers and must outlive the converter.
StereoConverter::StereoConverter(Resampler resampler, const char* target, const char* name)
    : resampler_(std::move(resampler)),
      target_(target),
      name_(name),
      out_left_(resampler_.output_frames_max()),
      out_right_(resampler_.output_frames_max()) {}

std::optional<std::size_t> StereoConverter::convert(std::span<const float> left,
                                                    std::span<const float> right) {
    const std::span<const float> inputs[] = {left, right};
    // Each call writes from the start of the same planes, so results must be used before the next
    // call.
    const std::span<float> outputs[] = {out_left_, out_right_};
    const Resampled outcome = resampler_.process(inputs, outputs);
    if (!outcome.error) {
        return outcome.output_frames;
    }
    switch (outcome.error->kind) {
        case ResampleErrorKind::InputBuffer:
            logger(target_).error("{} resampler input adapter error: {}", name_,
                                  outcome.error->message);
            break;
        case ResampleErrorKind::OutputBuffer:
            logger(target_).error("{} resampler output adapter error: {}", name_,
                                  outcome.error->message);
            break;
    }
    return std::nullopt;
}

}  // namespace audio::stream
