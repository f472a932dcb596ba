/*
 * Works out pixel sizes for a picture, in a row and in a window of its own, and makes file names
 * for saving it. Both size functions first raise the picture's sides to at least 1, then take the
 * smallest of the width ratio, the height ratio and 1, so the ratio shrinks but does not enlarge.
 * The helper applies that ratio and then a floor for each side.
 */
#include "desktop/ui/image_fit.hpp"

#include <algorithm>

#include "desktop/ui/scale.hpp"

namespace desktop::chat {

namespace {

constexpr int ROW_PICTURE_WIDTH = 360;
constexpr int ROW_PICTURE_HEIGHT = 280;
constexpr int WINDOW_MARGIN = 120;

PixelSize scaled(PixelSize picture, Ratio scale, PixelSize minimum) {
    return {std::max(scale.of(picture.width), minimum.width),
            std::max(scale.of(picture.height), minimum.height)};
}

}  // namespace

PixelSize image_row_fit(PixelSize picture, int row_width) {
    const PixelSize p{std::max(picture.width, 1), std::max(picture.height, 1)};
    // A row 300 wide gives 280, one 1000 wide stops at 360, and one narrower than 60 still gets
    // 40.
    const int bound = std::min(ROW_PICTURE_WIDTH, std::max(row_width - 20, 40));
    const Ratio scale = smallest({{bound, p.width}, {ROW_PICTURE_HEIGHT, p.height}, {1, 1}});
    return scaled(p, scale, {1, 1});
}

PixelSize image_window_size(PixelSize picture, PixelSize work_area) {
    const PixelSize p{std::max(picture.width, 1), std::max(picture.height, 1)};
    const int available_w = std::max(work_area.width - WINDOW_MARGIN, 320);
    const int available_h = std::max(work_area.height - WINDOW_MARGIN, 240);
    const Ratio scale = smallest({{available_w, p.width}, {available_h, p.height}, {1, 1}});
    return scaled(p, scale, {120, 90});
}

std::string suggested_save_name(std::string_view sender) {
    std::string name;
    for (const char c : sender) {
        const auto byte = static_cast<unsigned char>(c);
        name += c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F ? '_' : c;
    }
    // For a name of dots alone the search gives npos, so erase empties the name and "image" takes
    // over below.
    name.erase(0, name.find_first_not_of('.'));
    return (name.empty() ? std::string("image") : name) + ".png";
}

std::filesystem::path with_png_extension(const std::filesystem::path& chosen) {
    if (chosen.has_extension()) {
        return chosen;
    }
    auto out = chosen;
    out += ".png";
    return out;
}

}  // namespace desktop::chat
