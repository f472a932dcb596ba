#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <FL/Fl_Window.H>

#include "ui/png.hpp"

namespace ui::testing {

// A screen rectangle read back from the X server as RGBA (alpha 255).
RgbaImage read_screen(int x, int y, int w, int h);
// The whole root window.
RgbaImage read_screen();
// A shown window's area on screen.
RgbaImage read_window(const Fl_Window& window);

// One pixel as 0xRRGGBB.
std::uint32_t pixel_at(const RgbaImage& image, int x, int y);
// A screen pixel as an FLTK colour 0xRRGGBB00.
unsigned screen_colour(int x, int y);

// build/<tree>/test-artifacts/<name>.png; returns the path.
std::filesystem::path save_png(const RgbaImage& image, std::string_view name);

// The artifact name of the running test: "<suite>.<test>[-suffix]".
std::string artifact_name(std::string_view suffix = {});

// Saves the whole screen when the running test has failed, and always when `always`.
void screenshot_if_failed(bool always = false);

}  // namespace ui::testing
