#include "desktop/dialogs.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>

#include "desktop/main_window.hpp"
#include "desktop/ui_message.hpp"
#include "desktop/version.hpp"
#include "i18n/i18n.hpp"
#include "ui/text.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/flex.hpp"
#include "ui/widgets/palette.hpp"
#include "ui/window_icon.hpp"

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

std::unique_ptr<Fl_Window> centred_window(int width, int height, const std::string& title) {
    int area_x = 0;
    int area_y = 0;
    int area_w = 0;
    int area_h = 0;
    Fl::screen_work_area(area_x, area_y, area_w, area_h, 0);
    const Position at = centred(area_w, area_h, width, height);
    auto window = std::make_unique<Fl_Double_Window>(at.x, at.y, width, height);
    window->copy_label(title.c_str());
    window->color(palette::WINDOW_BG);
    window->size_range(width, height, width, height);
    return window;
}

Flex* dialog_column(int width, int height) {
    auto* column = new Flex(Flex::Direction::Column, 0, 0, width, height);
    column->margin(25, 20, 25, 20);
    column->gap(10);
    return column;
}

Fl_Box* row_label(Flex& column, const std::string& text, int size, Fl_Color colour, int height,
                  Fl_Align align) {
    auto* box = new Fl_Box(0, 0, 0, 0);
    box->copy_label(text.c_str());
    box->labelsize(size);
    box->labelcolor(colour);
    box->align(align);
    column.fixed(box, height);
    return box;
}

// The splash keeps the toolkit's reaction to a window manager's close request, but Escape,
// which would end the client before the version answer as the only window, does nothing.
void on_splash(Fl_Widget* widget, void*) {
    if (Fl::event() == FL_CLOSE) {
        static_cast<Fl_Window*>(widget)->hide();
    }
}

void on_update_close(Fl_Widget* widget, void*) {
    if (Fl::event() == FL_CLOSE) {
        post_ui_message(UiMessage::SkipUpdate{});
        static_cast<Fl_Window*>(widget)->hide();
    }
}

// The window owns the announced version the Update button posts.
class UpdateAvailableWindow : public Fl_Double_Window {
  public:
    using Fl_Double_Window::Fl_Double_Window;
    std::string version;
};

}  // namespace

std::unique_ptr<Fl_Window> show_splash() {
    auto window = centred_window(400, 200, PRODUCT_NAME);
    window->border(0);
    Flex* column = dialog_column(400, 200);
    row_label(*column, PRODUCT_NAME, 24, palette::TEXT, 35, FL_ALIGN_CENTER);
    row_label(*column, i18n::tr("splash-checking"), 12, palette::DIM_TEXT, 20, FL_ALIGN_CENTER);
    new Fl_Box(0, 0, 0, 0);
    column->end();
    window->end();
    window->callback(on_splash);
    ui::set_window_icon(*window);
    window->show();
    return window;
}

std::unique_ptr<Fl_Window> show_update_available(const std::string& version, Fl_Window* replaced) {
    if (replaced) {
        replaced->hide();
    }
    int area_x = 0;
    int area_y = 0;
    int area_w = 0;
    int area_h = 0;
    Fl::screen_work_area(area_x, area_y, area_w, area_h, 0);
    const Position at = centred(area_w, area_h, 400, 200);
    auto window = std::make_unique<UpdateAvailableWindow>(at.x, at.y, 400, 200);
    window->copy_label(i18n::tr("update-available-title").c_str());
    window->color(palette::WINDOW_BG);
    window->size_range(400, 200, 400, 200);
    window->version = version;

    Flex* column = dialog_column(400, 200);
    row_label(*column, i18n::tr("update-available-heading"), 18, palette::TEXT, 30,
              FL_ALIGN_CENTER);
    row_label(
        *column,
        ui::label_text(i18n::tr("update-version-info",
                                {{"current", std::string(BUILT_IN_VERSION)}, {"latest", version}})),
        13, palette::DIM_TEXT, 40, FL_ALIGN_INSIDE);
    new Fl_Box(0, 0, 0, 0);
    auto* buttons = new Flex(Flex::Direction::Row);
    column->fixed(buttons, 40);
    buttons->gap(15);
    new Fl_Box(0, 0, 0, 0);
    Fl_Button* skip = ui::widgets::secondary_button(i18n::tr("update-skip"));
    buttons->fixed(skip, 120);
    Fl_Button* now = ui::widgets::accent_button(i18n::tr("update-now"), palette::ACCENT_BLUE);
    buttons->fixed(now, 120);
    new Fl_Box(0, 0, 0, 0);
    buttons->end();
    column->end();
    window->end();

    skip->callback([](Fl_Widget*, void*) { post_ui_message(UiMessage::SkipUpdate{}); });
    now->callback(
        [](Fl_Widget*, void* data) {
            post_ui_message(
                UiMessage::DownloadUpdate{static_cast<UpdateAvailableWindow*>(data)->version});
        },
        window.get());
    window->callback(on_update_close);
    ui::set_window_icon(*window);
    window->show();
    return window;
}

}  // namespace desktop
