#pragma once

// Two row builders of the About panel: a caption with its value below, and a link.

#include <string>
#include <string_view>

#include <FL/Fl_Button.H>

#include "ui/widgets/flex.hpp"

namespace desktop::settings {

// A button that hands its address to the desktop's default handler when pressed; an empty
// address opens nothing, and a failure to open is ignored.
class OpenerButton : public Fl_Button {
  public:
    explicit OpenerButton(std::string address);
    const std::string& address() const { return address_; }

  private:
    std::string address_;
};

// A dim caption (16 px) and below it the value (18 px), shown literally.
void about_row(ui::widgets::Flex& panel, std::string_view caption, std::string_view value);
// An accent-blue text without a box (18 px) that opens `address`.
OpenerButton* link_row(ui::widgets::Flex& panel, std::string_view text, std::string_view address);

}  // namespace desktop::settings
