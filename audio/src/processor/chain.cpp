/*
 * Runs a block through its stages in the order they were added, all sharing one context, so a
 * stage can use what earlier ones wrote there.
 */
#include <cmath>

#include "audio/processor/processor.hpp"
#include "lib/log.hpp"

namespace audio::processor {

ProcessorChain::ProcessorChain(std::string name) : name_(std::move(name)) {}

void ProcessorChain::add(std::unique_ptr<Processor> stage) {
    logger("audio::processor").debug("Chain '{}': added '{}'", name_, stage->name());
    stages_.push_back(std::move(stage));
}

void ProcessorChain::process(std::span<float> samples, ProcessContext& context) {
    // One NaN or infinity could otherwise stay in a stage's running state and spoil later blocks.
    for (float& sample : samples) {
        if (!std::isfinite(sample)) {
            sample = 0.0f;
        }
    }
    for (auto& stage : stages_) {
        stage->process(samples, context);
    }
}

void ProcessorChain::reset() {
    for (auto& stage : stages_) {
        stage->reset();
    }
}

}  // namespace audio::processor
