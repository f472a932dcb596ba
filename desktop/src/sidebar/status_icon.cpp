/*
 * Maps a user's deafened and muted flags to a small shared icon, with deafened winning over muted
 * and null standing for neither.
 */
#include <span>

#include "desktop/sidebar.hpp"
#include "ui/assets.hpp"
#include "ui/png.hpp"

namespace desktop {
namespace {

constexpr int ICON_SIDE = 14;

std::shared_ptr<Fl_RGB_Image> load_icon(std::span<const std::uint8_t> png) {
    auto decoded = ui::decode_png(png);
    if (!decoded || decoded->width <= 0 || decoded->height <= 0) {
        return nullptr;
    }
    // Keep the proportions inside 14 x 14.
    const int longer = decoded->width > decoded->height ? decoded->width : decoded->height;
    // A 28 x 7 picture becomes 14 x 3; one of 100 x 2 would get height 0, which is raised to 1
    // below.
    const int width = decoded->width * ICON_SIDE / longer;
    const int height = decoded->height * ICON_SIDE / longer;
    auto image = ui::to_fl_image(
        ui::scale_bilinear(*decoded, width > 0 ? width : 1, height > 0 ? height : 1));
    return std::shared_ptr<Fl_RGB_Image>(std::move(image));
}

}  // namespace

std::shared_ptr<Fl_RGB_Image> status_icon(bool deafened, bool muted) {
    if (!deafened && !muted) {
        return nullptr;
    }
    thread_local std::shared_ptr<Fl_RGB_Image> slots[2];
    const int slot = deafened ? 1 : 0;
    // A failed load leaves the slot empty, so the next call tries again.
    if (!slots[slot]) {
        slots[slot] = load_icon(deafened ? ui::assets::status_deafened_png()
                                         : ui::assets::status_muted_png());
    }
    return slots[slot];
}

}  // namespace desktop
