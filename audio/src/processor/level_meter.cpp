/*
 * Writes the block's RMS, tripled and capped at 1, to the context field for its kind: an RMS of
 * 0.2 shows as 0.6.
 */
#include <algorithm>

#include "audio/processor/stages.hpp"
#include "processor/dsp.hpp"

namespace audio::processor {

std::string_view LevelMeter::name() const {
    return kind_ == Kind::Denoised ? "meter_denoised" : "meter_pipeline";
}

void LevelMeter::process(std::span<float> samples, ProcessContext& context) {
    const float level = std::min(std::max(block_rms(samples) * 3.0f, 0.0f), 1.0f);
    (kind_ == Kind::Denoised ? context.denoised_level : context.pipeline_level) = level;
}

}  // namespace audio::processor
