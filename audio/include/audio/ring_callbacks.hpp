#pragma once

// The data callbacks between device streams and sample rings, for the four stream kinds
// and the device formats F32, I16 and U16. They run on the device's real-time thread:
// no lock, no allocation, no blocking.

#include <cstdint>
#include <memory>
#include <optional>

#include "audio/records.hpp"
#include "audio/ring.hpp"
#include "platform/audio/format.hpp"
#include "platform/audio/stream.hpp"

namespace audio {

// The state a microphone callback owns.
struct MicrophoneCallbackState {
    RingProducer ring;
    std::uint16_t channels = 1;
    WakeSender wake;
    std::shared_ptr<AudioStats> stats;
    std::shared_ptr<InputControls> controls;
    SharedF32 raw_level;
};

struct VoiceOutputCallbackState {
    RingConsumer ring;
    std::uint16_t channels = 1;
    WakeSender wake;
    std::shared_ptr<AudioStats> stats;
};

struct StreamOutputCallbackState {
    RingConsumer ring;  // stereo, interleaved
    std::uint16_t channels = 2;
    WakeSender wake;
};

struct LoopbackCallbackState {
    RingProducer ring;  // stereo, interleaved
    std::uint16_t channels = 2;
    std::shared_ptr<AudioStats> stats;  // the capture's own block
};

// The callback for a device format, or none when the format is not F32, I16 or U16.
std::optional<platform::audio::InputCallback> make_microphone_callback(
    platform::audio::SampleFormat format, MicrophoneCallbackState state);
std::optional<platform::audio::OutputCallback> make_voice_output_callback(
    platform::audio::SampleFormat format, VoiceOutputCallbackState state);
std::optional<platform::audio::OutputCallback> make_stream_output_callback(
    platform::audio::SampleFormat format, StreamOutputCallbackState state);
std::optional<platform::audio::InputCallback> make_loopback_callback(
    platform::audio::SampleFormat format, LoopbackCallbackState state);

// Sample conversions at the device boundary.
inline float sample_to_f32(float sample) {
    return sample;
}
inline float sample_to_f32(std::int16_t sample) {
    return static_cast<float>(sample) / 32768.0f;
}
inline float sample_to_f32(std::uint16_t sample) {
    return (static_cast<float>(sample) - 32768.0f) / 32768.0f;
}

// Output conversion of a sample already limited to -0.99..0.99.
template <typename T>
T f32_to_sample(float x);
template <>
inline float f32_to_sample<float>(float x) {
    return x;
}
template <>
inline std::int16_t f32_to_sample<std::int16_t>(float x) {
    float scaled = x * 32768.0f;
    if (scaled >= 32767.0f) {
        return 32767;
    }
    if (scaled <= -32768.0f) {
        return -32768;
    }
    return static_cast<std::int16_t>(scaled);  // truncates toward zero
}
template <>
inline std::uint16_t f32_to_sample<std::uint16_t>(float x) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(f32_to_sample<std::int16_t>(x)) ^
                                      0x8000u);
}

inline constexpr float kOutputLimit = 0.99f;

}  // namespace audio
