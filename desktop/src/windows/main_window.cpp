/*
 * Manages the main window and the messages shown in it. The window holds a wizard with two pages,
 * the connect form first and the session group second. App owns the windows but only borrows the
 * widgets inside them, so its pointers must be renewed whenever the connect form is rebuilt.
 * Errors go to both pages and are cleared by a timed message that carries the error's number.
 */
#include "desktop/main_window.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include "desktop/connect_view.hpp"
#include "desktop/session_screen.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/text.hpp"
#include "ui/widgets/flex.hpp"
#include "ui/widgets/palette.hpp"
#include "ui/window_icon.hpp"

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;

constexpr double ERROR_SECONDS = 5.0;

void on_main_window(Fl_Widget*, void*) {
    // Escape also triggers the callback; only the close request counts.
    if (Fl::event() == FL_CLOSE) {
        post_ui_message(UiMessage::MainWindowClosed{});
    }
}

// App keeps direct pointers to two of the form's lines. They have to change together with the
// view, or they would point into a deleted form.
void store_connect_view(App& app, ConnectView view) {
    app.error_banner = view.error_line;
    app.device_warning = view.device_warning_line;
    app.connect_view = view;
}

// The line takes room above the chat only while it has something to say.
void show_session_error_line(Fl_Box& line, bool shown) {
    if (shown) {
        line.show();
    } else {
        line.hide();
    }
    // Showing or hiding a child does not move its neighbours, so the column is laid out again.
    // Under another kind of parent only the visibility changes.
    if (auto* column = dynamic_cast<ui::widgets::Flex*>(line.parent())) {
        column->layout();
        column->redraw();
    }
}

// Leaves the pointer null, so a second call does nothing.
void release_window(std::unique_ptr<Fl_Window>& window) {
    if (window) {
        window->hide();
        window.reset();
    }
}

}  // namespace

// A 400x200 window in a 1920x1080 area lands at 760,440. A window larger than the area gets
// negative coordinates.
Position centred(int area_width, int area_height, int width, int height) {
    return {(area_width - width) / 2, (area_height - height) / 2};
}

Position main_window_position(const client::config::WindowSettings& window, int screen_width,
                              int screen_height) {
    // A saved position counts only when both coordinates are there; otherwise the window is
    // centred.
    if (window.x && window.y) {
        return {*window.x, *window.y};
    }
    return centred(screen_width, screen_height, window.width, window.height);
}

void ensure_main_window(App& app) {
    if (app.main_window) {
        return;
    }
    const client::config::WindowSettings& saved = app.settings.window;
    const Position at = main_window_position(saved, Fl::w(), Fl::h());
    auto window =
        std::make_unique<Fl_Double_Window>(at.x, at.y, saved.width, saved.height, PRODUCT_NAME);
    window->color(palette::WINDOW_BG);
    window->size_range(500, 400);
    auto* wizard = new Fl_Wizard(0, 0, saved.width, saved.height);
    wizard->box(FL_NO_BOX);
    // Must run while the wizard is the open group: the form becomes its first page and takes its
    // size from it.
    store_connect_view(app, build_connect_view(app.settings));
    auto* session = new Fl_Group(0, 0, saved.width, saved.height);
    session->end();
    wizard->end();
    window->end();
    window->resizable(wizard);
    window->callback(on_main_window);
    ui::set_window_icon(*window);
    wizard->value(app.connect_view->root);

    app.content_group = wizard;
    app.session_group = session;
    app.main_window = std::move(window);
    app.main_window->show();
}

void show_connect_screen(App& app) {
    ensure_main_window(app);
    update_device_warning(app);
    if (app.content_group && app.connect_view) {
        app.content_group->value(app.connect_view->root);
    }
    app.main_window->show();
    app.main_window->redraw();
}

void rebuild_connect_view(App& app) {
    if (!app.content_group) {
        return;
    }
    Fl_Wizard& wizard = *app.content_group;
    Fl_Group* old_root = app.connect_view ? app.connect_view->root : nullptr;
    // Looked up while the old page is still in the wizard; the new page is appended at the end and
    // then moved to this index.
    const int index = old_root ? wizard.find(old_root) : 0;

    Fl_Group::current(nullptr);
    wizard.begin();
    ConnectView view = build_connect_view(app.settings);
    wizard.end();
    // Keep the connect page first, where the old one stood.
    wizard.insert(*view.root, index);
    if (old_root) {
        old_root->hide();
        wizard.remove(old_root);
        // Deletion waits until control is back in the event loop, so a callback still running in a
        // widget of the old form can finish. The page is taken out of the wizard first, so that
        // the wizard no longer refers to it.
        Fl::delete_widget(old_root);
    }
    store_connect_view(app, view);
    update_device_warning(app);
    if (!app.connected) {
        wizard.value(view.root);
    } else {
        // A new group starts out visible and would otherwise show together with the session page.
        view.root->hide();
    }
    if (app.main_window) {
        app.main_window->redraw();
    }
}

void close_update_dialogs(App& app) {
    release_window(app.splash_window);
    release_window(app.update_window);
    show_connect_screen(app);
}

// Writes the text to the lines of both pages, so it is seen whichever page is showing. An empty
// text hides the session's line.
void show_error_banner(App& app, std::string_view text) {
    const std::string shown = ui::label_text(text);
    if (app.error_banner) {
        app.error_banner->copy_label(shown.c_str());
        app.error_banner->labelcolor(palette::DANGER_RED);
        app.error_banner->redraw_label();
    }
    if (app.session_error_line) {
        app.session_error_line->copy_label(shown.c_str());
        show_session_error_line(*app.session_error_line, !shown.empty());
    }
    // The number ties the timer to this error. If error 1 appears at 0 s and error 2 at 3 s, the
    // timer at 5 s carries 1, no longer matches and clears nothing; error 2 stays until 8 s.
    const std::uint64_t number = ++app.error_banner_shown;
    app.one_shot_timer(ERROR_SECONDS, [number] { post_ui_message(UiMessage::ClearError{number}); });
}

void clear_error_banner(App& app, std::uint64_t shown) {
    if (shown == app.error_banner_shown) {
        clear_error_banner(app);
    }
}

void clear_error_banner(App& app) {
    if (app.error_banner) {
        app.error_banner->copy_label("");
        app.error_banner->redraw_label();
    }
    if (app.session_error_line) {
        app.session_error_line->copy_label("");
        show_session_error_line(*app.session_error_line, false);
    }
}

// An id that is not among the users gets a translated substitute name containing the id.
std::string display_name(const App& app, std::uint64_t id) {
    if (const auto found = app.users.find(id); found != app.users.end()) {
        return found->second.name;
    }
    return i18n::tr("fallback-username", {{"id", std::to_string(id)}});
}

// Without a chat the line is dropped, not kept for later.
void append_chat_line(App& app, std::string_view text) {
    if (app.chat) {
        app.chat->view->add_text_row(text);
    }
}

// hide() takes a window off FLTK's list of shown windows, so the loop moves on to the next. With
// none left, Fl::run() returns; the window objects stay with their owners.
void quit_app() {
    while (Fl_Window* window = Fl::first_window()) {
        window->hide();
    }
}

}  // namespace desktop
