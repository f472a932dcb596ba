/*
 * Finds pictures linked into the program by their file name, with a linear scan over the embedded
 * table. Callers get a view of the bytes, not a copy to free.
 */
#include "ui/assets.hpp"

#include <string>
#include <string_view>

#include "embedded/icons.hpp"

namespace ui::assets {

namespace {

std::span<const std::uint8_t> icon(std::string_view name) {
    for (const auto& file : embedded::icons()) {
        if (file.name == name) {
            return file.bytes;
        }
    }
    // An unknown name ends here, which is how an unsupported tray size yields an empty span.
    return {};
}

}  // namespace

std::span<const std::uint8_t> app_icon_png() {
    return icon("app-icon.png");
}

std::span<const std::uint8_t> tray_icon_png(int size) {
    return icon("tray-icon-" + std::to_string(size) + ".png");
}

std::span<const std::uint8_t> status_muted_png() {
    return icon("status-muted.png");
}
std::span<const std::uint8_t> status_deafened_png() {
    return icon("status-deafened.png");
}

}  // namespace ui::assets
