#include "audio/processor/stages.hpp"
#include "processor/dsp.hpp"

namespace audio::processor {

void GainStage::process(std::span<float> samples, ProcessContext& context) {
    // A broken gain setting passes the sound unchanged rather than poisoning later stages.
    apply_gain(samples, sane_setting(context.gain, 0.0f, kMaxGain, 1.0f));
}

}  // namespace audio::processor
