// The share dialog on a fake monitor list, driven by XTest clicks and keys.

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop/share_dialog.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "posted_messages.hpp"
#include "ui/testing/close_request.hpp"
#include "ui/testing/find.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "ui/widgets/palette.hpp"
#include "video/capture/fake_screen.hpp"

namespace desktop {
namespace {

using testing::posted;

using ui::testing::pump_until;
using ui::testing::pump_until_idle;
using video::capture::FakeScreen;
using video::capture::Monitor;

// Walks FLTK's list of shown windows, so a hidden dialog is no longer found and null means "not on
// screen". A window without a label is passed over, because comparing a std::string with a null
// pointer is undefined.
Fl_Window* shown_window(const std::string& title) {
    for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window)) {
        if (window->label() != nullptr && title == window->label()) {
            return window;
        }
    }
    return nullptr;
}

// FLTK counts the terminating empty item in size(), hence the minus one: five presets give a size
// of 6 and five texts. A menu with no items gives an empty list.
std::vector<std::string> items(const Fl_Choice& choice) {
    std::vector<std::string> texts;
    for (int i = 0; i < choice.size() - 1; ++i) {
        // FLTK splits an added item's text at each plain slash and makes submenus of the parts. A
        // monitor name that was not escaped would show up here as a submenu flag.
        EXPECT_EQ(choice.menu()[i].flags & (FL_SUBMENU | FL_SUBMENU_POINTER), 0) << i;
        texts.emplace_back(choice.menu()[i].label());
    }
    return texts;
}

class ShareDialogTest : public ::testing::Test {
  protected:
    // Language, wake callback and message queue belong to the process and outlive a test, so each
    // is put in a known state first. Messages left in the queue would otherwise be counted by the
    // next posted() call.
    void SetUp() override {
        i18n::init("en");
        set_ui_message_wake({});
        take_ui_messages();
        parent_ = std::make_unique<Fl_Double_Window>(100, 80, 800, 600, "Main bench");
        // Closes the group the window's constructor opened, so widgets made later do not become
        // children of this window.
        parent_->end();
        parent_->show();
        pump_until([&] { return parent_->visible() != 0; });
    }
    void TearDown() override {
        ui::testing::screenshot_if_failed();
        // The title is looked up in the language the test left active, so this loop has to run
        // before English is restored below. Hiding a dialog takes it off FLTK's list, which is
        // what ends the loop.
        while (Fl_Window* dialog = shown_window(i18n::tr("share-screen"))) {
            dialog->hide();
        }
        parent_.reset();
        pump_until_idle();
        take_ui_messages();
        i18n::init("en");
    }

    // Opens the dialog on these monitors; null when none opened.
    Fl_Window* open(std::vector<Monitor> monitors) {
        // The fake screen is local to this call and is gone by the time the caller uses the
        // dialog, which stays open.
        FakeScreen screen(std::move(monitors));
        build_share_dialog(*parent_, screen.factory());
        // The title comes from the catalogue and not from a literal, so the search also works
        // after a test has switched language. The caller must set the language before it calls
        // open().
        Fl_Window* dialog = shown_window(i18n::tr("share-screen"));
        if (dialog) {
            pump_until([&] { return dialog->visible() != 0; });
        }
        return dialog;
    }

    // Looks exactly two levels down, at the children of the dialog's direct child groups, and
    // numbers the menus in child order: 0 is the monitor, 1 the quality. A menu nested deeper
    // would not be found.
    Fl_Choice& choice(Fl_Window& dialog, int which) {
        std::vector<Fl_Choice*> found;
        for (int i = 0; i < dialog.children(); ++i) {
            if (auto* group = dialog.child(i)->as_group()) {
                for (int j = 0; j < group->children(); ++j) {
                    if (auto* c = dynamic_cast<Fl_Choice*>(group->child(j))) {
                        found.push_back(c);
                    }
                }
            }
        }
        // A failed EXPECT lets the function go on, so at() does the bounds check below and throws
        // if a menu is missing.
        EXPECT_EQ(found.size(), 2U);
        return *found.at(static_cast<std::size_t>(which));
    }

    std::unique_ptr<Fl_Double_Window> parent_;
};

TEST_F(ShareDialogTest, ThePrimaryMonitorIsPreselectedAndStartSendsTheChoices) {
    // The second monitor is the primary one, so the expected preselection, index 1, cannot be
    // mistaken for a menu's plain first entry.
    Fl_Window* dialog = open({Monitor{1, "DP-1", 0, 0, 1920, 1080, false},
                              Monitor{2, "DP-2", 1920, 0, 2560, 1440, true}});
    ASSERT_NE(dialog, nullptr);
    // Centred on the parent, which sits at 100,80 and measures 800x600: x is 100 + 480 / 2 = 340
    // and y is 80 + 400 / 2 = 280.
    EXPECT_EQ(dialog->x(), 100 + (800 - 320) / 2);
    EXPECT_EQ(dialog->y(), 80 + (600 - 200) / 2);
    EXPECT_EQ(dialog->w(), SHARE_DIALOG_WIDTH);
    EXPECT_EQ(dialog->h(), SHARE_DIALOG_HEIGHT);
    EXPECT_EQ(dialog->color(), ui::widgets::palette::WINDOW_BG);

    Fl_Choice& monitor = choice(*dialog, 0);
    Fl_Choice& quality = choice(*dialog, 1);
    EXPECT_EQ(items(monitor),
              (std::vector<std::string>{"DP-1 — 1920x1080", "DP-2 — 2560x1440 (primary)"}));
    EXPECT_EQ(monitor.value(), 1);
    EXPECT_EQ(items(quality), (std::vector<std::string>{"720p 30fps", "720p 60fps", "1080p 30fps",
                                                        "1080p 60fps", "1440p 30fps"}));
    // Index 2 is "1080p 30fps", which has to agree with the Q1080p30 the start message carries
    // further down.
    EXPECT_EQ(quality.value(), 2);
    ASSERT_EQ(ui::testing::find_by_label("Monitor").size(), 1U);
    ASSERT_EQ(ui::testing::find_by_label("Quality").size(), 1U);
    Fl_Widget& start = ui::testing::widget_labelled("Start sharing");
    // The start button fits inside the window.
    EXPECT_LE(start.y() + start.h(), SHARE_DIALOG_HEIGHT);
    // Drawn once the server has the whole picture, which a busy machine delays.
    EXPECT_TRUE(pump_until([&] {
        return ui::testing::screen_colour(dialog->x() + start.x() + 4,
                                          dialog->y() + start.y() + 4) ==
               ui::widgets::palette::ACCENT_BLUE;
    }));
    ui::testing::save_png(ui::testing::read_window(*dialog), ui::testing::artifact_name());

    ui::testing::click(start);
    const auto started = posted<UiMessage::StartShare>();
    ASSERT_EQ(started.size(), 1U);
    const auto* message = &started[0];
    EXPECT_EQ(message->quality, video::Quality::Q1080p30);
    // The message carries the position in the list and not the monitor's first field: DP-2 was
    // given as 2 but sits at index 1.
    EXPECT_EQ(message->monitor, 1U);
    EXPECT_EQ(shown_window("Share screen"), nullptr) << "Start hides the dialog";
}

TEST_F(ShareDialogTest, AnotherChoiceIsSentAsPicked) {
    // Here the first monitor is primary, so the picks made below, 1 and 4, both differ from the
    // preselected 0 and 2.
    Fl_Window* dialog = open({Monitor{1, "DP-1", 0, 0, 1920, 1080, true},
                              Monitor{2, "DP-2", 1920, 0, 1280, 1024, false}});
    ASSERT_NE(dialog, nullptr);
    // Setting value() from code does not run an FLTK callback, so these picks reach the message
    // only if the menus are read when Start is pressed.
    choice(*dialog, 0).value(1);
    choice(*dialog, 1).value(4);
    ui::testing::click(ui::testing::widget_labelled("Start sharing"));
    const auto started = posted<UiMessage::StartShare>();
    ASSERT_EQ(started.size(), 1U);
    const auto* message = &started[0];
    EXPECT_EQ(message->quality, video::Quality::Q1440p30);
    EXPECT_EQ(message->monitor, 1U);
}

TEST_F(ShareDialogTest, MonitorNamesShowAsTheyAre) {
    struct Case {
        std::string name;
        std::string item;  // the menu's own label, which it draws as the name
    };
    // Each name holds characters FLTK gives a meaning in menu text: a slash opens a submenu, an
    // ampersand marks a shortcut, a leading underscore adds a divider and @ starts a symbol.
    // Ampersand and @ stay doubled in the stored label, while slash, underscore and backslash
    // appear once. An empty name is replaced by "Monitor" and the index, here 0.
    const std::vector<Case> cases = {
        {"", "Monitor 0 — 1920x1080"},
        {"A/B & C_1", "A/B && C_1 — 1920x1080"},
        {"_left|@home\\", "_left|@@home\\ — 1920x1080"},
        {"/dev/fb0", "/dev/fb0 — 1920x1080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fl_Window* dialog = open({Monitor{1, c.name, 0, 0, 1920, 1080, false}});
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(items(choice(*dialog, 0)), std::vector<std::string>{c.item});
        // The single monitor is not marked primary, so this also covers the fall back to the first
        // entry.
        EXPECT_EQ(choice(*dialog, 0).value(), 0);
        pump_until_idle();
        if (c.name == "A/B & C_1") {
            ui::testing::save_png(ui::testing::read_window(*dialog),
                                  ui::testing::artifact_name("special-name"));
        }
        // The dialog has to go before the next case, since a request made while one is open
        // returns that same dialog with the old monitor name.
        dialog->hide();
        pump_until_idle();
    }
}

TEST_F(ShareDialogTest, WithoutMonitorsOnlyTheErrorIsPosted) {
    struct Case {
        const char* name;
        std::optional<std::string> failure;
    };
    for (const Case& c : {Case{"an empty list", std::nullopt},
                          Case{"a failed listing", std::string("RandR went away")}}) {
        SCOPED_TRACE(c.name);
        FakeScreen screen(std::vector<Monitor>{});
        // With nullopt the listing succeeds and is empty; with a text it fails. Both must end in
        // the same message, and the failure text is not part of it.
        screen.fail_enumeration(c.failure);
        build_share_dialog(*parent_, screen.factory());
        EXPECT_EQ(shown_window("Share screen"), nullptr);
        // Reading takes the messages out of the queue, so the second case again expects exactly
        // one error.
        const auto errors = posted<UiMessage::ShowError>();
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors[0].text, "No monitors found");
    }
}

TEST_F(ShareDialogTest, EscapeLeavesItOpenTheCloseButtonHidesIt) {
    Fl_Window* dialog = open({Monitor{1, "DP-1", 0, 0, 1920, 1080, true}});
    ASSERT_NE(dialog, nullptr);
    ui::testing::click(ui::testing::widget_labelled("Quality"));
    ui::testing::key_combo("Escape");
    // FLTK's default for an unhandled Escape is to run the window's callback, which is also what a
    // close request runs. The dialog must tell the two apart.
    EXPECT_EQ(shown_window("Share screen"), dialog);
    EXPECT_TRUE(posted<UiMessage::StartShare>().empty());

    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(ui::testing::send_close_request(display, "Share screen"));
    // The close request arrives as an X event, so nothing happens until the event loop has been
    // pumped.
    EXPECT_TRUE(pump_until([] { return shown_window("Share screen") == nullptr; }));
    EXPECT_TRUE(posted<UiMessage::StartShare>().empty());
}

TEST_F(ShareDialogTest, OpeningAgainRaisesTheOpenDialog) {
    // Counts the matches over the whole list, because shown_window() stops at the first one and
    // would not notice a second dialog.
    auto dialogs = [] {
        int count = 0;
        for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window)) {
            count += window->label() != nullptr && std::string(window->label()) == "Share screen";
        }
        return count;
    };
    Fl_Window* first = open({Monitor{1, "DP-1", 0, 0, 1920, 1080, true}});
    ASSERT_NE(first, nullptr);
    // Moves the quality away from its default of 2, so finding 4 later shows the dialog was
    // neither rebuilt nor reset.
    choice(*first, 1).value(4);
    // A second press of the share button or hotkey: two dialogs would start two shares.
    Fl_Window* again = open({Monitor{1, "DP-1", 0, 0, 1920, 1080, true}});
    pump_until_idle();
    EXPECT_EQ(again, first);
    EXPECT_EQ(dialogs(), 1);
    EXPECT_EQ(choice(*first, 1).value(), 4) << "the open dialog keeps what was picked";

    ui::testing::click(ui::testing::widget_labelled("Start sharing"));
    ASSERT_TRUE(pump_until([] { return shown_window("Share screen") == nullptr; }));
    EXPECT_EQ(posted<UiMessage::StartShare>().size(), 1U);
    // Once it is gone, the next request builds a new one.
    Fl_Window* next = open({Monitor{1, "DP-1", 0, 0, 1920, 1080, true}});
    ASSERT_NE(next, nullptr);
    // Back at the default of 2: the pick of 4 belonged to the dialog that closed.
    EXPECT_EQ(choice(*next, 1).value(), 2);
    EXPECT_EQ(dialogs(), 1);
}

TEST_F(ShareDialogTest, TextsFollowTheLanguage) {
    struct Case {
        const char* locale;
        const char* title;
        const char* monitor;
        const char* quality;
        const char* start;
        const char* item;
    };
    for (const Case& c : {Case{"es-AR", "Compartir pantalla", "Monitor", "Calidad",
                               "Empezar a compartir", "DP-1 — 1920x1080 (principal)"},
                          Case{"pt-BR", "Compartilhar tela", "Monitor", "Qualidade",
                               "Começar a compartilhar", "DP-1 — 1920x1080 (principal)"}}) {
        SCOPED_TRACE(c.locale);
        // Has to come before open(), which builds the dialog and looks up its title in the active
        // language.
        i18n::init(c.locale);
        Fl_Window* dialog = open({Monitor{1, "DP-1", 0, 0, 1920, 1080, true}});
        ASSERT_NE(dialog, nullptr);
        EXPECT_STREQ(dialog->label(), c.title);
        EXPECT_EQ(ui::testing::find_by_label(c.monitor).size(), 1U);
        EXPECT_EQ(ui::testing::find_by_label(c.quality).size(), 1U);
        EXPECT_EQ(ui::testing::find_by_label(c.start).size(), 1U);
        EXPECT_EQ(items(choice(*dialog, 0)), std::vector<std::string>{c.item});
        EXPECT_EQ(items(choice(*dialog, 1))[2], "1080p 30fps") << "preset names stay English";
        pump_until_idle();
        ui::testing::save_png(ui::testing::read_window(*dialog),
                              ui::testing::artifact_name(c.locale));
        dialog->hide();
        pump_until_idle();
    }
}

}  // namespace
}  // namespace desktop
