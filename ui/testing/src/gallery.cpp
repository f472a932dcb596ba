/*
 * Builds the sample window from the real builders and meters, shows it and returns its handles.
 * Construction order decides the tree: FLTK adds a new widget to the group opened last, until
 * end() hands over to its parent. The meter cells are made first because the meters share them
 * with the returned Gallery, so a test can store a new level and redraw.
 */
#include "ui/testing/gallery.hpp"

#include <FL/Fl.H>

#include "ui/testing/pump.hpp"
#include "ui/text.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/palette.hpp"
#include "ui/window_icon.hpp"

namespace ui::testing {

namespace {

using namespace ui::widgets;

std::shared_ptr<meter::LevelCell> cell(float level) {
    auto made = std::make_shared<meter::LevelCell>(0);
    meter::store_level(*made, level);
    return made;
}

// Returns the meter's own type, so one expression can create it, fix its height and keep the
// handle.
template <class Meter>
Meter* fixed_meter(Flex& parent, Meter* widget, int height) {
    parent.fixed(widget, height);
    return widget;
}

}  // namespace

Gallery show_gallery(Gallery::Levels levels, int x, int y) {
    // The dark theme's text colour, as the application sets it.
    Fl::set_color(FL_FOREGROUND_COLOR, palette::TEXT);

    Gallery g;
    g.level = cell(levels.level_meter);
    g.amber = cell(levels.amber_meter);
    g.red = cell(levels.red_meter);
    g.vad_level = cell(levels.vad_level);
    g.threshold = std::make_shared<float>(levels.vad_threshold);

    g.window = std::make_unique<Fl_Double_Window>(x, y, 420, 470, "Widget gallery");
    g.window->color(palette::WINDOW_BG);
    // The fixed rows add up to 273 pixels and the 14 gaps of 8 to 112, so 385 plus margins must
    // fit into the height of 470.
    auto* column = new Flex(Flex::Direction::Column, 0, 0, 420, 470);
    column->margin(16);
    column->gap(8);

    section_header(*column, "\U0001F3A4", "Microphone");
    // section_header() returns nothing, so the header is picked up as the newest child, before
    // anything else is added.
    g.emoji_header = static_cast<Fl_Box*>(column->child(column->children() - 1));
    g.caption = caption_label(*column, "Caption label in hint grey");
    field_label(*column, "Field label in the theme colour");
    separator(*column);

    auto* buttons = new Flex(Flex::Direction::Row);
    buttons->gap(10);
    g.accent = accent_button("Connect", palette::ACCENT_BLUE);
    g.secondary = secondary_button("Settings");
    // Closing the row makes the column current again; without this the slider and meters would
    // land beside the buttons.
    buttons->end();
    column->fixed(buttons, 30);

    g.slider = styled_slider(*column, 0.0, 2.0, 1.0, 0.01);
    g.level_meter =
        fixed_meter(*column, new meter::LevelMeter(g.level, palette::SPEAKING_GREEN), 16);
    g.amber_meter =
        fixed_meter(*column, new meter::LevelMeter(g.amber, palette::SPEAKING_GREEN), 16);
    g.red_meter = fixed_meter(*column, new meter::LevelMeter(g.red, palette::SPEAKING_GREEN), 16);
    g.vad_meter = fixed_meter(*column, new meter::VadMeter(g.vad_level, g.threshold), 20);

    section_header(*column, "\u2139", "About");
    section_header(*column, "\u2328", "Keyboard");

    g.user_text = new Fl_Box(0, 0, 0, 0);
    // The label is stored as "@@home wrote to me@@work", which FLTK draws with single signs.
    g.user_text->copy_label(label_text("@home wrote to me@work").c_str());
    g.user_text->align(ALIGN_INSIDE_LEFT);
    g.user_text->labelsize(11);
    column->fixed(g.user_text, 18);

    auto* user_row = new Flex(Flex::Direction::Row);
    g.user_button = secondary_button(button_text("Mic A&B @desk"));
    user_row->fixed(g.user_button, 160);
    // An empty flexible box takes the rest of the row, leaving the button at the left.
    new Fl_Box(0, 0, 0, 0);
    user_row->end();
    column->fixed(user_row, 30);

    new Fl_Box(0, 0, 0, 0);  // takes the rest
    column->end();
    g.window->end();
    // Set before show(), so the window already has its icon when it first appears.
    set_window_icon(*g.window);
    g.window->show();
    pump_until([&] { return g.window->visible() != 0; });
    return g;
}

}  // namespace ui::testing
