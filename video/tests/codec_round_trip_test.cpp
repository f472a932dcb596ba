// Screen-like pictures through the chosen encoder and the decoder at every preset.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "protocol/video.hpp"
#include "screen_sequence.hpp"
#include "video/codec/decoder.hpp"
#include "video/codec/encoder.hpp"

namespace video::codec {
namespace {

using test::Rgb;
using test::ScreenSequence;

// The whole picture, as the viewer sees it, against the source scaled to the encoded size.
constexpr double MIN_PSNR_DB = 30.0;
// Flat patches, in their middle, per channel.
constexpr int PATCH_TOLERANCE = 4;
// One keyframe and seven images that build on it. At 33 ms apart the last is at 231 ms, well
// before a keyframe is due again after 2000 ms.
constexpr std::uint32_t IMAGES = 8;

// Gives the picture a perfect codec would show at the encoded size. It stays RGBA throughout, so
// the losses of YUV conversion and compression appear only in the decoded picture it is compared
// with.
std::vector<std::uint8_t> scaled_reference(const std::vector<std::uint8_t>& rgba,
                                           std::uint32_t width, std::uint32_t height,
                                           FrameSize out) {
    if (out.width == width && out.height == height) {
        return rgba;
    }
    SwsContext* scaler =
        sws_getContext(static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_RGBA,
                       static_cast<int>(out.width), static_cast<int>(out.height), AV_PIX_FMT_RGBA,
                       SWS_BICUBIC, nullptr, nullptr, nullptr);
    std::vector<std::uint8_t> scaled(std::size_t{out.width} * out.height * 4);
    // RGBA is packed in one plane, so one pointer and one pitch are enough. Rows follow each other
    // without padding: 2560 pixels make a pitch of 10240 bytes.
    const std::uint8_t* source[] = {rgba.data()};
    const int source_pitch[] = {static_cast<int>(width * 4)};
    std::uint8_t* target[] = {scaled.data()};
    const int target_pitch[] = {static_cast<int>(out.width * 4)};
    sws_scale(scaler, source, source_pitch, 0, static_cast<int>(height), target, target_pitch);
    sws_freeContext(scaler);
    return scaled;
}

// Each packet is decoded right after it is encoded, and the result is judged twice: by PSNR over
// the whole picture, and by the colour of flat patches, where a wrong colour matrix or range shows
// even if the average still looks good.
TEST(CodecRoundTrip, EveryPresetKeepsTheScreenReadableAndItsColoursTrue) {
    struct Case {
        Quality quality;
        std::uint32_t source_width, source_height;
        FrameSize encoded;
    };
    const Case cases[] = {
        {Quality::Q720p30, 2560, 1440, {1280, 720}},   {Quality::Q720p60, 1280, 720, {1280, 720}},
        {Quality::Q1080p30, 1920, 1080, {1920, 1080}}, {Quality::Q1080p60, 3440, 1440, {1920, 802}},
        {Quality::Q1440p30, 2560, 1440, {2560, 1440}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(quality_label(c.quality)));
        auto encoder = select_encoder(c.quality);
        ASSERT_TRUE(encoder) << encoder.error().text();
        // One decoder serves all images of a preset, because every image after the first is coded
        // against earlier ones.
        auto decoder = open_decoder();
        ASSERT_TRUE(decoder) << decoder.error().text();
        const ScreenSequence screen(c.source_width, c.source_height);
        // Whole milliseconds: 33 at 30 frames per second, 16 at 60.
        const auto frame_ms = 1000 / quality_frame_rate(c.quality);

        double worst_psnr = 99.0;
        std::size_t largest_packet = 0;
        for (std::uint32_t n = 0; n < IMAGES; ++n) {
            const CapturedImage image{screen.picture(n), n * frame_ms, c.source_width,
                                      c.source_height};
            auto packets = encoder->encode(image);
            ASSERT_TRUE(packets) << packets.error().text();
            // The encoder may not hold an image back; this also makes front() below valid.
            ASSERT_EQ(packets->size(), 1u);
            const EncodedPacket& packet = packets->front();
            EXPECT_EQ(packet.width, c.encoded.width);
            EXPECT_EQ(packet.height, c.encoded.height);
            EXPECT_EQ(packet.keyframe, n == 0);
            EXPECT_LE(packet.data.size(), protocol::MAX_FRAME_BYTES);
            largest_packet = std::max(largest_packet, packet.data.size());

            auto decoded = decoder->decode(packet);
            ASSERT_TRUE(decoded) << decoded.error().text();
            // Decoding can succeed without yielding a picture, so both layers are checked before
            // the double dereference.
            ASSERT_TRUE(decoded->has_value());
            const DecodedImage& picture = **decoded;
            ASSERT_EQ(picture.width, c.encoded.width);
            ASSERT_EQ(picture.height, c.encoded.height);
            // Rows must be tightly packed, 1280 x 4 x 720 = 3686400 bytes for 720p, since the
            // comparisons below index the buffer by width alone.
            ASSERT_EQ(picture.rgba.size(), std::size_t{c.encoded.width} * 4 * c.encoded.height);
            EXPECT_EQ(picture.timestamp_ms, image.timestamp_ms);

            const auto reference =
                scaled_reference(image.rgba, c.source_width, c.source_height, c.encoded);
            const double psnr = test::psnr_rgb(picture.rgba, reference);
            worst_psnr = std::min(worst_psnr, psnr);
            EXPECT_GE(psnr, MIN_PSNR_DB) << "image " << n;

            for (const test::Patch& patch : test::patches_for(c.source_width, c.source_height)) {
                // Patches are given in source coordinates, so their centre is moved to the encoded
                // size. Multiplying comes first because the integer ratio 1280 / 2560 would be 0;
                // a centre at 1000 lands on 500.
                const std::uint32_t x =
                    (patch.x + patch.side / 2) * c.encoded.width / c.source_width;
                const std::uint32_t y =
                    (patch.y + patch.side / 2) * c.encoded.height / c.source_height;
                const Rgb got = test::pixel_at(picture.rgba, picture.width, x, y);
                SCOPED_TRACE("patch " + std::to_string(patch.colour.r) + "," +
                             std::to_string(patch.colour.g) + "," + std::to_string(patch.colour.b) +
                             " image " + std::to_string(n));
                EXPECT_NEAR(got.r, patch.colour.r, PATCH_TOLERANCE);
                EXPECT_NEAR(got.g, patch.colour.g, PATCH_TOLERANCE);
                EXPECT_NEAR(got.b, patch.colour.b, PATCH_TOLERANCE);
            }
        }
        std::printf("%s: %ux%u -> %ux%u, worst PSNR %.1f dB, largest packet %zu bytes\n",
                    std::string(quality_label(c.quality)).c_str(), c.source_width, c.source_height,
                    c.encoded.width, c.encoded.height, worst_psnr, largest_packet);
    }
}

}  // namespace
}  // namespace video::codec
