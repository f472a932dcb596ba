#pragma once

#include <FL/Fl_Button.H>

#include <cstdint>
#include <string>

#include "desktop/sidebar.hpp"
#include "ui/widgets/flex.hpp"

namespace desktop {

// Posts OpenUserPopup for the user at the pointer's screen position.
void post_open_popup(std::uint64_t id, const std::string& name);

// A user row: for other users it lights up under the pointer and opens the popup on a right
// click; the own row reacts to nothing.
class UserRowBox : public ui::widgets::Flex {
  public:
    UserRowBox(std::uint64_t id, std::string name, bool is_self);
    int handle(int event) override;
    void request_popup() const { post_open_popup(id_, name_); }

    // The colour the row's state gives, for the way back from hover.
    void base_colour(Fl_Color colour) { base_colour_ = colour; }
    std::uint64_t id() const { return id_; }
    bool is_self() const { return is_self_; }
    Fl_Button* badge = nullptr;
    Fl_Box* marker = nullptr;
    Fl_Box* name_box = nullptr;
    const char* icon_kind = nullptr;  // "muted", "deafened" or none

  private:
    void paint(Fl_Color colour);

    std::uint64_t id_;
    std::string name_;
    bool is_self_;
    bool hovered_ = false;
    Fl_Color base_colour_;
};

// "live" in white on red, or the row colour with "…" (others) or nothing (own row).
void set_live_badge(Fl_Button& badge, bool live, bool is_self, Fl_Color row_colour);

// Built in the current group (the user list).
UserRow build_user_row(std::uint64_t id, const UserEntry& user, bool is_self, bool live,
                       bool own_muted, bool own_deafened);
// Marker, name, colours, icon and badge from the user's state.
void apply_row_state(UserRow& row, const UserEntry& user, bool live, bool own_muted,
                     bool own_deafened);

}  // namespace desktop
