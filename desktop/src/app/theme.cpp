/*
 * Gives FLTK a dark look by filling its colour table, choosing the gtk+ scheme and replacing the
 * box drawing with flat one-pixel frames. apply_theme runs the steps, and their order matters,
 * since later FLTK calls overwrite entries and box types set by earlier ones.
 */
#include "app/theme.hpp"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <cmath>

namespace desktop {
namespace {

unsigned char nearest(double value) {
    return static_cast<unsigned char>(std::lround(value));
}

void apply_colour_map() {
    Fl::set_color(0, 235, 235, 235);
    Fl::set_color(7, 26, 26, 30);
    Fl::set_color(15, 0, 120, 180);
    for (int i = 32; i <= 55; ++i) {
        // Falls evenly from 204 at index 32 to 39 at index 55.
        const unsigned char grey = nearest(204.0 - (i - 32) * 165.0 / 23.0);
        Fl::set_color(static_cast<Fl_Color>(i), grey, grey, grey);
    }
    // Has to follow the loop, which gives 49 a grey of 82.
    Fl::set_color(49, 35, 35, 40);
    for (int b = 0; b < 5; ++b) {
        for (int r = 0; r < 5; ++r) {
            for (int g = 0; g < 8; ++g) {
                // Fills the colour cube, indices 56 to 255, with 5 blue, 5 red and 8 green steps.
                // Each channel ends at 110 instead of 255, so the cube stays dark: r = 4, g = 7, b
                // = 4 gives index 255 and the grey 110.
                Fl::set_color(static_cast<Fl_Color>(56 + 40 * b + 8 * r + g),
                              nearest(r * 110.0 / 4), nearest(g * 110.0 / 7),
                              nearest(b * 110.0 / 4));
            }
        }
    }
    for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window)) {
        window->redraw();
    }
    Fl::reload_scheme();
}

// Fills the inset area with the box colour and frames it one pixel in a shade of it.
void flat_frame(int x, int y, int w, int h, Fl_Color colour, bool raised, bool fill) {
    if (fill) {
        fl_color(colour);
        fl_rectf(x + 1, y + 1, w - 2, h - 2);
    }
    // Drawn after the fill and on the outer edge, one pixel outside the filled area.
    fl_color(raised ? fl_lighter(colour) : fl_darker(colour));
    fl_rect(x, y, w, h);
}

void up_box(int x, int y, int w, int h, Fl_Color c) {
    flat_frame(x, y, w, h, c, true, true);
}
void down_box(int x, int y, int w, int h, Fl_Color c) {
    flat_frame(x, y, w, h, c, false, true);
}
void up_frame(int x, int y, int w, int h, Fl_Color c) {
    flat_frame(x, y, w, h, c, true, false);
}
void down_frame(int x, int y, int w, int h, Fl_Color c) {
    flat_frame(x, y, w, h, c, false, false);
}

void apply_boxes() {
    // FL_UP_BOX .. FL_THIN_DOWN_FRAME are box types 2 to 9.
    Fl::set_boxtype(FL_UP_BOX, up_box, 1, 1, 2, 2);
    // The numbers 1, 1, 2, 2 are the frame's left and top offset and its total width and height,
    // matching the one-pixel border of flat_frame.
    Fl::set_boxtype(FL_DOWN_BOX, down_box, 1, 1, 2, 2);
    Fl::set_boxtype(FL_UP_FRAME, up_frame, 1, 1, 2, 2);
    Fl::set_boxtype(FL_DOWN_FRAME, down_frame, 1, 1, 2, 2);
    Fl::set_boxtype(FL_THIN_UP_BOX, up_box, 1, 1, 2, 2);
    Fl::set_boxtype(FL_THIN_DOWN_BOX, down_box, 1, 1, 2, 2);
    Fl::set_boxtype(FL_THIN_UP_FRAME, up_frame, 1, 1, 2, 2);
    Fl::set_boxtype(FL_THIN_DOWN_FRAME, down_frame, 1, 1, 2, 2);
}

}  // namespace

void apply_theme() {
    apply_colour_map();
    Fl::scheme("gtk+");
    // After the scheme, which installs box types of its own.
    apply_boxes();
    // FLTK also recomputes the grey ramp from this colour, replacing the greys apply_colour_map
    // has set.
    Fl::background(26, 29, 33);
    Fl::background2(21, 23, 26);
    // After background2, which picks a contrasting foreground itself.
    Fl::foreground(209, 210, 211);
    // Replaces the value apply_colour_map gave index 15, the selection colour.
    Fl::set_color(15, 18, 100, 163);
}

}  // namespace desktop
