/*
 * Turns a pasted clipboard picture into a PNG small enough to send and shows it in a modal dialog
 * before it goes out. Input arrives as an FLTK image or as PNG bytes read from the X11 clipboard,
 * and both become four-byte pixels that go to fit_for_sending. That function encodes and shrinks
 * until the size limit is met, and its PNG is decoded again for the preview, so the user sees what
 * will be sent. The dialog keeps those bytes, posts them as a UI message on Send and deletes
 * itself when closed.
 */
#include "desktop/ui/clipboard_image.hpp"

#include <fmt/format.h>
#include <csetjmp>
#include <cstring>
#include <memory>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <png.h>
#include <zlib.h>

// For fl_message_window, the hidden window that owns what the toolkit copies.
#define FL_INTERNALS
#include <FL/x.H>

#include "desktop/ui/scale.hpp"
#include "desktop/ui_message.hpp"
#include "platform/clipboard.hpp"
#include "platform/log.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::chat {

namespace {

namespace palette = ui::widgets::palette;

// Longest side tried first and last; halving between them gives the bounds 1280, 640 and 320.
constexpr int FIRST_BOUND = 1280;
constexpr int LAST_BOUND = 320;
constexpr int PREVIEW_MAX_W = 440;
constexpr int PREVIEW_MAX_H = 300;

spdlog::logger& log() {
    return platform::logger("tavrune::ui::chat");
}

// libpng reports errors by longjmp; the text is kept for the Result.
struct WriteState {
    Png* out = nullptr;
    char message[200] = {};
};

// libpng requires that an error handler does not return, so it jumps back to the setjmp in
// write_png. The message is copied first, cut to 199 characters if longer.
void on_png_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<WriteState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
    state->out->insert(state->out->end(), data, data + length);
}

// Nothing to flush, as the output is a vector in memory.
void on_png_flush(png_structp) {}

// The rows are written through libpng inside this frame only, so nothing with a destructor
// lives across the jump.
bool write_png(const ui::RgbaImage& picture, WriteState& state) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
    if (!png) {
        std::snprintf(state.message, sizeof state.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // Errors raised by the libpng calls below land here, so one branch frees both structures. The
    // message is still empty when the info structure could not be created, which is why a text is
    // filled in then.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        if (state.message[0] == '\0') {
            std::snprintf(state.message, sizeof state.message, "out of memory");
        }
        return false;
    }
    png_set_write_fn(png, &state, on_png_write, on_png_flush);
    png_set_IHDR(png, info, png_uint_32(picture.width), png_uint_32(picture.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Trades file size for speed: the fastest deflate level, with libpng free to choose among all
    // row filters.
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    // The header is written before the filler is set, so the file is declared as three channels
    // while the rows passed in still have four bytes per pixel.
    png_write_info(png, info);
    // The fourth byte of every pixel is skipped.
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    const std::size_t stride = std::size_t(picture.width) * 4;
    for (int y = 0; y < picture.height; ++y) {
        png_write_row(png, picture.pixels.data() + stride * std::size_t(y));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Modal dialog that lives on the heap and deletes itself through close(). FLTK widgets keep plain
// pointers to their image and label text, so the picture and the info string are members that last
// as long as the boxes showing them.
class PreviewDialog : public Fl_Double_Window {
  public:
    PreviewDialog(const PreviewLayout& layout, Png png, std::unique_ptr<Fl_RGB_Image> picture)
        : Fl_Double_Window(layout.width, layout.height, "Send image"),
          png_(std::move(png)),
          picture_(std::move(picture)),
          info_(layout.info) {
        color(palette::WINDOW_BG);
        const int ih = layout.preview_h;
        auto* preview = new Fl_Box(layout.preview_x, 12, layout.preview_w, ih);
        preview->box(FL_BORDER_BOX);
        preview->color(palette::PANEL);
        preview->image(picture_.get());
        auto* info = new Fl_Box(0, ih + 16, layout.width, 20, info_.c_str());
        info->labelcolor(palette::HINT_GREY);
        info->labelsize(11);
        auto* cancel = ui::widgets::secondary_button("Cancel");
        cancel->resize(layout.width / 2 - 130, ih + 44, 120, 30);
        cancel->callback([](Fl_Widget*, void* self) { static_cast<PreviewDialog*>(self)->close(); },
                         this);
        send_button_ = ui::widgets::accent_button("Send", palette::ACCENT_BLUE);
        send_button_->resize(layout.width / 2 + 10, ih + 44, 120, 30);
        send_button_->callback(
            [](Fl_Widget*, void* self) { static_cast<PreviewDialog*>(self)->send(); }, this);
        end();
        // The window manager's close button runs this callback, whose FLTK default merely hides
        // the window; going through close() also deletes the dialog.
        callback([](Fl_Widget* self, void*) { static_cast<PreviewDialog*>(self)->close(); });
        set_modal();
    }

    void open() {
        show();
        send_button_->take_focus();
    }

    // Either Enter key sends once it reaches the window, and returning 1 marks the event as used.
    // Other events keep their usual handling.
    int handle(int event) override {
        if (event == FL_KEYBOARD &&
            (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
            send();
            return 1;
        }
        return Fl_Double_Window::handle(event);
    }

  private:
    void send() {
        if (closed_) {
            return;
        }
        post_ui_message(UiMessage::SendImage{png_});
        close();
    }

    // Reached from Cancel, from the window's callback and from send(). The flag makes a second
    // call harmless, and deletion is left to FLTK's event loop because the caller is still running
    // inside this dialog's own callback.
    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        hide();
        Fl::delete_widget(this);
    }

    Png png_;
    std::unique_ptr<Fl_RGB_Image> picture_;
    std::string info_;
    Fl_Button* send_button_ = nullptr;
    bool closed_ = false;
};

// A failed conversion is passed on as a failed fit, so both kinds of error end in the same log
// line and no dialog opens.
void prepare_and_preview(const platform::Result<ui::RgbaImage>& rgb) {
    auto fitted = rgb ? fit_for_sending(*rgb) : platform::Result<FittedImage>(rgb.error());
    if (!fitted) {
        log().warn("Clipboard image could not be encoded: {}", fitted.error().message);
        return;
    }
    show_image_preview(std::move(fitted->png));
}

}  // namespace

// Copies one to four channels into opaque four-byte pixels. With one or two channels the first
// byte is repeated as grey and the second is ignored; a fourth channel is dropped.
platform::Result<ui::RgbaImage> to_rgb(std::span<const std::uint8_t> data, int width, int height,
                                       int channels, int line_bytes) {
    if (width <= 0 || height <= 0 || channels < 1 || channels > 4) {
        return platform::fail(fmt::format("unsupported clipboard image: {}x{} with {} channels",
                                          width, height, channels));
    }
    const std::size_t row = std::size_t(width) * std::size_t(channels);
    // A line size of zero or less means rows without padding.
    const std::size_t stride = line_bytes > 0 ? std::size_t(line_bytes) : row;
    // The last row need not carry its padding: 3x2 pixels of 3 channels with 12-byte lines need 12
    // + 9 = 21 bytes, not 24.
    if (stride < row || data.size() < stride * std::size_t(height - 1) + row) {
        return platform::fail("bad clipboard image buffer");
    }
    ui::RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = data.data() + stride * std::size_t(y);
        std::uint8_t* px = out.pixels.data() + std::size_t(y) * width * 4;
        for (int x = 0; x < width; ++x, in += channels, px += 4) {
            const bool colour = channels >= 3;
            px[0] = in[0];
            px[1] = colour ? in[1] : in[0];
            px[2] = colour ? in[2] : in[0];
            px[3] = 255;
        }
    }
    return out;
}

platform::Result<ui::RgbaImage> to_rgb(const Fl_RGB_Image& image) {
    const char* const* data = image.data();
    if (image.count() < 1 || !data || !data[0]) {
        return platform::fail("clipboard image without pixels");
    }
    const int channels = image.d();
    const int stride = image.ld() > 0 ? image.ld() : image.w() * channels;
    // A height of zero gives size 0 instead of letting height - 1 go negative and wrap; the
    // overload called below then refuses the dimensions.
    const std::size_t size =
        image.h() > 0 ? std::size_t(stride) * (image.h() - 1) + std::size_t(image.w()) * channels
                      : 0;
    return to_rgb({reinterpret_cast<const std::uint8_t*>(data[0]), size}, image.w(), image.h(),
                  channels, image.ld());
}

platform::Result<Png> encode_rgb_png(const ui::RgbaImage& picture) {
    // write_png reads width * 4 bytes for each row without checking, so the buffer's length is
    // verified here.
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.pixels.size() < std::size_t(picture.width) * picture.height * 4) {
        return platform::fail("bad clipboard image buffer");
    }
    Png out;
    WriteState state{&out, {}};
    if (!write_png(picture, state)) {
        return platform::fail(state.message);
    }
    return out;
}

// Tries each bound in turn and returns the first PNG within MAX_IMAGE_BYTES. Each attempt scales
// the original picture, so blur does not build up: 4000x1000 is tried as 1280x320, 640x160 and
// 320x80. An encoder error ends the search at once, as opposed to a result that is merely too big.
platform::Result<FittedImage> fit_for_sending(const ui::RgbaImage& picture,
                                              const PngEncoder& encode) {
    std::size_t last_size = 0;
    for (int bound = FIRST_BOUND; bound >= LAST_BOUND; bound /= 2) {
        const int longer = std::max(picture.width, picture.height);
        int w = picture.width, h = picture.height;
        if (longer > bound) {
            // The product is formed in 64 bits to avoid overflow, and the lower limit keeps thin
            // pictures alive: 5000x1 at bound 1280 would otherwise get height 0.
            w = std::max(int(std::int64_t(picture.width) * bound / longer), 1);
            h = std::max(int(std::int64_t(picture.height) * bound / longer), 1);
        }
        auto png = w == picture.width && h == picture.height
                       ? encode(picture)
                       : encode(ui::scale_bilinear(picture, w, h));
        if (!png) {
            return png.error();
        }
        if (png->size() <= MAX_IMAGE_BYTES) {
            return FittedImage{std::move(png).value(), w, h};
        }
        last_size = png->size();
    }
    return platform::fail(
        fmt::format("image is too large to send ({} KB after downscaling)", last_size / 1024));
}

// Sizes the dialog around a preview that is shrunk to fit but not enlarged, then raised to a
// minimum box. A 20x10 picture gets an 80x60 box in a 280x156 dialog, with the box at x = 140 - 40
// = 100. The info text still states the picture's own size, and at least 1 KB.
PreviewLayout preview_layout(int width, int height, std::size_t png_bytes) {
    const int w = std::max(width, 1), h = std::max(height, 1);
    const Ratio scale = smallest({{PREVIEW_MAX_W, w}, {PREVIEW_MAX_H, h}, {1, 1}});
    PreviewLayout layout;
    layout.preview_w = std::max(scale.of(w), 80);
    layout.preview_h = std::max(scale.of(h), 60);
    layout.width = std::max(layout.preview_w + 40, 280);
    layout.height = layout.preview_h + 96;
    layout.preview_x = layout.width / 2 - layout.preview_w / 2;
    layout.info = fmt::format("{}×{} — {} KB", w, h, std::max<std::size_t>(png_bytes / 1024, 1));
    return layout;
}

// Returns null if the PNG does not decode. Otherwise the dialog owns itself, so the caller must
// not delete the returned window.
Fl_Window* show_image_preview(Png png) {
    auto decoded = ui::decode_png(png);
    if (!decoded) {
        return nullptr;
    }
    const auto layout = preview_layout(decoded->width, decoded->height, png.size());
    // Proportions kept inside the preview box, which the minimum size may widen.
    const double scale = std::min(double(layout.preview_w) / decoded->width,
                                  double(layout.preview_h) / decoded->height);
    // Rounding down could reach 0 for a very thin picture, hence the lower limit of 1. A 20x10
    // picture in its 80x60 box has scale 4 and is drawn at 80x40.
    const int pw = std::clamp(int(decoded->width * scale), 1, layout.preview_w);
    const int ph = std::clamp(int(decoded->height * scale), 1, layout.preview_h);
    auto picture = ui::to_fl_image(ui::scale_bilinear(*decoded, pw, ph));
    auto* dialog = new PreviewDialog(layout, std::move(png), std::move(picture));
    dialog->open();
    return dialog;
}

void handle_pasted_image(const Fl_RGB_Image& image) {
    prepare_and_preview(to_rgb(image));
}

std::string too_large_to_open(ui::PngSize size) {
    return fmt::format("The pasted image is too large: {}×{} pixels (at most {} megapixels)",
                       size.width, size.height, OWN_PICTURE_LIMITS.max_pixels / 1'000'000);
}

void handle_pasted_png(std::span<const std::uint8_t> png, const TellUser& tell_user) {
    // The size is read ahead of decoding, so an oversized picture is refused before its pixels
    // take up memory, and the user is told. When no size can be read, the bytes go on to the
    // decoder, whose error is only logged.
    if (const auto size = ui::read_png_size(png); size && !OWN_PICTURE_LIMITS.admit(*size)) {
        const std::string text = too_large_to_open(*size);
        log().warn("Clipboard image could not be encoded: {}", text);
        if (tell_user) {
            tell_user(text);
        }
        return;
    }
    // Sent as it is: the encoder writes the colour channels alone, so alpha is dropped there,
    // and a picture this large is not copied once more.
    prepare_and_preview(ui::decode_png(png, OWN_PICTURE_LIMITS));
}

// Returns true when the paste has been dealt with, even if reading or decoding failed, and false
// when the clipboard has no owner, belongs to this program or yields no PNG, so that the caller
// can try something else.
bool paste_clipboard_png(const TellUser& tell_user) {
    // Makes sure fl_display is set before the Xlib calls use it.
    fl_open_display();
    const Window owner = XGetSelectionOwner(fl_display, XInternAtom(fl_display, "CLIPBOARD", 0));
    // Asking ourselves would wait on this very loop; our own copies are text anyway.
    if (owner == 0 || owner == fl_message_window || fl_find(owner) != nullptr) {
        return false;
    }
    auto read = platform::read_clipboard("image/png", {.display = XDisplayString(fl_display)});
    if (!read) {
        log().warn("Clipboard image could not be read: {}", read.error().message);
        return true;
    }
    if (!*read) {
        return false;
    }
    handle_pasted_png(**read, tell_user);
    return true;
}

}  // namespace desktop::chat
