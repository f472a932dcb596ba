/*
 * Builds small text rows for a settings panel: plain labels, and link buttons that carry their own
 * address and open it when clicked.
 */
#include "ui/settings/rows.hpp"

#include <FL/Fl_Box.H>

#include <utility>

#include "platform/open_link.hpp"
#include "ui/text.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::settings {

namespace palette = ui::widgets::palette;

namespace {

// The cast holds because the OpenerButton constructor is what installs this callback. Replacing
// the callback on a link would stop it from opening.
void open_address(Fl_Widget* widget, void*) {
    const std::string& address = static_cast<OpenerButton*>(widget)->address();
    if (!address.empty()) {
        (void)platform::open_link(address);
    }
}

// The label keeps its own copy of the text, so the view need not outlive the call.
Fl_Box* small_label(ui::widgets::Flex& panel, std::string_view text, int height, Fl_Color colour) {
    auto* label = new Fl_Box(0, 0, 0, 0);
    label->copy_label(ui::label_text(text).c_str());
    label->align(ui::widgets::ALIGN_INSIDE_LEFT);
    label->labelsize(11);
    label->labelcolor(colour);
    panel.fixed(label, height);
    return label;
}

}  // namespace

OpenerButton::OpenerButton(std::string address)
    : Fl_Button(0, 0, 0, 0), address_(std::move(address)) {
    callback(&open_address);
}

void about_row(ui::widgets::Flex& panel, std::string_view caption, std::string_view value) {
    small_label(panel, caption, 16, palette::DIM_TEXT);
    small_label(panel, value, 18, palette::TEXT);
}

// The address is copied into the button, since a click can come long after the caller's string is
// gone.
OpenerButton* link_row(ui::widgets::Flex& panel, std::string_view text, std::string_view address) {
    auto* link = new OpenerButton(std::string(address));
    link->copy_label(ui::button_text(text).c_str());
    link->box(FL_NO_BOX);
    link->labelsize(11);
    link->labelcolor(palette::ACCENT_BLUE);
    link->align(ui::widgets::ALIGN_INSIDE_LEFT);
    panel.fixed(link, 18);
    return link;
}

}  // namespace desktop::settings
