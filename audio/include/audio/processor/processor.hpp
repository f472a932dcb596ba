#pragma once

// The microphone processing chain: stages that work in place on one 10 ms frame and talk to
// each other through a per-frame context.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace audio::processor {

// Built afresh for every frame by whoever runs the chain.
struct ProcessContext {
    std::uint32_t sample_rate = 48000;
    float gain = 1.0f;            // user input gain, read by the gain stage
    float vad_prob = 1.0f;        // the denoiser's voice probability
    float agc_gain = 1.0f;        // the gain the automatic gain control applied
    float denoised_level = 0.0f;  // 0..1, after the noise suppressor
    float pipeline_level = 0.0f;  // 0..1, at the end of the chain
    bool gate_open = true;
    bool speaking = false;
    bool speech_ended = false;  // true on the frame where speaking ends
};

class Processor {
  public:
    virtual ~Processor() = default;
    virtual std::string_view name() const = 0;
    virtual void process(std::span<float> samples, ProcessContext& context) = 0;
    virtual void reset() = 0;
};

class ProcessorChain {
  public:
    explicit ProcessorChain(std::string name);

    void add(std::unique_ptr<Processor> stage);

    // Non-finite input samples become 0 before any stage sees them, so that no stage's
    // recursive state can be poisoned by one bad sample.
    void process(std::span<float> samples, ProcessContext& context);
    void reset();

    const std::string& name() const { return name_; }
    std::size_t size() const { return stages_.size(); }
    Processor& stage(std::size_t index) { return *stages_.at(index); }

  private:
    std::string name_;
    std::vector<std::unique_ptr<Processor>> stages_;
};

}  // namespace audio::processor
