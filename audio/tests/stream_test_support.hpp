#pragma once

// Shared set-up of the stream-sound tests: the scripted host with one default output, and
// real Opus packets of a stereo tone.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/stream/packets.hpp"
#include "platform/audio/fake_host.hpp"
#include "stream/opus_codec.hpp"

namespace audio::stream {

inline platform::audio::FakeDeviceSpec speakers(
    std::uint32_t rate = 48000, std::uint16_t channels = 2,
    platform::audio::SampleFormat format = platform::audio::SampleFormat::F32) {
    platform::audio::FakeDeviceSpec spec;
    spec.name = "Speakers";
    spec.output = platform::audio::DeviceConfig{rate, channels, format, std::nullopt};
    return spec;
}

inline std::shared_ptr<platform::audio::FakeHost> host_with(
    std::optional<platform::audio::FakeDeviceSpec> output) {
    auto host =
        std::make_shared<platform::audio::FakeHost>(std::vector<platform::audio::FakeDeviceSpec>{},
                                                    std::vector<platform::audio::FakeDeviceSpec>{});
    host->set_default_output(std::move(output));
    return host;
}

// `count` 20 ms packets of one steady tone, left and right in phase; the encoder's own
// bitrate unless one is given.
inline std::vector<std::vector<std::uint8_t>> stereo_tone_packets(
    int count, float frequency, float amplitude, std::optional<int> bitrate = std::nullopt) {
    auto encoder = OpusStereoEncoder::create();
    EXPECT_TRUE(encoder.ok());
    if (bitrate) {
        EXPECT_TRUE(encoder->set_bitrate(*bitrate).ok());
    }
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<float> frame(kStreamFrameSamples);
    for (int p = 0; p < count; ++p) {
        for (int i = 0; i < kStreamFrameSamplesPerChannel; ++i) {
            const int t = p * kStreamFrameSamplesPerChannel + i;
            const float v = amplitude * std::sin(2.0f * 3.14159265f * frequency * t / 48000.0f);
            frame[2 * i] = v;
            frame[2 * i + 1] = v;
        }
        std::vector<std::uint8_t> out(kMaxStreamPacketBytes);
        auto n = encoder->encode(frame, out);
        EXPECT_TRUE(n.ok());
        out.resize(*n);
        packets.push_back(std::move(out));
    }
    return packets;
}

}  // namespace audio::stream
