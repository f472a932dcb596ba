#pragma once

// The sizes at which chat pictures are shown, and the file name offered when one is saved.

#include <filesystem>
#include <string>
#include <string_view>

namespace desktop::chat {

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const PixelSize&) const = default;
};

// A received picture in an image row of `row_width`: at most 360 x 280 and the row's text
// width, never enlarged.
PixelSize image_row_fit(PixelSize picture, int row_width);

// The image window for a picture on a screen work area: the area less 120 px each way, never
// enlarged, at least 120 x 90.
PixelSize image_window_size(PixelSize picture, PixelSize work_area);

// "{}.png" with the sender's name made harmless as a file name: '/', '\' and control
// characters become '_', leading dots go, and "image" stands in for nothing.
std::string suggested_save_name(std::string_view sender);

// The chosen path with ".png" added when it has no extension.
std::filesystem::path with_png_extension(const std::filesystem::path& chosen);

}  // namespace desktop::chat
