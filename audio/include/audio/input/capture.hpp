#pragma once

// The microphone road from the input device to the encoder: start_input opens the device,
// the ring and the stream, and starts the input worker, which converts to 48 kHz, runs the
// chain "voice_input" on every 10 ms frame and hands the frames to the encoder.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/channels.hpp"
#include "audio/processor/voice_chain.hpp"
#include "audio/records.hpp"
#include "platform/audio/host.hpp"
#include "platform/result.hpp"

namespace audio::input {

// What start_input takes from the engine.
struct InputSetup {
    std::shared_ptr<platform::audio::Host> host;  // null: the process's host
    std::optional<std::string> device_name;       // none: the system default
    FrameSender frames;
    std::optional<DecodedFrameSender> decoded_frames;  // for the microphone test
    std::shared_ptr<InputControls> controls;
    std::shared_ptr<AudioStats> stats;
    processor::VoiceChainParts chain_parts;  // tests replace the denoiser and the model
    SharedFlag stream_failed;  // set when the device stream reports an error; may be null
};

// A running capture. Destroying it stops the stream (no callback runs afterwards), then
// stops and joins the worker.
class InputCapture {
  public:
    ~InputCapture();
    InputCapture(const InputCapture&) = delete;
    InputCapture& operator=(const InputCapture&) = delete;

    // The speaking flag the vad stage writes; the engine publishes it as its own.
    const SharedFlag& speaking_flag() const { return speaking_; }
    // The level of the last device buffer, 0..1 (0 while muted).
    const SharedF32& raw_input_level() const { return raw_level_; }
    const platform::audio::DeviceConfig& config() const { return config_; }
    const std::string& device_name() const { return device_name_; }

  private:
    friend platform::Result<std::unique_ptr<InputCapture>> start_input(InputSetup setup);
    InputCapture() = default;

    std::unique_ptr<platform::audio::Device> device_;
    std::string device_name_;
    platform::audio::DeviceConfig config_;
    std::shared_ptr<InputControls> controls_;
    std::shared_ptr<AudioStats> stats_;
    SharedF32 raw_level_ = make_f32(0.0f);
    SharedFlag speaking_ = make_flag(false);
    std::unique_ptr<platform::audio::Stream> stream_;
    std::jthread worker_;  // its stop token is the capture's stop request
};

// Opens the named (exact, byte for byte) or default input device and starts capturing.
// On failure nothing keeps running and the error text is for the log and the user.
platform::Result<std::unique_ptr<InputCapture>> start_input(InputSetup setup);

}  // namespace audio::input
