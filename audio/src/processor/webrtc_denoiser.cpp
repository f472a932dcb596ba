/*
 * Wraps WebRTC's suppressor for mono 48 kHz frames in 16-bit sample units. The factory sets up the
 * library and returns null if that fails; process() then scales each frame down, cleans it in
 * place and scales it back.
 */
#include <memory>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "audio/processor/denoiser.hpp"
#include "lib/log.hpp"

namespace audio::processor {

namespace {

constexpr int kRate = 48000;
// The library's float interface works in -1..1.
constexpr float kPcmScale = 32768.0f;

// WebRTC's audio processing with only its noise suppressor enabled.
class WebRtcDenoiser final : public Denoiser {
  public:
    explicit WebRtcDenoiser(std::unique_ptr<webrtc::AudioProcessing> apm) : apm_(std::move(apm)) {}

    float process(std::span<const float, kDenoiserFrame> input,
                  std::span<float, kDenoiserFrame> output) override {
        for (std::size_t i = 0; i < kDenoiserFrame; ++i) {
            scratch_[i] = input[i] / kPcmScale;
        }
        const float* src[] = {scratch_};
        float* dst[] = {scratch_};
        // WebRTC takes 10 ms at a time, so kDenoiserFrame must be 480 samples at this rate.
        const webrtc::StreamConfig config(kRate, 1);
        if (apm_->ProcessStream(src, config, config, dst) != webrtc::AudioProcessing::kNoError) {
            // On failure the frame passes through unsuppressed and is reported as sure voice, so
            // an error does not silence the speaker.
            std::copy(input.begin(), input.end(), output.begin());
            return 1.0f;
        }
        for (std::size_t i = 0; i < kDenoiserFrame; ++i) {
            output[i] = scratch_[i] * kPcmScale;
        }
        // Refers to the frame just processed, so it must be read after ProcessStream.
        return apm_->noise_suppression()->speech_probability();
    }

  private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    float scratch_[kDenoiserFrame] = {};
};

}  // namespace

std::unique_ptr<Denoiser> make_webrtc_denoiser() {
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    if (!apm) {
        return nullptr;
    }
    // Input, output, reverse input and reverse output, all in the same mono format.
    const webrtc::ProcessingConfig config = {
        {webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1),
         webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1)}};
    // Checked left to right, stopping at the first failure: the level and the switch are set only
    // after Initialize has succeeded.
    if (apm->Initialize(config) != webrtc::AudioProcessing::kNoError ||
        apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate) !=
            webrtc::AudioProcessing::kNoError ||
        apm->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError) {
        logger("audio::processor").error("Failed to set up the WebRTC noise suppressor");
        return nullptr;
    }
    return std::make_unique<WebRtcDenoiser>(std::move(apm));
}

}  // namespace audio::processor
