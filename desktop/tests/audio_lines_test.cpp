// The Audio panel's value texts and device preselection, without a display.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "desktop/sidebar.hpp"
#include "i18n/i18n.hpp"
#include "ui/settings/audio_lines.hpp"

namespace desktop::settings {
namespace {

// The language is set for the whole process, so each test starts again from English, whatever the
// one before it switched to.
class AudioLinesTest : public ::testing::Test {
  protected:
    void SetUp() override { i18n::init("en"); }
};

// The band follows the raw threshold, not the rounded text: 0.0099 and 0.01 both show 0.010, yet
// the first is "Very high" and the second "High". A limit belongs to the band above it, as 0.01,
// 0.02 and 0.065 show.
TEST_F(AudioLinesTest, SensitivityLineNamesTheBandAndShowsThreeDecimals) {
    struct Case {
        float threshold;
        const char* line;
    };
    const Case cases[] = {
        {0.005F, "Sensitivity: Very high  (threshold: 0.005 RMS)"},
        {0.0099F, "Sensitivity: Very high  (threshold: 0.010 RMS)"},
        {0.01F, "Sensitivity: High  (threshold: 0.010 RMS)"},
        {0.019F, "Sensitivity: High  (threshold: 0.019 RMS)"},
        {0.02F, "Sensitivity: Medium  (threshold: 0.020 RMS)"},
        {0.03F, "Sensitivity: Medium  (threshold: 0.030 RMS)"},
        {0.04F, "Sensitivity: Low  (threshold: 0.040 RMS)"},
        {0.064F, "Sensitivity: Low  (threshold: 0.064 RMS)"},
        {0.065F, "Sensitivity: Very low  (threshold: 0.065 RMS)"},
        {0.1F, "Sensitivity: Very low  (threshold: 0.100 RMS)"},
    };
    for (const Case& c : cases) {
        // All rows share one expectation, so the trace is what tells which row failed.
        SCOPED_TRACE(c.threshold);
        EXPECT_EQ(sensitivity_line(c.threshold), c.line);
    }
}

// Words change with the language, but the number keeps its decimal point and three places.
TEST_F(AudioLinesTest, SensitivityLineIsTranslated) {
    i18n::init("es-AR");
    EXPECT_EQ(sensitivity_line(0.03F), "Sensibilidad: Media  (umbral: 0.030 RMS)");
    i18n::init("pt-BR");
    EXPECT_EQ(sensitivity_line(0.1F), "Sensibilidade: Muito baixa  (limiar: 0.100 RMS)");
}

// Fractions are cut toward zero, so 0.999 gives 99 and -0.015 gives -1. The product has to be
// taken in float: 0.29F times 100 rounds to 29 there, while in double it is about 28.9999992 and
// would be cut to 28. Converting infinity, NaN or 1e30 straight to int is undefined in C++, which
// is why those rows ask for the int limits and 0.
TEST(AudioPercent, TruncatedSaturatingAndNanIsZero) {
    struct Case {
        float value;
        int percent;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {0.0F, 0},
        {1.0F, 100},
        {2.0F, 200},
        // In double precision these come out just below the whole number.
        {0.29F, 29},
        {0.57F, 57},
        {1.15F, 115},
        {0.999F, 99},
        {1.999F, 199},
        {-0.015F, -1},
        {1e30F, std::numeric_limits<int>::max()},
        {inf, std::numeric_limits<int>::max()},
        {-inf, std::numeric_limits<int>::min()},
        {std::nanf(""), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(percent_of(c.value), c.percent);
    }
}

// Position 0 is the system default, so names[i] sits at position i + 1. With "Mic" at indexes 0
// and 2 the last one wins, giving 2 + 1 = 3. A saved name that differs only in case or by a
// trailing space counts as gone and gives 0.
TEST(AudioDeviceChoice, PreselectsTheLastEqualNameElseTheSystemDefault) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* what;
        Names names;
        std::optional<std::string> saved;
        int position;
    };
    const Case cases[] = {
        {"nothing saved", {"Desk mic", "Headset"}, std::nullopt, 0},
        {"saved present", {"Desk mic", "Headset"}, "Headset", 2},
        {"two of the saved name", {"Mic", "Desk mic", "Mic"}, "Mic", 3},
        {"saved device gone", {"Desk mic", "Headset"}, "USB mic", 0},
        {"names compare exactly", {"desk mic", "Desk mic "}, "Desk mic", 0},
        {"empty list", {}, "Desk mic", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(device_choice_position(c.names, c.saved), c.position);
    }
}

// The way back: position 1 is names[0]. Position 0 and those outside the list, here -1 and 4, all
// give no name, so a caller cannot tell them apart. With equal names the round trip keeps the name
// but not the position: 1 gives "Mic", which is preselected at 3.
TEST(AudioDeviceChoice, PositionsMapBackToNames) {
    const std::vector<std::string> names = {"Mic", "Desk mic", "Mic"};
    EXPECT_EQ(device_at_position(names, 0), std::nullopt);
    EXPECT_EQ(device_at_position(names, 1), "Mic");
    EXPECT_EQ(device_at_position(names, 2), "Desk mic");
    EXPECT_EQ(device_at_position(names, 3), "Mic");
    EXPECT_EQ(device_at_position(names, 4), std::nullopt);
    EXPECT_EQ(device_at_position(names, -1), std::nullopt);
}

}  // namespace
}  // namespace desktop::settings
