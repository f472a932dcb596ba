// Decoding of the embedded notification sounds and of other WAV layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/sounds.hpp"

namespace {

using audio::sounds::embedded_file;
using audio::sounds::load_sound;
using audio::sounds::resample_linear;

// Checks that WAV bytes become 48 kHz mono float samples, both for the embedded notification
// sounds and for small files built in memory. The helpers append little-endian numbers and
// four-letter tags, from which wav16 assembles a header and its samples. The tests pass such bytes
// to load_sound, or call resample_linear directly, and compare lengths and levels; a file that
// cannot be decoded must give an empty result.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, which together with put16 gives little-endian order for all four bytes.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
// Copies exactly four characters without the terminator, so t must have at least four.
void tag(std::vector<std::uint8_t>& out, const char* t) {
    out.insert(out.end(), t, t + 4);
}

// A minimal 16-bit PCM WAV with the given interleaved samples.
std::vector<std::uint8_t> wav16(int channels, int rate, const std::vector<std::int16_t>& pcm) {
    std::vector<std::uint8_t> out;
    tag(out, "RIFF");
    // 36 is what follows this field before the samples: 4 bytes of WAVE, 24 of the fmt chunk and 8
    // of the data header. Three mono samples give 42.
    put32(out, static_cast<std::uint32_t>(36 + pcm.size() * 2));
    tag(out, "WAVE");
    tag(out, "fmt ");
    put32(out, 16);
    put16(out, 1);
    put16(out, static_cast<std::uint16_t>(channels));
    put32(out, static_cast<std::uint32_t>(rate));
    put32(out, static_cast<std::uint32_t>(rate * channels * 2));
    put16(out, static_cast<std::uint16_t>(channels * 2));
    put16(out, 16);
    tag(out, "data");
    // Counts the samples as passed in, so a caller can build a file that ends in an incomplete
    // stereo frame.
    put32(out, static_cast<std::uint32_t>(pcm.size() * 2));
    for (std::int16_t s : pcm) {
        put16(out, static_cast<std::uint16_t>(s));
    }
    return out;
}

TEST(PlaybackSounds, EmbeddedFilesDecodeToTheirLengthsAt48kMono) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::size_t samples;
    };
    for (Case c :
         {Case{"join", 132602, 36070}, Case{"leave", 158958, 43242}, Case{"chat", 19692, 6000}}) {
        SCOPED_TRACE(c.name);
        auto file = embedded_file(c.name);
        EXPECT_EQ(file.size(), c.bytes);
        std::vector<float> samples = load_sound(c.name, file);
        EXPECT_EQ(samples.size(), c.samples);
        float peak = 0.0f;
        for (float s : samples) {
            peak = std::max(peak, std::fabs(s));
        }
        EXPECT_GT(peak, 0.1f) << "audible";
        EXPECT_LE(peak, 1.0f);
    }
    // An unknown name gives an empty file, not an error.
    EXPECT_TRUE(embedded_file("other").empty());
}

TEST(PlaybackSounds, StereoIsAveragedAndAnIncompleteFrameDropped) {
    // Three stereo frames plus one stray sample; 48 kHz so no conversion.
    auto file = wav16(2, 48000, {16384, 0, -32768, -32768, 8192, 8192, 1000});
    std::vector<float> samples = load_sound("test", file);
    ASSERT_EQ(samples.size(), 3u);
    // Samples are divided by 32768 and the two channels averaged: (16384 + 0) / 2 / 32768 = 0.25.
    // The seventh sample has no partner and yields no output.
    EXPECT_FLOAT_EQ(samples[0], 0.25f);
    EXPECT_FLOAT_EQ(samples[1], -1.0f);
    EXPECT_FLOAT_EQ(samples[2], 0.25f);
}

TEST(PlaybackSounds, A48kMonoFilePassesUnchanged) {
    auto file = wav16(1, 48000, {0, 16384, -16384});
    // Compared exactly, which works because these values are exact in float and no resampling
    // takes place.
    EXPECT_EQ(load_sound("test", file), (std::vector<float>{0.0f, 0.5f, -0.5f}));
}

TEST(PlaybackSounds, LinearConversionEdges) {
    // 24 kHz to 48 kHz: step 2, four outputs for two inputs.
    std::vector<float> out = resample_linear({1.0f, 3.0f}, 24000);
    ASSERT_EQ(out.size(), 4u);
    // The outputs sit at input positions 0, 0.5, 1 and 1.5. The second is halfway between 1 and 3;
    // the last has no right neighbour and repeats the final sample.
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[1], 2.0f);
    EXPECT_FLOAT_EQ(out[2], 3.0f) << "the last input sample is taken unchanged";
    EXPECT_FLOAT_EQ(out[3], 3.0f);
    // 96 kHz to 48 kHz halves the count, rounding up.
    EXPECT_EQ(resample_linear(std::vector<float>(5, 0.5f), 96000).size(), 3u);
}

TEST(PlaybackSounds, BrokenFilesGiveEmptySounds) {
    auto good = wav16(1, 48000, {1, 2, 3});
    // No bytes at all, a header cut off just before the body of the fmt chunk, and bytes without
    // any valid tag.
    std::vector<std::vector<std::uint8_t>> broken = {
        {},
        std::vector<std::uint8_t>(good.begin(), good.begin() + 20),
        std::vector<std::uint8_t>(64, 0xff),
    };
    auto zero_channels = good;
    // Byte 22 is the low byte of the channel count: 12 bytes of RIFF header, 8 of chunk header and
    // 2 of format code come before it. The high byte is already zero, so the file claims no
    // channels, which must not lead to a division by zero.
    zero_channels[22] = 0;
    broken.push_back(zero_channels);
    for (const auto& bytes : broken) {
        EXPECT_TRUE(load_sound("broken", bytes).empty());
    }
}

}  // namespace
