/*
 * Checks that PNG decoding refuses oversized, truncated and foreign input and returns a good
 * picture unchanged, and that bilinear scaling respects transparency. Oversized input is assembled
 * chunk by chunk, because its header must claim far more pixels than its data holds; good input
 * comes from the shared gradient and encoder. The size test also compares the peak memory of the
 * process before and after, to notice a decoder that fills the picture before refusing it.
 */
#include <sys/resource.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "png_test_support.hpp"
#include "ui/png.hpp"

namespace ui {
namespace {

// PNG stores integers with the high byte first: 1280 (0x500) becomes 00 00 05 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(std::uint8_t(v >> shift));
    }
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type,
               const std::vector<std::uint8_t>& data) {
    put_u32(out, std::uint32_t(data.size()));
    // The checksum covers type and data but not the length, so its start is taken after the length
    // is written.
    const auto start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, std::uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// A well-formed PNG of a few KB whose header declares width x height.
std::vector<std::uint8_t> declared_png(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr;
    put_u32(ihdr, width);
    put_u32(ihdr, height);
    // Bit depth 8 and colour type 6 (RGBA), then compression, filter and interlace methods 0.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    // Rows of zeros compress to almost nothing: the bomb is in the declared size.
    std::vector<std::uint8_t> raw(64 * 1024, 0);
    std::vector<std::uint8_t> packed(compressBound(uLong(raw.size())));
    // compress reads this as the room available and overwrites it with the bytes used, hence the
    // resize afterwards.
    uLongf packed_size = uLongf(packed.size());
    compress(packed.data(), &packed_size, raw.data(), uLong(raw.size()));
    packed.resize(packed_size);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", {});
    return out;
}

// ru_maxrss is a high-water mark, in kilobytes on Linux: it does not fall when memory is freed, so
// a short-lived allocation can still show.
long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(SafePng, DeclaredSizesAboveTheCapsAreRefusedBeforeDecoding) {
    struct Case {
        std::uint32_t w, h;
        bool accepted;
    };
    // The rows pin two limits: a side of 16384 passes and 16385 does not, and 4096 x 4096 =
    // 16777216 pixels pass while one more column does not.
    const Case cases[] = {
        {20000, 20000, false}, {16385, 1, false},   {1, 16385, false},
        {4097, 4096, false},   {16384, 1024, true}, {4096, 4096, true},
    };
    const long before = peak_rss_kb();
    for (const auto& c : cases) {
        const auto bytes = declared_png(c.w, c.h);
        ASSERT_LT(bytes.size(), 8192u);
        const auto size = read_png_size(bytes);
        ASSERT_TRUE(size.ok());
        EXPECT_EQ(size->width, c.w);
        // Accepted sizes are not decoded, because 64 KiB of row data falls far short of the 64 MiB
        // they declare.
        if (!c.accepted) {
            const auto decoded = decode_png(bytes);
            ASSERT_FALSE(decoded.ok()) << c.w << "x" << c.h;
            EXPECT_NE(decoded.error().message.find("too large"), std::string::npos);
        }
    }
    // Nothing near the 1.6 GB the largest picture declares was ever touched.
    EXPECT_LT(peak_rss_kb() - before, 64 * 1024);
}

TEST(SafePng, TruncatedAndForeignBytesAreRefused) {
    const auto good = encode_png(gradient(64, 48));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
    // so a cut at 33 ends exactly after the header.
    const Case cases[] = {
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!', '!',
                  '!', '!', '!', '!', '!', '!', '!', '!', '!', '!', '!', '!', '!', '!', '!'}},
        {"signature only", {good.begin(), good.begin() + 8}},
        {"header only", {good.begin(), good.begin() + 33}},
        {"cut in half", {good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2)}},
        {"zero width", declared_png(0, 10)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_png(c.bytes).ok()) << c.name;
    }
}

TEST(SafePng, AScreenSizedPictureDecodesToItsPixels) {
    const auto source = gradient(1280, 720);
    const auto decoded = decode_png(encode_png(source));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded->width, 1280);
    EXPECT_EQ(decoded->height, 720);
    EXPECT_EQ(decoded->pixels, source.pixels);
}

// Colour must be weighted by alpha: a plain average of the two source pixels would mix the
// invisible green into the visible red.
TEST(BilinearScale, KeepsFlatColourAndIgnoresTransparentNeighbours) {
    RgbaImage half{2, 1, {255, 0, 0, 255, 0, 255, 0, 0}};  // red, transparent green
    const auto scaled = scale_bilinear(half, 4, 1);
    ASSERT_EQ(scaled.pixels.size(), 16u);
    for (int x = 0; x < 4; ++x) {
        const auto* p = &scaled.pixels[std::size_t(x) * 4];
        if (p[3] > 0) {
            EXPECT_EQ(p[0], 255) << x;  // no green bleeds into red
            EXPECT_EQ(p[1], 0) << x;
        }
    }
    EXPECT_EQ(scaled.pixels[3], 255);
    EXPECT_EQ(scaled.pixels[15], 0);

    // At unchanged size even the green hidden under alpha 0 must come back byte for byte.
    const auto same = scale_bilinear(half, 2, 1);
    EXPECT_EQ(same.pixels, half.pixels);
}

}  // namespace
}  // namespace ui
