#pragma once

#include <memory>
#include <string_view>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Hor_Slider.H>
#include <FL/Fl_RGB_Image.H>

#include "ui/widgets/flex.hpp"

namespace ui::widgets {

// FLTK's inside flag with its left flag.
inline constexpr Fl_Align ALIGN_INSIDE_LEFT = FL_ALIGN_INSIDE | FL_ALIGN_LEFT;
static_assert(ALIGN_INSIDE_LEFT == 20);

// A heading: the icon, two blanks and the title. A catalogue emoji icon is shown as its
// picture in front of the two blanks and the title, since the text fonts draw colour emoji
// as empty boxes; other icons stay text.
class SectionHeader : public Fl_Box {
  public:
    SectionHeader(std::string_view icon, std::string_view title);
    bool shows_picture() const { return picture_ != nullptr; }

  private:
    std::unique_ptr<Fl_RGB_Image> picture_;
};

// Each builder's widget lands in the current group; the parent flex gets the fixed heights.
Fl_Box* caption_label(Flex& parent, std::string_view text);
void field_label(Flex& parent, std::string_view text);
void section_header(Flex& parent, std::string_view icon, std::string_view title);
void separator(Flex& parent);
Fl_Button* accent_button(std::string_view label, Fl_Color colour);
Fl_Button* secondary_button(std::string_view label);
Fl_Hor_Slider* styled_slider(Flex& parent, double minimum, double maximum, double value,
                             double step);

}  // namespace ui::widgets
