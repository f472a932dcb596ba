#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Menu_Window.H>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/loop.hpp"
#include "desktop/main_window.hpp"
#include "i18n/i18n.hpp"
#include "ui/testing/find.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"

// Last: it brings in Xlib, whose macros clash with the protocol headers.
#include "chat_support.hpp"

namespace desktop {
namespace {

using namespace ui::testing;


bool menu_shown() {
    for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
        if (dynamic_cast<Fl_Menu_Window*>(w) && w->visible()) {
            return true;
        }
    }
    return false;
}

bool chooser_shown() {
    return !find_by_type("Fl_File_Input").empty();
}

// What the chat shows when the user cancels the dialog.
struct AtClose {
    const App* app;
    const std::atomic<int>* sent;
    std::string last_row;
    int sent_by_then = 0;
};

// Cancels the dialog once Bob has sent twice what the channel holds, which a UI stalled by the
// dialog could not have taken.
void close_when_enough_sent(void* data) {
    auto& seen = *static_cast<AtClose*>(data);
    if (seen.sent->load() < 2 * int(client::NET_EVENT_CAPACITY)) {
        Fl::repeat_timeout(0.1, close_when_enough_sent, data);
        return;
    }
    seen.sent_by_then = seen.sent->load();
    seen.last_row = seen.app->chat->view->rows().back().info->text;
    chat::chat_testing::send_keys({"Escape"});
}

// The session screen of an App whose network worker is this test: chat messages keep arriving
// while the user has the save dialog of a received picture open.
class SaveDialogTest : public ::testing::Test {
  protected:
    SaveDialogTest() : channels_(client::make_worker_channels()), app_(channels_) {}
    void SetUp() override {
        home_ = std::filesystem::temp_directory_path() /
                ("chat-save-dialog-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home_);
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        i18n::init("en");
        set_ui_message_wake({});
        take_ui_messages();
        // As at start-up: with the lock taken, the workers' wakes reach a waiting loop.
        static const bool threads_on = Fl::lock() == 0;
        ASSERT_TRUE(threads_on);
        build_main_ui(app_, 2, {{1, "bob"}, {2, "alice"}}, "Test server", "hello");
        handle_net_event(app_, client::NetEvent::Connected{});
        pump_until_idle();
        Fl::add_check(run_pass_check, this);
    }
    void TearDown() override {
        Fl::remove_check(run_pass_check, this);
        screenshot_if_failed();
        app_.chat.reset();
        app_.tray.reset();
        app_.sidebar.reset();
        app_.main_window.reset();
        pump_until_idle();
        take_ui_messages();
        std::filesystem::remove_all(home_);
    }

    // As the program's loop does: a pass in every toolkit wait, also inside modal loops.
    static void run_pass_check(void* data) {
        auto& self = *static_cast<SaveDialogTest*>(data);
        if (!self.in_pass_) {
            self.in_pass_ = true;
            clear_pending_wake();
            if (run_pass(self.app_).more_pending) {
                wake_ui();
            }
            self.in_pass_ = false;
        }
        // The voice commands the handlers send have no reader here.
        while (self.channels_.voice_rx.try_recv()) {
        }
    }

    std::filesystem::path home_;
    client::WorkerChannels channels_;
    App app_;
    bool in_pass_ = false;
};

TEST_F(SaveDialogTest, WorkerEventsKeepBeingHandledWhileTheDialogIsOpen) {
    handle_net_event(
        app_, client::NetEvent::ChatImage{"bob", chat::chat_testing::gradient_png(320, 180)});
    pump_until_idle();
    ASSERT_TRUE(app_.chat);
    const Fl_Widget& row = *app_.chat->view->rows().back().widget;
    int dx = 0, dy = 0;
    const Fl_Window* top = row.top_window_offset(dx, dy);
    const Point on_row{top->x() + dx + 100, top->y() + dy + 10};

    // Bob chats on, one message every 10 ms, as long as the dialog is open; a stalled UI fills
    // the 256-entry channel in 2.6 s.
    std::atomic<int> full{0};
    std::atomic<int> sent{0};
    std::jthread bob([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            client::NetEvent event{
                client::NetEvent::ChatMessage{"bob", "tick " + std::to_string(sent.load())}};
            if (channels_.net_event_tx.try_send(std::move(event)) == platform::SendStatus::Full) {
                ++full;
            } else {
                ++sent;
                wake_ui();  // as a worker does after each event for the UI thread
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    AtClose at_close{&app_, &sent, {}, 0};
    const chat::chat_testing::WhenReady chooser(chooser_shown, [&] {
        Fl::add_timeout(0.1, close_when_enough_sent, &at_close);
    });
    const chat::chat_testing::WhenReady menu(menu_shown, [] {
        chat::chat_testing::send_keys({"Down", "Down", "Return"});
    });
    for (int attempt = 0; attempt < 3 && !menu.done(); ++attempt) {
        move_to(Point{on_row.x - 3, on_row.y});
        right_click(on_row);
    }
    bob.request_stop();
    bob.join();
    ASSERT_TRUE(menu.done());
    ASSERT_TRUE(chooser.done());
    EXPECT_EQ(full.load(), 0);
    // Every message sent until a pass before the dialog closed is in the chat.
    ASSERT_EQ(at_close.last_row.rfind("tick ", 0), 0u) << at_close.last_row;
    EXPECT_GE(std::stoi(at_close.last_row.substr(5)),
              at_close.sent_by_then - int(client::NET_EVENT_CAPACITY) - 1);
}

}  // namespace
}  // namespace desktop
