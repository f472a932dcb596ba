/*
 * Draws horizontal level bars from values held in shared atomic cells. On each draw a meter loads
 * its level, a geometry function turns it into rectangles and colours, and paint_meter() puts
 * those on screen. The geometry functions make no drawing calls, so their results can be checked
 * without a window. Writing a cell does not redraw the meter; that has to be requested separately.
 */
#include "ui/widgets/meter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <FL/fl_draw.H>

#include "ui/widgets/palette.hpp"

namespace ui::widgets::meter {

namespace {

// 0..1; NaN counts as 0.
float unit(float value) {
    // NaN needs its own test because std::clamp would hand it back unchanged.
    return std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
}

}  // namespace

// The float travels as its 32-bit pattern. Relaxed order is enough to read a whole value, but it
// does not publish other data written alongside it.
void store_level(LevelCell& cell, float level) {
    cell.store(std::bit_cast<std::uint32_t>(level), std::memory_order_relaxed);
}

float load_level(const LevelCell& cell) {
    return std::bit_cast<float>(cell.load(std::memory_order_relaxed));
}

// Converting NaN or an out-of-range double to int is undefined in C++, so NaN gives 0 and huge
// values stop at the int limits. Fractions drop toward zero: 49.9 gives 49.
int pixel_count(double product) {
    if (std::isnan(product)) {
        return 0;
    }
    const double truncated = std::trunc(product);
    if (truncated >= static_cast<double>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    if (truncated <= static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(truncated);
}

MeterPaint level_meter_geometry(Rect area, float level, Fl_Color colour) {
    MeterPaint paint{area, std::nullopt, std::nullopt, area};
    const float value = unit(level);
    // Two pixels stay free at each side: a 104-pixel area at level 0.5 gets a bar of 50. A width
    // of 4 or less gives no bar.
    const int bar = pixel_count(static_cast<double>(area.w - 4) * value);
    if (bar > 0) {
        const Fl_Color bar_colour = value > 0.9f   ? palette::DANGER_RED
                                    : value > 0.7f ? palette::WARNING_AMBER
                                                   : colour;
        paint.bar = Bar{{area.x + 2, area.y + 3, bar, area.h - 6}, bar_colour};
    }
    return paint;
}

MeterPaint vad_meter_geometry(Rect area, float level, float threshold) {
    MeterPaint paint{area, std::nullopt, std::nullopt, area};
    const float value = unit(level);
    // Only the threshold is tripled, not the level: 0.1 puts the mark at 0.3 of the bar's range,
    // and anything from about a third up pins it to the right end.
    const float t = unit(threshold * 3.0f);
    const int bar = pixel_count(static_cast<double>(area.w - 4) * value);
    if (bar > 0) {
        paint.bar = Bar{{area.x + 2, area.y + 4, bar, area.h - 8},
                        value > t ? palette::SPEAKING_GREEN : palette::SEPARATOR};
    }
    const int mx = area.x + pixel_count(static_cast<double>(t) * (area.w - 4)) + 2;
    paint.mark = Mark{mx, area.y + 2, area.y + area.h - 2};
    return paint;
}

void paint_meter(const MeterPaint& paint) {
    // The panel goes first to cover the previous bar, and the frame last so that it stays on top.
    fl_rectf(paint.panel.x, paint.panel.y, paint.panel.w, paint.panel.h, palette::PANEL);
    if (paint.bar) {
        const auto& r = paint.bar->rect;
        fl_rectf(r.x, r.y, r.w, r.h, paint.bar->color);
    }
    if (paint.mark) {
        fl_color(palette::DANGER_RED);
        fl_line_style(FL_SOLID, 2);
        fl_line(paint.mark->x, paint.mark->y0, paint.mark->x, paint.mark->y1);
        // FLTK's line style is shared by all drawing, so the width returns to 1 for whatever draws
        // next.
        fl_line_style(FL_SOLID, 1);
    }
    fl_rect(paint.outline.x, paint.outline.y, paint.outline.w, paint.outline.h,
            palette::METER_FRAME);
}

void draw_level_meter(const Fl_Widget& widget, const LevelCell& level, Fl_Color colour) {
    paint_meter(level_meter_geometry({widget.x(), widget.y(), widget.w(), widget.h()},
                                     load_level(level), colour));
}

// Unlike the level, the threshold is a plain float, so it must be changed on the thread that
// draws.
void draw_vad_meter(const Fl_Widget& widget, const LevelCell& level, const float& threshold) {
    paint_meter(vad_meter_geometry({widget.x(), widget.y(), widget.w(), widget.h()},
                                   load_level(level), threshold));
}

LevelMeter::LevelMeter(std::shared_ptr<const LevelCell> level, Fl_Color colour)
    : Fl_Box(0, 0, 0, 0), level_(std::move(level)), colour_(colour) {}

void LevelMeter::draw() {
    draw_level_meter(*this, *level_, colour_);
}

VadMeter::VadMeter(std::shared_ptr<const LevelCell> level, std::shared_ptr<const float> threshold)
    : Fl_Box(0, 0, 0, 0), level_(std::move(level)), threshold_(std::move(threshold)) {}

void VadMeter::draw() {
    draw_vad_meter(*this, *level_, *threshold_);
}

}  // namespace ui::widgets::meter
