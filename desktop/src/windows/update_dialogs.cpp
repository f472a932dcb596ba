/*
 * Builds the two windows that can end an update download, one for a failure and one for an archive
 * ready to install. Each hides the window it replaces, lays out rows in a column, is shown through
 * finish() and is then handed to the caller, who owns it. The buttons only post SkipUpdate or
 * InstallUpdate; they neither close the window nor touch the archive.
 */
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>

#include "desktop/dialogs.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/text.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/flex.hpp"
#include "ui/widgets/palette.hpp"
#include "ui/window_icon.hpp"
#include "windows/dialog_frame.hpp"
#include "windows/path_line.hpp"

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

// The window owns the archive path the install button posts.
class UpdateReadyWindow : public Fl_Double_Window {
  public:
    using Fl_Double_Window::Fl_Double_Window;
    // A copy, because the install button reads it at click time, when the string the caller passed
    // in may be gone.
    std::string zip_path;
};

// The column is closed before the window: end() makes the parent the current group, so the inner
// group has to go first.
void finish(Fl_Window& window, Flex& column) {
    column.end();
    window.end();
    window.callback(on_update_dialog_close);
    ui::set_window_icon(window);
    window.show();
}

}  // namespace

std::unique_ptr<Fl_Window> show_update_failed(const std::string& error, Fl_Window* replaced) {
    // Only hidden, not deleted, since it still belongs to its holder; null means there is nothing
    // to replace.
    if (replaced) {
        replaced->hide();
    }
    auto window = centred_window<Fl_Double_Window>(450, 200);
    frame_window(*window, i18n::tr("update-failed-title"));
    Flex* column = dialog_column(450, 200, 10);
    row_label(*column, i18n::tr("update-failed-heading"), 16, palette::DANGER_RED, 28,
              FL_ALIGN_CENTER);
    // One line however long: the inside alignment without wrapping clips it to its row.
    row_label(*column, ui::label_text(error), 11, palette::DIM_TEXT, 30, FL_ALIGN_INSIDE);
    Fl_Button* next = ui::widgets::accent_button(i18n::tr("update-continue"), palette::ACCENT_BLUE);
    button_row(*column, {{next, 140}});
    finish(*window, *column);
    next->callback([](Fl_Widget*, void*) { post_ui_message(UiMessage::SkipUpdate{}); });
    return window;
}

std::unique_ptr<Fl_Window> show_update_ready(const std::string& zip_path, Fl_Window* replaced) {
    if (replaced) {
        replaced->hide();
    }
    auto window = centred_window<UpdateReadyWindow>(450, 250);
    frame_window(*window, i18n::tr("update-ready-title"));
    window->zip_path = zip_path;
    Flex* column = dialog_column(450, 250, 10);
    row_label(*column, i18n::tr("update-downloaded-heading"), 18, palette::SPEAKING_GREEN, 30,
              FL_ALIGN_CENTER);
    row_label(*column, i18n::tr("update-ready-info"), 12, palette::DIM_TEXT, 20, FL_ALIGN_INSIDE);
    // This row may draw the path shortened, but the install button posts the window's zip_path, so
    // the shortened form never gets into the message.
    auto* path = new PathLine(zip_path);
    path->labelsize(10);
    path->labelcolor(palette::HINT_GREY);
    column->fixed(path, 16);
    Fl_Button* later = ui::widgets::secondary_button(i18n::tr("update-not-now"));
    // A single '&' would mark a shortcut letter: the label shows every one as typed.
    Fl_Button* install = ui::widgets::accent_button(
        ui::button_text(i18n::tr("update-install-restart")), palette::SPEAKING_GREEN);
    button_row(*column, {{later, 120}, {install, 160}});
    finish(*window, *column);
    later->callback([](Fl_Widget*, void*) { post_ui_message(UiMessage::SkipUpdate{}); });
    // The callback casts its data from void*, so the pointer given has to be exactly an
    // UpdateReadyWindow. The button is a child of that window, so the pointer stays valid for as
    // long as the button can be clicked.
    install->callback(
        [](Fl_Widget*, void* data) {
            post_ui_message(
                UiMessage::InstallUpdate{static_cast<UpdateReadyWindow*>(data)->zip_path});
        },
        window.get());
    // Handed out as a plain Fl_Window; the virtual destructor still frees the stored path.
    return window;
}

}  // namespace desktop
