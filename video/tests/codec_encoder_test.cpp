/*
 * Runs the H.264 encoder on small synthetic screens and checks what callers depend on: output
 * sizes, keyframe timing, presentation times, log lines and error texts. Pictures come from a
 * ScreenSequence, image_of wraps one with a capture time, and encode_one sends it through and
 * expects a single packet. The encoder keeps state between images, such as the last keyframe and
 * the last presentation time, so the order of the calls within a test is part of what is tested.
 */
#include "video/codec/encoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.hpp"
#include "screen_sequence.hpp"

namespace video::codec {
namespace {

using test::ScreenSequence;

TEST(FitIntoBox, KeepsWhatFitsAndShrinksTheRestToEvenSides) {
    struct Case {
        Quality quality;
        std::uint32_t w, h;
        FrameSize expected;
    };
    // Sides are cut to whole pixels, then to even ones, and never go below 2. 720x1280 scales by
    // 720/1280 to 405x720 and becomes 404x720. Even a source that fits loses an odd pixel, as
    // 1365x767 shows. For 65535x1 the scaled height is below one pixel and is raised to 2. The
    // 4'000'000'000 square needs arithmetic wider than 32 bits, since side times 720 is about 2.9
    // trillion.
    const Case cases[] = {
        {Quality::Q720p30, 2560, 1440, {1280, 720}},
        {Quality::Q1080p30, 1366, 768, {1366, 768}},
        {Quality::Q1080p60, 3440, 1440, {1920, 802}},  // 1920 × 803.7, cut, then even
        {Quality::Q1440p30, 1280, 1024, {1280, 1024}},
        {Quality::Q1440p30, 1365, 767, {1364, 766}},
        {Quality::Q720p60, 720, 1280, {404, 720}},  // taller than the box: height decides
        {Quality::Q720p30, 0, 0, {2, 2}},
        {Quality::Q720p30, 1, 1, {2, 2}},
        {Quality::Q720p30, 3, 1, {2, 2}},
        {Quality::Q1440p30, 65535, 1, {2560, 2}},
        {Quality::Q720p30, 4'000'000'000u, 4'000'000'000u, {720, 720}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(fit_into_box(c.quality, c.w, c.h), c.expected);
    }
}

CapturedImage image_of(const ScreenSequence& screen, std::uint32_t n, std::uint64_t timestamp_ms) {
    return {screen.picture(n), timestamp_ms, screen.width(), screen.height()};
}

// Aborts when selection fails, because a helper that returns a value cannot use ASSERT_* and has
// no encoder to hand back. The failure is recorded first so that the reason is reported.
H264Encoder chosen_encoder(Quality quality) {
    auto encoder = select_encoder(quality);
    if (!encoder) {
        ADD_FAILURE() << encoder.error().text();
        std::abort();
    }
    return std::move(encoder).value();
}

// Encodes one image, expecting exactly one packet back.
EncodedPacket encode_one(H264Encoder& encoder, const CapturedImage& image) {
    // An error becomes a recorded failure and an empty packet, so the calling test runs on and its
    // own expectations fail too.
    auto packets = encoder.encode(image);
    if (!packets) {
        ADD_FAILURE() << packets.error().text();
        return {};
    }
    EXPECT_EQ(packets->size(), 1u);
    // EXPECT_EQ does not stop the function, so an empty list must still be kept away from front().
    return packets->empty() ? EncodedPacket{} : packets->front();
}

TEST(H264Encoder, SelectionFallsBackToX264) {
    // Created before the selection, since the line checked at the end is logged while the encoder
    // is being chosen.
    LogCapture log({"video::codec"});
    H264Encoder encoder = chosen_encoder(Quality::Q720p30);
    // Holds only on a machine where the selection ends at libx264.
    EXPECT_EQ(encoder.name(), "libx264");
    EXPECT_EQ(encoder.quality(), Quality::Q720p30);
    EXPECT_EQ(encoder.context(), nullptr);  // the probe session is gone
    EXPECT_TRUE(log.contains("info Using FFmpeg encoder: libx264"));
}

TEST(H264Encoder, NoUsableEncoderNamesEveryTryInOrder) {
    // Names that FFmpeg does not have, so every try fails in the same way whatever hardware the
    // machine has.
    const std::string_view names[] = {"h264_nvenc_x", "h264_qsv_x", "h264_amf_x", "libx264_x"};
    auto encoder = select_encoder(Quality::Q720p30, names);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().kind(), CodecError::Kind::NoEncoder);
    EXPECT_EQ(encoder.error().text(),
              "no usable H.264 encoder (tried: h264_nvenc_x: not in FFmpeg build; h264_qsv_x: not "
              "in FFmpeg build; h264_amf_x: not in FFmpeg build; libx264_x: not in FFmpeg build)");
}

TEST(H264Encoder, KeyframesOnTheFirstImageEveryTwoSecondsAndOnRequest) {
    H264Encoder encoder = chosen_encoder(Quality::Q720p30);
    const ScreenSequence screen(320, 180);
    struct Step {
        std::uint64_t timestamp_ms;
        bool request_before;
        bool keyframe;
    };
    // The interval runs on capture timestamps, not on image counts, and any keyframe restarts it.
    // The image at 4032 proves the restart: it is 2032 ms after the keyframe at 2000, but only
    // 1999 ms after the requested one at 2033.
    const Step steps[] = {
        {0, false, true},      // a session's first image
        {33, false, false},    //
        {1999, false, false},  // 1999 ms after the last forced one: not yet
        {2000, false, true},   // 2000 ms: forced
        {2033, true, true},    // requested
        {2066, false, false},  // the request was honoured once
        {4032, false, false},  // 1999 ms after 2033
        {4033, false, true},   // 2000 ms after it
        {4066, false, false},
    };
    std::uint32_t n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.timestamp_ms);
        if (step.request_before) {
            encoder.request_keyframe();
        }
        const EncodedPacket packet = encode_one(encoder, image_of(screen, n++, step.timestamp_ms));
        EXPECT_EQ(packet.keyframe, step.keyframe);
        EXPECT_EQ(packet.timestamp_ms, step.timestamp_ms);
        EXPECT_EQ(packet.width, 320u);
        EXPECT_EQ(packet.height, 180u);
        EXPECT_FALSE(packet.data.empty());
    }
}

TEST(H264Encoder, ASizeChangeReopensTheSessionWithAKeyframe) {
    LogCapture log({"video::codec"});
    H264Encoder encoder = chosen_encoder(Quality::Q720p30);
    const ScreenSequence small(320, 180);
    const ScreenSequence large(1600, 900);  // scaled into the 1280 × 720 box
    EXPECT_TRUE(encode_one(encoder, image_of(small, 0, 0)).keyframe);
    EXPECT_FALSE(encode_one(encoder, image_of(small, 1, 33)).keyframe);
    // The new source size alone must cause this keyframe: only 66 ms have passed and none was
    // requested. 1600x900 shrinks by 0.8 to 1280x720.
    const EncodedPacket reopened = encode_one(encoder, image_of(large, 2, 66));
    EXPECT_TRUE(reopened.keyframe);
    EXPECT_EQ(reopened.width, 1280u);
    EXPECT_EQ(reopened.height, 720u);
    EXPECT_FALSE(encode_one(encoder, image_of(large, 3, 99)).keyframe);

    EXPECT_TRUE(log.contains("info encoder session: 320x180 → 320x180 (colorspace only)"));
    // The sizes compared are those of the source, not the encoded ones. No frame is in flight
    // because each earlier image has already given its packet.
    EXPECT_TRUE(
        log.contains("info encoder: source resolution changed 320x180 → 1600x900, "
                     "reopening session (0 in-flight frame(s) dropped)"));
    EXPECT_TRUE(
        log.contains("info encoder session: 1600x900 → 1280x720 (bicubic downscale + colorspace)"));
}

TEST(H264Encoder, TimestampsThatRepeatOrGoBackGetTheNextPresentationTime) {
    // Chosen before the log capture below, so that messages from the selection stay out of the
    // warning and error counts.
    H264Encoder encoder = chosen_encoder(Quality::Q720p60);
    // x264 warns about presentation times that do not increase.
    LogCapture log({"video::codec"});
    const ScreenSequence screen(160, 90);
    struct Step {
        std::uint64_t timestamp_ms;
        std::uint64_t pts;
    };
    // Each presentation time is the larger of the timestamp and the last time plus one. So 50
    // after 101 gives 102, the real 102 that follows has to move to 103, and 200 is ahead again
    // and is used as it is.
    const Step steps[] = {{100, 100}, {100, 101}, {50, 102}, {102, 103}, {200, 200}};
    std::uint32_t n = 0;
    for (const Step& step : steps) {
        const EncodedPacket packet = encode_one(encoder, image_of(screen, n++, step.timestamp_ms));
        EXPECT_EQ(encoder.last_pts(), step.pts);
        EXPECT_EQ(packet.timestamp_ms, step.timestamp_ms);  // the capture time stays
    }
    EXPECT_EQ(log.count_starting_with("warning"), 0u);
    EXPECT_EQ(log.count_starting_with("error"), 0u);
}

TEST(H264Encoder, ShortImageDataIsRefusedAndCostsNoKeyframe) {
    H264Encoder encoder = chosen_encoder(Quality::Q720p30);
    const ScreenSequence screen(64, 32);
    CapturedImage short_image = image_of(screen, 0, 0);
    // 64 x 32 x 4 makes 8192 bytes; dropping one leaves the 8191 named in the error text.
    short_image.rgba.pop_back();
    auto refused = encoder.encode(short_image);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CodecError::Kind::Encode);
    EXPECT_EQ(refused.error().text(),
              "encode failed: frame data too small: 8191 bytes for 64x32 RGBA (need 8192)");

    // A longer buffer is fine, and the session's first image is still its keyframe.
    CapturedImage long_image = image_of(screen, 0, 10);
    long_image.rgba.resize(long_image.rgba.size() + 100, 7);
    EXPECT_TRUE(encode_one(encoder, long_image).keyframe);

    // A request stays due across a refused image.
    encoder.request_keyframe();
    short_image.timestamp_ms = 43;
    ASSERT_FALSE(encoder.encode(short_image));
    // Only 66 ms after the keyframe at 10, so the interval cannot explain this one; the request
    // made before the refused image does.
    EXPECT_TRUE(encode_one(encoder, image_of(screen, 1, 76)).keyframe);
    EXPECT_FALSE(encode_one(encoder, image_of(screen, 2, 109)).keyframe);
}

TEST(H264Encoder, AnImageWithoutPixelsIsAnErrorAndTheEncoderGoesOn) {
    H264Encoder encoder = chosen_encoder(Quality::Q720p30);
    // Zero bytes are not too few for a 0x0 image, so this is reported as a ColorConversion error
    // and not as the Encode error that short data gets.
    auto empty = encoder.encode(CapturedImage{{}, 0, 0, 0});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), CodecError::Kind::ColorConversion);
    const ScreenSequence screen(64, 32);
    EXPECT_TRUE(encode_one(encoder, image_of(screen, 0, 33)).keyframe);
}

}  // namespace
}  // namespace video::codec
