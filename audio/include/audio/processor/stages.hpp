#pragma once

// The stages of the microphone chain "voice_input", in chain order (the voice-activity stage
// is in vad.hpp).

#include <array>
#include <cstdint>
#include <memory>

#include "audio/processor/denoiser.hpp"
#include "audio/processor/processor.hpp"
#include "audio/records.hpp"

namespace audio::processor {

// Runs the noise suppressor; its voice probability goes to the context.
class DenoiseStage final : public Processor {
  public:
    explicit DenoiseStage(DenoiserFactory factory);
    std::string_view name() const override { return "denoise"; }
    void process(std::span<float> samples, ProcessContext& context) override;
    // Builds a fresh suppressor and warms it up on one silent frame.
    void reset() override;

  private:
    DenoiserFactory factory_;
    std::unique_ptr<Denoiser> denoiser_;
    std::array<float, kDenoiserFrame> output_{};
};

// RMS level x 3, limited to 0..1, stored in the context; the samples are untouched.
class LevelMeter final : public Processor {
  public:
    enum class Kind { Denoised, Pipeline };
    explicit LevelMeter(Kind kind) : kind_(kind) {}
    std::string_view name() const override;
    void process(std::span<float> samples, ProcessContext& context) override;
    void reset() override {}

  private:
    Kind kind_;
};

// Noise gate with hysteresis (closes below 0.6 of the threshold), a 200 ms hold and
// 384-sample smoothstep fades.
class NoiseGate final : public Processor {
  public:
    enum class State { Closed, Opening, Open, Holding, Closing };
    static constexpr std::uint32_t kHoldSamples = 9600;
    static constexpr std::uint32_t kFadeSteps = 384;
    static constexpr float kCloseRatio = 0.6f;

    explicit NoiseGate(SharedF32 threshold);
    std::string_view name() const override { return "gate"; }
    void process(std::span<float> samples, ProcessContext& context) override;
    void reset() override;

    State state() const { return state_; }
    float envelope() const { return envelope_; }

  private:
    SharedF32 threshold_;
    State state_ = State::Closed;
    float envelope_ = 0.0f;
    std::uint32_t fade_ = 0;  // fade position in steps of 1/384
    std::uint32_t hold_ = 0;
};

// Feed-forward peak compressor with soft knee and a per-block gain ramp; frozen while the
// gate is closed.
class Compressor final : public Processor {
  public:
    static constexpr float kAttack = 0.99584198f;   // e^(-1/240): 5 ms
    static constexpr float kRelease = 0.99986112f;  // e^(-1/7200): 150 ms

    explicit Compressor(std::shared_ptr<const CompressorParams> params);
    std::string_view name() const override { return "compressor"; }
    void process(std::span<float> samples, ProcessContext& context) override;
    void reset() override;

    float gain() const { return gain_; }
    float envelope() const { return envelope_; }

  private:
    std::shared_ptr<const CompressorParams> params_;
    float envelope_ = 0.0f;
    float gain_ = 1.0f;
};

// Automatic gain toward a target RMS: fast down, slow up, frozen while the gate is closed.
class AutoGain final : public Processor {
  public:
    static constexpr float kMaxGain = 31.622776f;  // +30 dB
    static constexpr float kMinGain = 0.5f;
    static constexpr float kDown = 0.1f;
    static constexpr float kUp = 0.005f;

    explicit AutoGain(SharedF32 target);
    std::string_view name() const override { return "agc"; }
    void process(std::span<float> samples, ProcessContext& context) override;
    void reset() override { gain_ = 1.0f; }

    float gain() const { return gain_; }

  private:
    SharedF32 target_;
    float gain_ = 1.0f;
};

// The user's input gain from the context.
class GainStage final : public Processor {
  public:
    std::string_view name() const override { return "gain"; }
    void process(std::span<float> samples, ProcessContext& context) override;
    void reset() override {}
};

// Limiter: nothing leaves it above 0.95 in magnitude.
class Limiter final : public Processor {
  public:
    static constexpr float kCeiling = 0.95f;
    static constexpr float kAttack = 0.15f;
    static constexpr float kRelease = 0.0004f;

    std::string_view name() const override { return "clamp"; }
    void process(std::span<float> samples, ProcessContext& context) override;
    void reset() override { gain_ = 1.0f; }

    float gain() const { return gain_; }

  private:
    float gain_ = 1.0f;
};

}  // namespace audio::processor
