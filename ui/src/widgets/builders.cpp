/*
 * Builds the small styled widgets that fill a Flex. Each widget starts with zero size, because the
 * Flex places it in layout(). Most builders also record a pixel length with parent.fixed(), but
 * that call does not add the child: FLTK puts a new widget into the group that is currently open,
 * so parent must be that group. The two button builders take no parent and leave the size to the
 * caller.
 */
#include "ui/widgets/builders.hpp"

#include <string>

#include "ui/emoji.hpp"
#include "ui/widgets/palette.hpp"
#include "ui/widgets/slider.hpp"

namespace ui::widgets {

namespace {

constexpr int HEADER_LABEL_SIZE = 13;
// The picture stands as tall as a line of the label text.
constexpr int HEADER_PICTURE_SIZE = 16;

}  // namespace

SectionHeader::SectionHeader(std::string_view icon, std::string_view title) : Fl_Box(0, 0, 0, 0) {
    align(ALIGN_INSIDE_LEFT);
    labelsize(HEADER_LABEL_SIZE);
    picture_ = emoji::render_emoji(icon, HEADER_PICTURE_SIZE);
    // image() only borrows the pointer, so picture_ must keep the picture alive as long as the
    // header. Without a picture, the icon goes into the label as ordinary text.
    if (picture_) {
        image(picture_.get());
        align(ALIGN_INSIDE_LEFT | FL_ALIGN_IMAGE_NEXT_TO_TEXT);
        copy_label(("  " + std::string(title)).c_str());
    } else {
        copy_label((std::string(icon) + "  " + std::string(title)).c_str());
    }
}

Fl_Box* caption_label(Flex& parent, std::string_view text) {
    auto* frame = new Fl_Box(0, 0, 0, 0);
    // The temporary string ends the text with a null, which a string_view need not have, and
    // copy_label() keeps its own copy after it is gone.
    frame->copy_label(std::string(text).c_str());
    frame->align(ALIGN_INSIDE_LEFT);
    frame->labelcolor(palette::HINT_GREY);
    frame->labelsize(10);
    parent.fixed(frame, 14);
    return frame;
}

void field_label(Flex& parent, std::string_view text) {
    auto* frame = new Fl_Box(0, 0, 0, 0);
    frame->copy_label(std::string(text).c_str());
    frame->align(ALIGN_INSIDE_LEFT);
    frame->labelsize(11);
    parent.fixed(frame, 18);
}

void section_header(Flex& parent, std::string_view icon, std::string_view title) {
    parent.fixed(new SectionHeader(icon, title), 24);
}

void separator(Flex& parent) {
    auto* frame = new Fl_Box(0, 0, 0, 0);
    frame->box(FL_FLAT_BOX);
    frame->color(palette::SEPARATOR);
    parent.fixed(frame, 1);
}

Fl_Button* accent_button(std::string_view label, Fl_Color colour) {
    auto* button = new Fl_Button(0, 0, 0, 0);
    button->copy_label(std::string(label).c_str());
    button->box(FL_FLAT_BOX);
    button->color(colour);
    // FLTK fills a pressed button with the selection colour, so using the same colour keeps the
    // accent while it is held.
    button->selection_color(colour);
    button->labelcolor(palette::WHITE);
    button->labelsize(11);
    return button;
}

Fl_Button* secondary_button(std::string_view label) {
    auto* button = new Fl_Button(0, 0, 0, 0);
    button->copy_label(std::string(label).c_str());
    button->box(FL_FLAT_BOX);
    button->color(palette::BUTTON);
    button->labelcolor(palette::TEXT);
    button->labelsize(11);
    return button;
}

Fl_Hor_Slider* styled_slider(Flex& parent, double minimum, double maximum, double value,
                             double step) {
    auto* slider = new Slider(0, 0, 0, 0);
    slider->minimum(minimum);
    slider->maximum(maximum);
    slider->value(value);
    // The two-argument form stores the step as a fraction, here step/1.
    slider->step(step, 1);
    slider->selection_color(palette::ACCENT_BLUE);
    parent.fixed(slider, 22);
    return slider;
}

}  // namespace ui::widgets
