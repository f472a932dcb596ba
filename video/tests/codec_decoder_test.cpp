/*
 * Runs the decoder on streams made within the tests. Moving screens come from the project's own
 * encoder; flat pictures with a chosen colour tag or size come from RawH264Encoder. H.264 is
 * lossy, so pictures are compared with their source by PSNR and not byte for byte. Damaged or
 * oversized input must leave the decoder usable, which is shown by decoding sound packets with the
 * same one afterwards. Two tests also read the process's memory use from /proc, to show that
 * refused pictures were not allocated.
 */
#include "video/codec/decoder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "raw_h264.hpp"
#include "screen_sequence.hpp"
#include "video/codec/encoder.hpp"

namespace video::codec {
namespace {

using test::Rgb;
using test::ScreenSequence;

// Ends the whole test program if no decoder opens: there is nothing to return then, and
// GoogleTest's ASSERT macros work only in functions returning void.
H264Decoder decoder() {
    auto opened = open_decoder();
    if (!opened) {
        ADD_FAILURE() << opened.error().text();
        std::abort();
    }
    return std::move(opened).value();
}

// A short x264 stream of a moving screen, one packet per image, 33 ms apart; keyframes where
// asked for.
struct Stream {
    // Both lists share their index: packets[i] is the encoded images[i].
    std::vector<CapturedImage> images;
    std::vector<EncodedPacket> packets;
};

Stream encode_screen(std::uint32_t width, std::uint32_t height, std::uint32_t count,
                     std::vector<std::uint32_t> keyframes_at = {}) {
    // A new encoder forces a keyframe for its first image, so packet 0 is one without being listed
    // in keyframes_at.
    auto encoder = select_encoder(Quality::Q720p30);
    if (!encoder) {
        ADD_FAILURE() << encoder.error().text();
        std::abort();
    }
    const ScreenSequence screen(width, height);
    Stream stream;
    for (std::uint32_t n = 0; n < count; ++n) {
        if (std::find(keyframes_at.begin(), keyframes_at.end(), n) != keyframes_at.end()) {
            encoder->request_keyframe();
        }
        stream.images.push_back({screen.picture(n), n * 33ull, width, height});
        auto packets = encoder->encode(stream.images.back());
        EXPECT_TRUE(packets && packets->size() == 1);
        stream.packets.push_back(packets->front());
    }
    return stream;
}

// Decodes a packet that must give a picture.
DecodedImage picture_of(H264Decoder& decoder, const EncodedPacket& packet) {
    auto decoded = decoder.decode(packet);
    if (!decoded || !decoded->has_value()) {
        ADD_FAILURE() << (decoded ? std::string("no picture") : decoded.error().text());
        // An empty image lets the caller run on into its own checks, where reading the missing
        // picture would be undefined.
        return {};
    }
    return std::move(**decoded);
}

// Reads one field of Linux's process status, such as "VmRSS:", in KiB. stoul skips the blanks
// before the number and stops at the unit behind it. 0 means the field was not found, and the
// callers then leave out their memory checks.
std::size_t resident_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stoul(line.substr(std::string(field).size()));
        }
    }
    return 0;
}

TEST(H264Decoder, EmptyPacketGivesNothing) {
    H264Decoder d = decoder();
    auto decoded = d.decode(EncodedPacket{});
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->has_value());
}

TEST(H264Decoder, PicturesComeBackTightlyPackedWithTheirTimestamp) {
    // Neither side is a multiple of 16, so the stream holds a larger coded picture that must be
    // cropped. A row of 322 x 4 = 1288 bytes is no multiple of 16 either, so row padding left in
    // the output would show in its size.
    const Stream stream = encode_screen(322, 182, 3);
    H264Decoder d = decoder();
    for (std::size_t i = 0; i < stream.packets.size(); ++i) {
        EncodedPacket packet = stream.packets[i];
        // Unlike the stream's own 0, 33 and 66, so the image's time can only come from the packet
        // passed in.
        packet.timestamp_ms = 1000 + i;
        const DecodedImage image = picture_of(d, packet);
        EXPECT_EQ(image.width, 322u);
        EXPECT_EQ(image.height, 182u);
        EXPECT_EQ(image.rgba.size(), 322u * 4 * 182);
        EXPECT_EQ(image.timestamp_ms, 1000 + i);
        EXPECT_GT(test::psnr_rgb(image.rgba, stream.images[i].rgba), 30.0);
    }
}

TEST(H264Decoder, AReturnedBufferIsFilledByTheNextDecode) {
    const Stream stream = encode_screen(64, 32, 2);
    H264Decoder d = decoder();
    (void)picture_of(d, stream.packets[0]);
    // 512 bytes longer than the picture's 8192, so the size check below also shows that the buffer
    // is cut to the picture.
    std::vector<std::uint8_t> storage(64 * 4 * 32 + 512, 9);
    const std::uint8_t* address = storage.data();
    d.return_buffer(std::move(storage));
    const DecodedImage image = picture_of(d, stream.packets[1]);
    EXPECT_EQ(image.rgba.data(), address);
    EXPECT_EQ(image.rgba.size(), 64u * 4 * 32);
}

// The picture handed out still belongs to its holder (the viewer may be drawing it): the next
// decode without a returned buffer must not write into it.
TEST(H264Decoder, AReturnedBufferIsHandedOutOnlyOnce) {
    const Stream stream = encode_screen(64, 32, 3);
    H264Decoder d = decoder();
    (void)picture_of(d, stream.packets[0]);
    d.return_buffer(std::vector<std::uint8_t>(64 * 4 * 32));
    const DecodedImage held = picture_of(d, stream.packets[1]);
    // A copy to compare with after the next decode, which could otherwise change the held pixels
    // unnoticed.
    const std::vector<std::uint8_t> held_pixels = held.rgba;
    const DecodedImage next = picture_of(d, stream.packets[2]);
    EXPECT_NE(next.rgba.data(), held.rgba.data());
    EXPECT_EQ(held.rgba, held_pixels);
    // The screen moves between the pictures; were they equal, the check above could not notice a
    // write into the held one.
    EXPECT_NE(next.rgba, held_pixels);
}

TEST(H264Decoder, TheMatrixFollowsTheStreamsColourTag) {
    // Red in limited-range YUV by either matrix; the stream is made with the matrix the
    // decoder must pick for its tag and height, so a wrong pick shows in the colour.
    const test::Yuv red_601{81, 90, 240};
    const test::Yuv red_709{63, 102, 240};
    struct Case {
        AVColorSpace tag;
        int height;
        test::Yuv red;
    };
    // Heights 480 and 720 lie on either side of the rule for untagged streams, so only those may
    // change matrix with the height. BT709 at 480 and the BT.601 tags at 720 go against that rule,
    // which shows that the tag wins.
    const Case cases[] = {
        {AVCOL_SPC_BT709, 480, red_709},       {AVCOL_SPC_BT470BG, 480, red_601},
        {AVCOL_SPC_UNSPECIFIED, 480, red_601}, {AVCOL_SPC_BT709, 720, red_709},
        {AVCOL_SPC_BT470BG, 720, red_601},     {AVCOL_SPC_UNSPECIFIED, 720, red_709},
        {AVCOL_SPC_SMPTE170M, 720, red_601},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(av_color_space_name(c.tag)) + " " + std::to_string(c.height));
        test::RawH264Encoder encoder(64, c.height, c.tag);
        EncodedPacket packet;
        packet.data = encoder.encode_flat(c.red);
        H264Decoder d = decoder();
        const DecodedImage image = picture_of(d, packet);
        ASSERT_EQ(image.height, static_cast<std::uint32_t>(c.height));
        const Rgb middle = test::pixel_at(image.rgba, 64, 32, c.height / 2);
        // The tolerance allows for rounding and lossy coding but not for the wrong matrix: the
        // BT.601 red read as BT.709 has a green near 24, and the BT.709 red read as BT.601 has a
        // red near 234.
        EXPECT_NEAR(middle.r, 255, 6);
        EXPECT_NEAR(middle.g, 0, 6);
        EXPECT_NEAR(middle.b, 0, 6);
    }
}

TEST(H264Decoder, TwoAccessUnitsInOnePacketGiveOnePicture) {
    // FFmpeg's decoder takes a packet as one access unit: the second one's slices are refused
    // as part of the first picture. What matters is one picture, of the stream's size, and a
    // decoder that goes on.
    const Stream stream = encode_screen(160, 90, 4);
    H264Decoder d = decoder();
    EncodedPacket both = stream.packets[0];
    both.data.insert(both.data.end(), stream.packets[1].data.begin(), stream.packets[1].data.end());
    const DecodedImage image = picture_of(d, both);
    EXPECT_EQ(image.width, 160u);
    EXPECT_EQ(image.height, 90u);
    EXPECT_EQ(image.rgba.size(), 160u * 4 * 90);
    // Compared with the first image: the refused slices of the second unit must not have spoilt
    // it.
    EXPECT_GT(test::psnr_rgb(image.rgba, stream.images[0].rgba), 30.0);
}

TEST(H264Decoder, DamagedInputIsAnErrorOrAConcealedPictureAndTheNextKeyframeIsClean) {
    // Packet 3 needs none of the packets before it, so it can show recovery whatever was lost.
    const Stream stream = encode_screen(160, 90, 4, {3});
    ASSERT_TRUE(stream.packets[3].keyframe);
    // A fixed seed, so that each run decodes the same bytes and a failure can be repeated.
    std::mt19937 random(7);
    const auto noise = [&](std::size_t size, std::vector<std::uint8_t> prefix) {
        while (prefix.size() < size) {
            prefix.push_back(static_cast<std::uint8_t>(random()));
        }
        return prefix;
    };
    const auto cut = [](std::vector<std::uint8_t> data, std::size_t keep) {
        data.resize(keep);
        return data;
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> data;
        // True where nothing usable is left. Where false, FFmpeg may conceal the damage, give no
        // picture or fail, and each of these is accepted.
        bool must_fail;
    };
    // The prefixes are a start code and the header byte of an IDR slice or of a sequence parameter
    // set, so the noise behind them reaches the parser for that unit and is not skipped in the
    // search for a start code.
    const std::vector<Case> cases = {
        {"random bytes", noise(600, {}), true},
        {"random slice of an IDR", noise(600, {0, 0, 0, 1, 0x65}), true},
        {"random parameter set", noise(600, {0, 0, 0, 1, 0x67}), true},
        {"one byte", {0x00}, true},
        {"keyframe cut to its half", cut(stream.packets[0].data, stream.packets[0].data.size() / 2),
         false},
        {"keyframe cut after its parameter sets", cut(stream.packets[0].data, 40), false},
        {"delta cut to its half", cut(stream.packets[1].data, stream.packets[1].data.size() / 2),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H264Decoder d = decoder();
        // A delta packet builds on the picture before it. Without the keyframe it would fail for
        // lack of a reference and not because of the cut.
        if (c.name.rfind("delta", 0) == 0) {
            (void)picture_of(d, stream.packets[0]);
        }
        EncodedPacket damaged;
        damaged.data = c.data;
        auto decoded = d.decode(damaged);
        if (c.must_fail) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().kind(), CodecError::Kind::Decode);
        } else if (decoded && decoded->has_value()) {
            // Concealed by FFmpeg: a picture of the stream's size.
            EXPECT_EQ((*decoded)->rgba.size(), 160u * 4 * 90);
        } else if (!decoded) {
            EXPECT_EQ(decoded.error().kind(), CodecError::Kind::Decode);
        }
        // The same decoder, neither flushed nor reopened: the damage must not outlast the next
        // keyframe.
        const DecodedImage clean = picture_of(d, stream.packets[3]);
        EXPECT_GT(test::psnr_rgb(clean.rgba, stream.images[3].rgba), 30.0);
    }
}

TEST(H264Decoder, FlushBeforeAKeyframeAfterAJumpGivesACleanPicture) {
    const Stream stream = encode_screen(320, 180, 10, {7});
    H264Decoder d = decoder();
    for (std::size_t i = 0; i < 4; ++i) {
        (void)picture_of(d, stream.packets[i]);
    }
    // 4..6 are skipped, as after a jitter-buffer jump.
    d.flush();
    // Packet 7 is the requested keyframe; 8 and 9 then show that decoding goes on from it and not
    // from the pictures before the jump.
    for (std::size_t i = 7; i < 10; ++i) {
        const DecodedImage image = picture_of(d, stream.packets[i]);
        EXPECT_GT(test::psnr_rgb(image.rgba, stream.images[i].rgba), 30.0) << i;
    }
}

TEST(H264Decoder, ASizeChangeRebuildsTheScaler) {
    const Stream first = encode_screen(160, 90, 1);
    const Stream second = encode_screen(96, 64, 1);
    H264Decoder d = decoder();
    LogCapture log({"video::codec"});
    EXPECT_EQ(picture_of(d, first.packets[0]).width, 160u);
    // The first picture builds a scaler too, but replaces none, so nothing is logged as changed.
    EXPECT_EQ(log.count_starting_with("info decoder: stream parameters changed"), 0u);
    const DecodedImage image = picture_of(d, second.packets[0]);
    EXPECT_EQ(image.width, 96u);
    EXPECT_EQ(image.rgba.size(), 96u * 4 * 64);
    // Names the new size, not the one being replaced.
    EXPECT_TRUE(log.contains("info decoder: stream parameters changed, rebuilding scaler (96x64)"));
}

TEST(H264Decoder, PicturesLargerThanAnyShareAreRefused) {
    H264Decoder d = decoder();

    // Parameter sets claiming 16000 × 8000: FFmpeg itself would take that size, and without the
    // pixel limit the picture and its RGBA copy would need about 700 MiB.
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak-memory count
    const std::size_t before_kib = resident_kib("VmRSS:");
    EncodedPacket claimed;
    // Counted in macroblocks of 16 pixels: 1000 x 16 = 16000 and 500 x 16 = 8000.
    claimed.data = test::claimed_size_stream(1000, 500);
    auto refused = d.decode(claimed);
    const std::size_t peak_kib = resident_kib("VmHWM:");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CodecError::Kind::Decode);
    if (before_kib > 0 && peak_kib > 0) {
        // std::min keeps the unsigned difference at 0 should the peak read lower than the start.
        // 64 MiB leaves room for the decoder's own needs, yet is far below what the claimed
        // picture would take.
        EXPECT_LT(peak_kib - std::min(peak_kib, before_kib), 64u * 1024) << "KiB";
    }

    // Within the pixel limit but wider than any share: refused before any conversion.
    test::RawH264Encoder wide_encoder(4112, 64, AVCOL_SPC_BT709);
    EncodedPacket wide;
    wide.data = wide_encoder.encode_flat({63, 102, 240});
    refused = d.decode(wide);
    ASSERT_FALSE(refused);
    // The exact text shows that the decoder's own size check refused the picture, since the pixel
    // limit lets this one pass.
    EXPECT_EQ(refused.error().text(), "decode failed: picture too large: 4112x64");

    // The decoder goes on with a sound stream.
    const Stream stream = encode_screen(160, 90, 2);
    // Still the decoder that refused both streams above.
    for (std::size_t i = 0; i < 2; ++i) {
        const DecodedImage image = picture_of(d, stream.packets[i]);
        EXPECT_GT(test::psnr_rgb(image.rgba, stream.images[i].rgba), 30.0);
    }
}

TEST(H264Decoder, PicturesBeyondTheLargestPresetBoxAreRefusedUnallocated) {
    struct Case {
        int width;
        int height;
        bool taken;
    };
    // 2576 and 1456 are 2560 and 1440 plus 16, so each of those two cases goes one macroblock too
    // far on one side only, while 2560 x 1440 itself must still be taken.
    const Case cases[] = {
        {2560, 1440, true},  {1920, 1080, true},  {2576, 1440, false},
        {2560, 1456, false}, {4096, 2304, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EncodedPacket packet;
        packet.data =
            test::RawH264Encoder(c.width, c.height, AVCOL_SPC_BT709).encode_flat({63, 102, 240});
        H264Decoder d = decoder();
        // Done after the stream is encoded and the decoder opened, so that their memory does not
        // count towards the peak.
        std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak-memory count
        const std::size_t before_kib = resident_kib("VmRSS:");
        auto decoded = d.decode(packet);
        const std::size_t peak_kib = resident_kib("VmHWM:");
        if (c.taken) {
            ASSERT_TRUE(decoded && decoded->has_value());
            EXPECT_EQ((*decoded)->width, static_cast<std::uint32_t>(c.width));
            EXPECT_EQ((*decoded)->height, static_cast<std::uint32_t>(c.height));
            continue;
        }
        ASSERT_FALSE(decoded);
        // The refused size is named although no picture exists, because it comes from the stream's
        // parameter sets.
        EXPECT_EQ(decoded.error().text(),
                  "decode failed: picture too large: " + std::to_string(c.width) + "x" +
                      std::to_string(c.height));
        // Not even the decoder's own picture (a 4096 × 2304 one takes 14 MiB) was made.
        if (c.width == 4096 && before_kib > 0 && peak_kib > 0) {
            // 8 MiB lies below the 14 MiB of one such picture, so even a single one would show.
            // The other refused sizes take only about 5.3 MiB each and would slip under this
            // bound, hence the check for this size alone.
            EXPECT_LT(peak_kib - std::min(peak_kib, before_kib), 8u * 1024) << "KiB";
        }
    }
}

}  // namespace
}  // namespace video::codec
