#pragma once

// Sample formats and the configurations of audio devices and streams.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::audio {

// In this order; the numbers are the formats' ids.
enum class SampleFormat : std::uint8_t {
    I8,
    I16,
    I24,
    I32,
    I64,
    U8,
    U16,
    U24,
    U32,
    U64,
    F32,
    F64,
    DsdU8,
    DsdU16,
    DsdU32,
};

// "I16", "U16", "F32", "DsdU8", ...
std::string_view format_name(SampleFormat format);
// Bytes of one sample in memory.
std::size_t sample_bytes(SampleFormat format);

// The smallest and largest device buffer, in frames, when the device tells.
struct BufferSizeRange {
    std::uint32_t min_frames = 0;
    std::uint32_t max_frames = 0;
};

// A device's own (default) configuration for one direction.
struct DeviceConfig {
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
    SampleFormat format = SampleFormat::F32;
    std::optional<BufferSizeRange> buffer_size;
};

// What a stream is opened with; buffer_frames none means the layer's default buffer size.
struct StreamConfig {
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
    SampleFormat format = SampleFormat::F32;
    std::optional<std::uint32_t> buffer_frames;
};

inline StreamConfig stream_config_of(const DeviceConfig& config) {
    return {config.sample_rate, config.channels, config.format, std::nullopt};
}

}  // namespace platform::audio
