/*
 * Describes a sample window for tests, with handles to its widgets and to the values its meters
 * read.
 */
#pragma once

#include <memory>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Hor_Slider.H>

#include "ui/widgets/meter.hpp"

namespace ui::testing {

// One window with every builder and both meters at chosen levels.
struct Gallery {
    // The defaults reach every bar colour threshold: 0.75 passes 0.7 for amber, 0.95 passes 0.9
    // for red, and 0.5 passes the tripled voice threshold of 0.3.
    struct Levels {
        float level_meter = 0.5f;
        float amber_meter = 0.75f;
        float red_meter = 0.95f;
        float vad_level = 0.5f;
        float vad_threshold = 0.1f;
    };

    // Owns the widgets through FLTK's groups, so the raw pointers below are valid only while it
    // lives.
    std::unique_ptr<Fl_Double_Window> window;
    std::shared_ptr<widgets::meter::LevelCell> level, amber, red, vad_level;
    std::shared_ptr<float> threshold;
    Fl_Box* caption = nullptr;
    Fl_Button* accent = nullptr;
    Fl_Button* secondary = nullptr;
    Fl_Hor_Slider* slider = nullptr;
    widgets::meter::LevelMeter* level_meter = nullptr;
    widgets::meter::LevelMeter* amber_meter = nullptr;
    widgets::meter::LevelMeter* red_meter = nullptr;
    widgets::meter::VadMeter* vad_meter = nullptr;
    Fl_Box* emoji_header = nullptr;
    Fl_Box* user_text = nullptr;
    Fl_Button* user_button = nullptr;
};

// The gallery at (x, y), built and shown.
Gallery show_gallery(Gallery::Levels levels, int x = 20, int y = 20);

}  // namespace ui::testing
