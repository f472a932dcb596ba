#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <FL/Fl_Box.H>

namespace ui::widgets::meter {

// The bits of an f32 level on a 0..1 scale, written by a worker, read on every redraw.
using LevelCell = std::atomic<std::uint32_t>;

void store_level(LevelCell& cell, float level);
float load_level(const LevelCell& cell);

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

struct Bar {
    Rect rect;
    Fl_Color color = 0;
    bool operator==(const Bar&) const = default;
};

// A vertical line, drawn 2 px wide.
struct Mark {
    int x = 0, y0 = 0, y1 = 0;
    bool operator==(const Mark&) const = default;
};

// Everything one meter draw paints, in order: panel fill, bar, mark, outline.
struct MeterPaint {
    Rect panel;
    std::optional<Bar> bar;
    std::optional<Mark> mark;
    Rect outline;
};

// A product turned into pixels: truncated toward zero, saturating at the int range, NaN is 0.
int pixel_count(double product);

MeterPaint level_meter_geometry(Rect area, float level, Fl_Color colour);
MeterPaint vad_meter_geometry(Rect area, float level, float threshold);

// Paints `paint` with FLTK; allocates nothing.
void paint_meter(const MeterPaint& paint);

void draw_level_meter(const Fl_Widget& widget, const LevelCell& level, Fl_Color colour);
void draw_vad_meter(const Fl_Widget& widget, const LevelCell& level, const float& threshold);

// A frame drawn as a level meter; keeps its cell alive.
class LevelMeter : public Fl_Box {
  public:
    LevelMeter(std::shared_ptr<const LevelCell> level, Fl_Color colour);
    void draw() override;

  private:
    std::shared_ptr<const LevelCell> level_;
    Fl_Color colour_;
};

// A frame drawn as a voice-activity meter with its threshold mark; keeps its cells alive.
class VadMeter : public Fl_Box {
  public:
    VadMeter(std::shared_ptr<const LevelCell> level, std::shared_ptr<const float> threshold);
    void draw() override;

  private:
    std::shared_ptr<const LevelCell> level_;
    std::shared_ptr<const float> threshold_;
};

}  // namespace ui::widgets::meter
