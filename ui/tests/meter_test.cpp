/*
 * Checks the geometry behind the two meters: an area, a level and, for voice activity, a threshold
 * go in, and a panel, an outline, a bar and a mark come out as plain values, so no window is
 * opened. The two table tests run their rows through one fixed area, where a bar width of 0 stands
 * for a missing bar. The remaining tests cover narrow widgets, the conversion from number to
 * pixels and the storage of a level as bits.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ui/widgets/meter.hpp"
#include "ui/widgets/palette.hpp"

namespace ui::widgets::meter {
namespace {

namespace pal = palette;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// The expected rectangles follow from this area: bars start 2 px in at x = 12, the level bar is
// inset 3 px at top and bottom (y 23, height 10) and the voice bar 4 px (y 24, height 8).
constexpr Rect AREA{10, 20, 104, 16};  // inner width 100

TEST(LevelMeterGeometry, BarWidthAndColourFollowTheLevel) {
    struct Case {
        float level;
        int bar_width;  // 0: no bar
        Fl_Color colour;
    };
    // The widths 69, 89 and 94 need the product in double precision: rounded to float, 100 x 0.7f
    // becomes 70 and the bar would be one pixel wider.
    const Case cases[] = {
        {0.0f, 0, 0},
        {0.5f, 50, pal::SPEAKING_GREEN},
        // 100 x 0.7f is 69.99999: pixel counts truncate.
        {0.7f, 69, pal::SPEAKING_GREEN},  // strictly above 0.7 turns amber
        {0.75f, 75, pal::WARNING_AMBER},
        {0.9f, 89, pal::WARNING_AMBER},
        {0.95f, 94, pal::DANGER_RED},
        {1.5f, 100, pal::DANGER_RED},
        {-0.2f, 0, 0},
        {NaN, 0, 0},
        {0.019f, 1, pal::SPEAKING_GREEN},  // 1.9 px truncates to 1
    };
    for (const auto& c : cases) {
        const auto paint = level_meter_geometry(AREA, c.level, pal::SPEAKING_GREEN);
        EXPECT_EQ(paint.panel, AREA) << c.level;
        EXPECT_EQ(paint.outline, AREA) << c.level;
        EXPECT_FALSE(paint.mark.has_value());
        if (c.bar_width == 0) {
            EXPECT_FALSE(paint.bar.has_value()) << c.level;
            continue;
        }
        ASSERT_TRUE(paint.bar.has_value()) << c.level;
        EXPECT_EQ(paint.bar->rect, (Rect{12, 23, c.bar_width, 10})) << c.level;
        EXPECT_EQ(paint.bar->color, c.colour) << c.level;
    }
}

// The rows expect the threshold tripled before it is drawn or compared: 0.1 puts the mark at 10 +
// 2 + 30 = 42, and the bar turns green above level 0.3. From 1/3 upward the scaled value stays at
// 1, which a clamped level cannot exceed, so the bar stays grey.
TEST(VadMeterGeometry, MarkAndBarShareOneScale) {
    struct Case {
        float level;
        float threshold;
        int bar_width;
        Fl_Color colour;
        int mark_x;
    };
    const Case cases[] = {
        {0.0f, 0.1f, 0, 0, 10 + 30 + 2},
        {0.3f, 0.1f, 30, pal::SEPARATOR, 42},  // equal to the mark: grey
        {0.31f, 0.1f, 31, pal::SPEAKING_GREEN, 42},
        {0.9f, 1.0f / 3.0f, 89, pal::SEPARATOR, 10 + 104 - 2},
        {1.5f, 0.5f, 100, pal::SEPARATOR, 10 + 104 - 2},  // level 1 is not above t = 1
        {0.5f, 0.0f, 50, pal::SPEAKING_GREEN, 12},
        {0.5f, -1.0f, 50, pal::SPEAKING_GREEN, 12},
        {NaN, 0.1f, 0, 0, 42},
        {0.5f, NaN, 50, pal::SPEAKING_GREEN, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << " / " << c.threshold);
        const auto paint = vad_meter_geometry(AREA, c.level, c.threshold);
        ASSERT_TRUE(paint.mark.has_value());
        EXPECT_EQ(*paint.mark, (Mark{c.mark_x, 22, 34}));
        if (c.bar_width == 0) {
            EXPECT_FALSE(paint.bar.has_value());
            continue;
        }
        ASSERT_TRUE(paint.bar.has_value());
        EXPECT_EQ(paint.bar->rect, (Rect{12, 24, c.bar_width, 8}));
        EXPECT_EQ(paint.bar->color, c.colour);
    }
}

// Both meters give up 2 px on the left and right, so a width of 4 leaves nothing to fill and 5
// leaves one pixel.
TEST(MeterGeometry, NarrowWidgetsDrawNoBar) {
    for (int w : {0, 1, 4}) {
        EXPECT_FALSE(level_meter_geometry({0, 0, w, 10}, 1.0f, pal::SPEAKING_GREEN).bar) << w;
        EXPECT_FALSE(vad_meter_geometry({0, 0, w, 10}, 1.0f, 0.0f).bar) << w;
    }
    EXPECT_TRUE(level_meter_geometry({0, 0, 5, 10}, 1.0f, pal::SPEAKING_GREEN).bar);
}

// Casting NaN or an out-of-range double to int is undefined in C++, so such values must be handled
// before the cast.
TEST(MeterGeometry, PixelCountsTruncateSaturateAndTreatNaNAsZero) {
    EXPECT_EQ(pixel_count(2.9), 2);
    EXPECT_EQ(pixel_count(-2.9), -2);
    EXPECT_EQ(pixel_count(1e12), std::numeric_limits<int>::max());
    EXPECT_EQ(pixel_count(-1e12), std::numeric_limits<int>::min());
    EXPECT_EQ(pixel_count(std::nan("")), 0);
    EXPECT_EQ(pixel_count(std::numeric_limits<double>::infinity()),
              std::numeric_limits<int>::max());
}

TEST(LevelCell, HoldsTheFloatBits) {
    LevelCell cell{0};
    store_level(cell, 0.625f);
    // 0.625 is 5/8 and exact in binary, so equality is fair here; NaN differs from itself and
    // needs isnan.
    EXPECT_EQ(load_level(cell), 0.625f);
    store_level(cell, NaN);
    EXPECT_TRUE(std::isnan(load_level(cell)));
}

}  // namespace
}  // namespace ui::widgets::meter
