#pragma once

// A picture pasted into the chat input, made ready to send: 8-bit RGB, scaled down until its
// PNG fits the chat image limit, shown in a preview dialog that sends it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Window.H>

#include "platform/result.hpp"
#include "ui/png.hpp"

namespace desktop::chat {

inline constexpr std::size_t MAX_IMAGE_BYTES = 1'048'576;

// The user's own pictures are opened up to 64 million pixels of any shape (256 MB once
// decoded), larger than what others may send, since they are scaled down before sending.
inline constexpr ui::PngLimits OWN_PICTURE_LIMITS{65'535, 64'000'000};

// How the user hears of a picture too large to open: a line in the chat.
using TellUser = std::function<void(const std::string&)>;

// "The pasted image is too large: {}×{} pixels (at most 64 megapixels)".
std::string too_large_to_open(ui::PngSize size);

using Png = std::vector<std::uint8_t>;

// Pixels of `channels` (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA) per pixel, rows `line_bytes`
// apart (0: packed), to RGB kept in RGBA form with alpha 255: alpha is dropped, not blended.
platform::Result<ui::RgbaImage> to_rgb(std::span<const std::uint8_t> data, int width, int height,
                                       int channels, int line_bytes = 0);
// The same for an image as FLTK delivers a paste.
platform::Result<ui::RgbaImage> to_rgb(const Fl_RGB_Image& image);

// 8-bit RGB PNG of the colour channels, fast deflate, adaptive filtering.
platform::Result<Png> encode_rgb_png(const ui::RgbaImage& picture);

using PngEncoder = std::function<platform::Result<Png>(const ui::RgbaImage&)>;

struct FittedImage {
    Png png;
    int width = 0;
    int height = 0;
};

// The longer side bounded by 1280, then 640, then 320, each attempt scaled from `picture`,
// until the PNG is at most MAX_IMAGE_BYTES.
platform::Result<FittedImage> fit_for_sending(const ui::RgbaImage& picture,
                                              const PngEncoder& encode = encode_rgb_png);

// Where the preview dialog puts its parts, for a w x h picture of `png_bytes` bytes.
struct PreviewLayout {
    int preview_w = 0;
    int preview_h = 0;
    int width = 0;  // the dialog
    int height = 0;
    int preview_x = 0;
    std::string info;  // "{}×{} — {} KB"
};
PreviewLayout preview_layout(int width, int height, std::size_t png_bytes);

// The modal "Send image" dialog for the PNG; Send (or Enter) posts UiMessage::SendImage with
// the bytes and closes it, Cancel and the close button drop them. Nothing opens when the PNG
// does not decode. The dialog deletes itself when closed.
Fl_Window* show_image_preview(Png png);

// The whole road of a pasted image: conversion, fitting, then the preview; a failure is a
// warning in the log and nothing else.
void handle_pasted_image(const Fl_RGB_Image& image);
// The same for a PNG file read from the clipboard; one beyond OWN_PICTURE_LIMITS is also
// told to the user.
void handle_pasted_png(std::span<const std::uint8_t> png, const TellUser& tell_user = {});

// Reads the clipboard's PNG form itself, since the toolkit's reading of a large one crashes,
// and sends it down that road. False when the clipboard has no PNG form or is our own: the
// toolkit's paste is left to it.
bool paste_clipboard_png(const TellUser& tell_user = {});

}  // namespace desktop::chat
