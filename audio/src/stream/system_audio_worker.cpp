/*
 * Runs the whole life of a system-sound encoding thread: it sets up an Opus encoder, adds a
 * resampler if the device rate differs from the stream rate, and then loops over pipeline passes.
 * Samples come in through the ring, and the framer is given the encoder and the packet sender. The
 * loop ends on a stop request or when a pass reports that the receiving side is gone.
 */
#include "stream/system_audio_worker.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "audio/pro_audio.hpp"
#include "audio/resampler.hpp"
#include "lib/log.hpp"
#include "stream/opus_codec.hpp"
#include "stream/system_audio_pipeline.hpp"

namespace audio::stream {

namespace {
constexpr const char* kTarget = "audio::stream::input";
constexpr int kBitrate = 128000;
constexpr auto kIdleSleep = std::chrono::milliseconds(2);
}  // namespace

void system_audio_worker(std::stop_token stop, platform::Sender<SystemAudioPacket> packets,
                         RingConsumer ring, std::uint32_t device_rate) {
    const ProAudioRegistration registration = register_pro_audio(ProAudioRole::Capture);

    auto encoder = OpusStereoEncoder::create();
    if (!encoder) {
        logger(kTarget).error("Failed to create system audio Opus encoder: {}",
                              encoder.error().message);
        return;
    }
    // A refused bitrate or DTX setting is only logged and the encoder is used as it is, whereas a
    // missing encoder or resampler ends the worker.
    if (auto set = encoder->set_bitrate(kBitrate); !set) {
        logger(kTarget).warn("Failed to set system audio bitrate: {}", set.error().message);
    }
    if (auto set = encoder->set_dtx(false); !set) {
        logger(kTarget).warn("Failed to disable DTX for system audio: {}", set.error().message);
    }

    const bool resample = device_rate != kStreamSampleRate;
    std::optional<Resampler> converter;
    if (resample) {
        auto made = make_system_sound_resampler(device_rate);
        if (!made) {
            logger(kTarget).error("Failed to create system audio stereo resampler: {}",
                                  made.error().message);
            return;
        }
        converter.emplace(std::move(made).value());
    }
    logger(kTarget).info("🔊🎤 System audio worker started (stereo, device {}Hz, resample={})",
                         device_rate, resample);

    // The pipeline keeps a reference to the framer, so the framer is declared first and outlives
    // it.
    SystemAudioFramer framer(*encoder, std::move(packets));
    SystemAudioPipeline pipeline(std::move(ring), framer, std::move(converter));
    // Stop is checked between passes, so an idle worker notices it after its sleep.
    while (!stop.stop_requested()) {
        switch (pipeline.pass()) {
            case PassResult::Idle:
                std::this_thread::sleep_for(kIdleSleep);
                break;
            case PassResult::Worked:
                break;
            case PassResult::Disconnected:
                return;
        }
    }
    logger(kTarget).info("🔊🎤 System audio worker stopped");
}

}  // namespace audio::stream
