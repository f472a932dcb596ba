#pragma once

#include <cstdint>
#include <span>

// Pictures linked into the program; nothing is read from disk.
namespace ui::assets {

// The 1024 x 1024 RGBA application icon.
std::span<const std::uint8_t> app_icon_png();
// The tray icon at 16, 24, 32, 48, 64, 96, 128 or 256 px; empty for another size.
std::span<const std::uint8_t> tray_icon_png(int size);
// 14 x 14 red marks on transparent: a slashed microphone and a slashed headset.
std::span<const std::uint8_t> status_muted_png();
std::span<const std::uint8_t> status_deafened_png();

}  // namespace ui::assets
