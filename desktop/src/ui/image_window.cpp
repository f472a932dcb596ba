/*
 * Opens a window that shows a PNG and keeps it fitted as the window changes size. The opener
 * decodes the bytes, sizes the window from the picture and the screen's work area, and hands the
 * pixels to the window. The window keeps the full-size original and scales a fresh copy from it
 * each time, so repeated resizing does not add up losses.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>
#include <fmt/format.h>

#include "desktop/ui/chat_view.hpp"
#include "ui/png.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::chat {

namespace {

namespace palette = ui::widgets::palette;

class ImageWindow : public Fl_Double_Window {
  public:
    ImageWindow(PixelSize size, const std::string& title, std::optional<ui::RgbaImage> picture)
        : Fl_Double_Window(size.width, size.height), picture_(std::move(picture)) {
        copy_label(title.c_str());
        color(palette::WINDOW_BG);
        box_ = new Fl_Box(0, 0, size.width, size.height);
        end();
        resizable(box_);
        // Deletion goes through Fl::delete_widget, which waits until the event loop is done with
        // the widget, because this callback runs on the window itself.
        callback([](Fl_Widget* self, void*) {
            self->hide();
            Fl::delete_widget(self);
        });
        rescale();
    }

    void resize(int x, int y, int w, int h) override {
        // Compared before the base call overwrites the old size; a mere move then skips the costly
        // scaling.
        const bool resized = w != this->w() || h != this->h();
        Fl_Double_Window::resize(x, y, w, h);
        if (resized) {
            rescale();
        }
    }

  private:
    void rescale() {
        if (!picture_) {
            return;
        }
        // The smaller ratio fits both sides: 800 × 600 in a 400 × 400 box gives 0.5, hence 400 ×
        // 300.
        const double scale =
            std::min(double(box_->w()) / picture_->width, double(box_->h()) / picture_->height);
        const int w = std::max(int(picture_->width * scale), 1);
        const int h = std::max(int(picture_->height * scale), 1);
        // This frees the image the box still points to, so the box must get the new one before
        // anything draws.
        shown_ = ui::to_fl_image(ui::scale_bilinear(*picture_, w, h));
        box_->image(shown_.get());
        redraw();
    }

    std::optional<ui::RgbaImage> picture_;
    std::unique_ptr<Fl_RGB_Image> shown_;
    Fl_Box* box_ = nullptr;
};

}  // namespace

Fl_Window* open_image_window(std::string_view sender, std::span<const std::uint8_t> png) {
    std::optional<ui::RgbaImage> picture;
    PixelSize original{1, 1};
    if (auto decoded = ui::decode_png(png)) {
        // Without a decoded picture the size stays 1 × 1, and the window opens empty at the
        // minimum of 120 × 90.
        original = {decoded->width, decoded->height};
        picture = std::move(decoded).value();
    }
    int x = 0, y = 0, w = 0, h = 0;
    Fl::screen_work_area(x, y, w, h, 0);
    const PixelSize size = image_window_size(original, {w, h});
    auto* window = new ImageWindow(size, fmt::format("{} — image", sender), std::move(picture));
    window->show();
    return window;
}

}  // namespace desktop::chat
