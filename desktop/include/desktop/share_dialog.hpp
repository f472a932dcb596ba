#pragma once

// The dialog that picks the monitor and the quality of the own screen share. It only posts
// StartShare; the screen thread captures.

#include <FL/Fl_Window.H>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "video/capture/screen_source.hpp"
#include "video/quality.hpp"

namespace desktop {

inline constexpr int SHARE_DIALOG_WIDTH = 320;
inline constexpr int SHARE_DIALOG_HEIGHT = 200;

struct MonitorInfo {
    std::string name;
    std::size_t index = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool primary = false;
};

// One entry per listed monitor, in the facility's order, which is the order the screen
// thread picks by index; unreadable names become "Monitor {index}".
std::vector<MonitorInfo> monitor_infos(const std::vector<video::capture::Monitor>& monitors);

// The choice's text for a monitor, before menu escaping.
std::string monitor_item_text(const MonitorInfo& monitor);

// The first primary monitor, else the first one.
std::size_t preselected_monitor(const std::vector<MonitorInfo>& monitors);

// The preset at a choice position: none gives the first, a position past the fifth the third.
video::Quality quality_at(int position);

// Lists the monitors and shows the dialog centred on `parent`. A failed or empty listing posts
// ShowError("error-no-monitors") instead and opens nothing. While a dialog is open, another
// call only raises it. The App keeps no reference: the dialog deletes itself once hidden.
void build_share_dialog(
    const Fl_Window& parent,
    const video::capture::ScreenSourceFactory& screens = video::capture::open_x11_screen);

}  // namespace desktop
