// A still page of small text shared at its own size stays sharp across the whole width: the
// colour conversion must not shift columns, which shows as a blur growing to the right.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "text_page.hpp"
#include "video/codec/decoder.hpp"
#include "video/codec/encoder.hpp"

namespace video::codec {
namespace {

constexpr double MIN_BAND_PSNR_DB = 35.0;
constexpr double MAX_BAND_SPREAD_DB = 3.0;
constexpr std::uint32_t BAND_COLUMNS = 200;
constexpr std::uint64_t STILL_MS = 2000;
// Per channel, in the middle of a flat stripe.
constexpr int CHART_TOLERANCE = 6;

// PSNR of R, G and B over the columns [first, first + BAND_COLUMNS) of the top `height` rows of
// two pictures.
double band_psnr(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                 std::uint32_t width, std::uint32_t height, std::uint32_t first) {
    double squared = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = first; x < first + BAND_COLUMNS; ++x) {
            const std::size_t i = (std::size_t{y} * width + x) * 4;
            for (std::size_t c = 0; c < 3; ++c) {
                const double d = double(got[i + c]) - double(want[i + c]);
                squared += d * d;
            }
        }
    }
    const double samples = double(height) * BAND_COLUMNS * 3;
    return squared == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (squared / samples));
}

struct SharpnessCase {
    const char* name;
    Quality quality;
    std::uint32_t width, height;
};

// One test a preset, so that each has its own time limit and they may run side by side.
class CodecSharpness : public ::testing::TestWithParam<SharpnessCase> {};

TEST_P(CodecSharpness, StillTextIsEquallySharpInEveryBandAtAPresetOfItsOwnSize) {
    const SharpnessCase& c = GetParam();
    auto encoder = select_encoder(c.quality);
    ASSERT_TRUE(encoder) << encoder.error().text();
    auto decoder = open_decoder();
    ASSERT_TRUE(decoder) << decoder.error().text();
    const std::vector<std::uint8_t> page = test::text_page(c.width, c.height);
    const std::uint64_t frame_ms = 1000 / quality_frame_rate(c.quality);

    std::optional<DecodedImage> last;
    // Up to just before the timed keyframe that follows 2 s after the first.
    for (std::uint64_t t = 0; t < STILL_MS; t += frame_ms) {
        auto packets = encoder->encode({page, t, c.width, c.height});
        ASSERT_TRUE(packets) << packets.error().text();
        for (const EncodedPacket& packet : *packets) {
            auto decoded = decoder->decode(packet);
            ASSERT_TRUE(decoded) << decoded.error().text();
            if (decoded->has_value()) {
                last = std::move(*decoded);
            }
        }
    }
    ASSERT_TRUE(last.has_value());
    ASSERT_EQ(last->width, c.width);
    ASSERT_EQ(last->height, c.height);

    // The text: as sharp at the right as at the left.
    const std::uint32_t text_rows = test::chart_top(c.height);
    const std::uint32_t bands[] = {0, (c.width - BAND_COLUMNS) / 2, c.width - BAND_COLUMNS};
    std::vector<double> psnr;
    for (const std::uint32_t first : bands) {
        psnr.push_back(band_psnr(last->rgba, page, c.width, text_rows, first));
        EXPECT_GE(psnr.back(), MIN_BAND_PSNR_DB) << "band from column " << first;
    }
    std::printf("%s: text PSNR left %.1f  middle %.1f  right %.1f dB\n",
                std::string(quality_label(c.quality)).c_str(), psnr[0], psnr[1], psnr[2]);
    const auto [low, high] = std::minmax_element(psnr.begin(), psnr.end());
    EXPECT_LE(*high - *low, MAX_BAND_SPREAD_DB);

    // The chart: every stripe's colour true in every band, away from its edges, where
    // 4:2:0 chroma blurs by nature.
    const std::uint32_t stripe = test::chart_stripe_rows(c.height);
    for (std::size_t i = 0; i < test::CHART_COLOURS.size(); ++i) {
        const test::Rgb want = test::CHART_COLOURS[i];
        const std::uint32_t y = text_rows + static_cast<std::uint32_t>(i) * stripe + stripe / 2;
        for (const std::uint32_t first : bands) {
            const test::Rgb got = test::pixel_at(last->rgba, c.width, first + BAND_COLUMNS / 2, y);
            SCOPED_TRACE("stripe " + std::to_string(i) + ", band from column " +
                         std::to_string(first));
            EXPECT_NEAR(got.r, want.r, CHART_TOLERANCE);
            EXPECT_NEAR(got.g, want.g, CHART_TOLERANCE);
            EXPECT_NEAR(got.b, want.b, CHART_TOLERANCE);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, CodecSharpness,
                         ::testing::Values(SharpnessCase{"p720_30", Quality::Q720p30, 1280, 720},
                                           SharpnessCase{"p720_60", Quality::Q720p60, 1280, 720},
                                           SharpnessCase{"p1080_30", Quality::Q1080p30, 1920, 1080},
                                           SharpnessCase{"p1080_60", Quality::Q1080p60, 1920, 1080},
                                           SharpnessCase{"p1440_30", Quality::Q1440p30, 2560,
                                                         1440}),
                         [](const ::testing::TestParamInfo<SharpnessCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace video::codec
