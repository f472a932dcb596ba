/*
 * Names the shared colours as compile-time constants, so any translation unit can include them at
 * no run-time cost. The low byte has to stay zero: FLTK takes a value with any of its upper 24
 * bits set as direct RGB, and a bare low byte as an index into its colour map.
 */
#pragma once

#include <FL/Enumerations.H>

// The colours every window shares, as FLTK colour values 0xRRGGBB00.
namespace ui::widgets::palette {

inline constexpr Fl_Color WINDOW_BG = 0x1a1d2100;
inline constexpr Fl_Color PANEL = 0x15171a00;
inline constexpr Fl_Color BUTTON = 0x2b2e3300;
// Read as red 0x12, green 0x64 and blue 0xa3, followed by the zero index byte.
inline constexpr Fl_Color ACCENT_BLUE = 0x1264a300;
inline constexpr Fl_Color TEXT = 0xd1d2d300;
inline constexpr Fl_Color DIM_TEXT = 0xabadb000;
inline constexpr Fl_Color HINT_GREY = 0x80838600;
inline constexpr Fl_Color WARNING_AMBER = 0xecb22e00;
inline constexpr Fl_Color DANGER_RED = 0xe01e5a00;
inline constexpr Fl_Color SPEAKING_GREEN = 0x2bac7600;
inline constexpr Fl_Color SEPARATOR = 0x30333800;
inline constexpr Fl_Color METER_FRAME = 0x3a3d4200;
inline constexpr Fl_Color WHITE = 0xffffff00;
inline constexpr Fl_Color SIDEBAR = 0x22252900;
inline constexpr Fl_Color ACTIVE = 0x0e508200;
inline constexpr Fl_Color HOVER = 0x272a2f00;
inline constexpr Fl_Color TINTED_ROW = 0x1c232d00;
inline constexpr Fl_Color MUTED_ROW = 0x2e1c2300;
inline constexpr Fl_Color GOLDENROD = 0xdaa52000;

}  // namespace ui::widgets::palette
