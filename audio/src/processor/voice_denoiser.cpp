#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "audio/processor/denoiser.hpp"
#include "processor/speech_model_feed.hpp"

namespace audio::processor {

namespace {

constexpr float kPcmScale = 32767.0f;

// The suppressor's speech probability rests near 0.1 in steady broadband noise and reaches
// 0.3 on chords, while it stays above about 0.25 in speech even at 10 dB SNR: so 0.15 and
// below counts as no voice and 0.5 as sure. After a fresh start it falls from its prior of
// 0.5 only as it learns the noise, so its first frames say nothing.
constexpr float kSuppressorNone = 0.15f;
constexpr float kSuppressorSure = 0.5f;

// The suppressor, with a voice probability that needs both its own figure and our speech
// model's: the suppressor's is blind to tones and chords but quiet on low rumble, the model's
// the other way round, and each alone says "voice" in steady noise.
class VoiceDenoiser final : public Denoiser {
  public:
    VoiceDenoiser(std::unique_ptr<Denoiser> suppressor, std::unique_ptr<VadModel> model)
        : suppressor_(std::move(suppressor)), model_(std::move(model)) {}

    float process(std::span<const float, kDenoiserFrame> input,
                  std::span<float, kDenoiserFrame> output) override {
        std::array<float, kDenoiserFrame> scaled;
        for (std::size_t i = 0; i < kDenoiserFrame; ++i) {
            scaled[i] = input[i] / kPcmScale;
        }
        const float suppressor = suppressor_->process(input, output);
        const float model = model_.next(scaled);
        if (frames_ < kDenoiserStartFrames) {
            ++frames_;
            return 0.0f;
        }
        const float heard = std::isfinite(suppressor) ? suppressor : 0.0f;
        const float calibrated =
            std::clamp((heard - kSuppressorNone) / (kSuppressorSure - kSuppressorNone), 0.0f, 1.0f);
        return calibrated * std::clamp(model, 0.0f, 1.0f);
    }

  private:
    std::unique_ptr<Denoiser> suppressor_;
    SpeechModelFeed model_;
    std::size_t frames_ = 0;
};

}  // namespace

std::unique_ptr<Denoiser> make_voice_denoiser(std::unique_ptr<Denoiser> suppressor,
                                              std::unique_ptr<VadModel> model) {
    if (!suppressor || !model) {
        return nullptr;
    }
    return std::make_unique<VoiceDenoiser>(std::move(suppressor), std::move(model));
}

std::unique_ptr<Denoiser> make_voice_denoiser() {
    return make_voice_denoiser(make_webrtc_denoiser(), make_default_vad_model());
}

}  // namespace audio::processor
