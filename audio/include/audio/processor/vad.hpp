#pragma once

// The voice-activity stage, last in the microphone chain: a 7 kHz low-pass, decimation to
// 16 kHz, a speech model on 256-sample frames, a 15-frame hangover and the shared speaking
// flag, which stays raised for at least 1.5 s.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio/processor/processor.hpp"
#include "audio/records.hpp"

namespace audio::processor {

inline constexpr std::size_t kVadModelFrame = 256;  // 16 ms at 16 kHz

// A speech detector for 16 kHz mono frames of floats in -1..1, with state carried from frame
// to frame.
class VadModel {
  public:
    virtual ~VadModel() = default;
    // Probability 0..1 that the frame holds speech.
    virtual float process(std::span<const float, kVadModelFrame> frame) = 0;
    virtual void reset() = 0;
};

class VadStage final : public Processor {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr float kActiveProbability = 0.1f;
    static constexpr float kVoicedThreshold = 0.5f;
    static constexpr std::uint64_t kHangoverFrames = 15;
    static constexpr std::size_t kDecimatedBlock = 3 * kVadModelFrame;  // 768 at 48 kHz
    static constexpr std::chrono::milliseconds kMinPublished{1500};

    VadStage(std::unique_ptr<VadModel> model, SharedFlag speaking_flag,
             Clock clock = std::chrono::steady_clock::now);

    std::string_view name() const override { return "vad"; }
    void process(std::span<float> samples, ProcessContext& context) override;
    void reset() override;

    std::size_t buffered() const { return buffer_.size(); }

  private:
    bool run_model();

    std::unique_ptr<VadModel> model_;
    SharedFlag speaking_flag_;
    Clock clock_;
    std::vector<float> buffer_;
    std::chrono::steady_clock::time_point last_change_;
    std::uint64_t hangover_ = 0;
    bool speaking_ = false;
    // Second-order Butterworth low-pass at 7 kHz for 48 kHz, a0 = 1.
    float b0_ = 0.12531781f, b1_ = 0.25063562f, b2_ = 0.12531781f;
    float a1_ = -0.77997059f, a2_ = 0.28124186f;
    float x1_ = 0.0f, x2_ = 0.0f, y1_ = 0.0f, y2_ = 0.0f;
};

// Where the model's running noise floor begins: at its first frame's level, for a model that
// hears the room before anyone speaks, or at silence, for one fed only while voice is
// suspected, whose first frame is speech rather than the room.
enum class NoiseFloorStart { FirstFrame, Silence };

// Our own speech model (trained by scripts/vad/train.py).
std::unique_ptr<VadModel> make_default_vad_model(
    NoiseFloorStart start = NoiseFloorStart::FirstFrame);

}  // namespace audio::processor
