/*
 * Builds the splash and the update offer, each returned already shown and owned by the caller. The
 * callbacks do not touch the application's state: they post UI messages, and a close request also
 * hides the window. Hiding does not delete it, so the object lives on until its owner lets go.
 */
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
#include "windows/dialog_frame.hpp"

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

// The splash keeps the toolkit's reaction to a window manager's close request, but Escape,
// which would end the client before the version answer as the only window, does nothing.
void on_splash(Fl_Widget* widget, void*) {
    if (Fl::event() == FL_CLOSE) {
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

// Closing the window counts as skipping the update. Escape runs the same callback with a different
// current event, so it neither skips nor hides.
void on_update_dialog_close(Fl_Widget* widget, void*) {
    if (Fl::event() == FL_CLOSE) {
        post_ui_message(UiMessage::SkipUpdate{});
        static_cast<Fl_Window*>(widget)->hide();
    }
}

std::unique_ptr<Fl_Window> show_splash() {
    auto window = centred_window<Fl_Double_Window>(400, 200);
    frame_window(*window, PRODUCT_NAME);
    // Set before show(), so that the window appears without the window manager's frame from the
    // start.
    window->border(0);
    Flex* column = dialog_column(400, 200, 10);
    row_label(*column, PRODUCT_NAME, 24, palette::TEXT, 35, FL_ALIGN_CENTER);
    row_label(*column, i18n::tr("splash-checking"), 12, palette::DIM_TEXT, 20, FL_ALIGN_CENTER);
    new Fl_Box(0, 0, 0, 0);
    column->end();
    // Until it is ended the window stays the current group, and widgets made later would become
    // its children.
    window->end();
    window->callback(on_splash);
    ui::set_window_icon(*window);
    window->show();
    return window;
}

std::unique_ptr<Fl_Window> show_update_available(const std::string& version, Fl_Window* replaced) {
    // The earlier window is only hidden here; deleting it is left to its owner.
    if (replaced) {
        replaced->hide();
    }
    auto window = centred_window<UpdateAvailableWindow>(400, 200);
    frame_window(*window, i18n::tr("update-available-title"));
    window->version = version;

    Flex* column = dialog_column(400, 200, 10);
    row_label(*column, i18n::tr("update-available-heading"), 18, palette::TEXT, 30,
              FL_ALIGN_CENTER);
    row_label(*column,
              ui::label_text(
                  i18n::tr("update-version-info",
                           {{"current", std::string(built_in_version())}, {"latest", version}})),
              13, palette::DIM_TEXT, 40, FL_ALIGN_INSIDE);
    // Both buttons are made in the open column first; button_row() then moves them into its row in
    // the order listed.
    Fl_Button* skip = ui::widgets::secondary_button(i18n::tr("update-skip"));
    Fl_Button* now = ui::widgets::accent_button(i18n::tr("update-now"), palette::ACCENT_BLUE);
    button_row(*column, {{skip, 120}, {now, 120}});
    column->end();
    window->end();

    skip->callback([](Fl_Widget*, void*) { post_ui_message(UiMessage::SkipUpdate{}); });
    // The window is the callback data because its copy of the version is still there at the click,
    // while the caller's string may be gone by then.
    now->callback(
        [](Fl_Widget*, void* data) {
            post_ui_message(
                UiMessage::DownloadUpdate{static_cast<UpdateAvailableWindow*>(data)->version});
        },
        window.get());
    window->callback(on_update_dialog_close);
    ui::set_window_icon(*window);
    window->show();
    // The owner deletes the window as an Fl_Window; the virtual destructor makes sure that the
    // version string is freed too.
    return window;
}

}  // namespace desktop
