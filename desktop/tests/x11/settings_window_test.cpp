// The settings window over a real App, driven through XTest as a user would: tabs, fields,
// the language menu, the bottom bar and the close button, with the real settings file.

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Slider.H>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "client/config/settings_file.hpp"
#include "desktop/hotkeys.hpp"
#include "desktop/loop.hpp"
#include "desktop/main_window.hpp"
#include "desktop/ui/chat.hpp"
#include "i18n/i18n.hpp"
#include "ui/dump.hpp"
#include "ui/settings/about_panel.hpp"
#include "ui/settings/key_recorder.hpp"
#include "ui/settings/settings_window.hpp"
#include "ui/testing/close_request.hpp"
#include "ui/testing/find.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "ui/widgets/flex.hpp"
#include "ui/widgets/palette.hpp"
#include "x11/chat_support.hpp"

// Xlib last: its macros clash with names in the project headers.
#include <FL/fl_draw.H>

namespace desktop {
namespace {

namespace palette = ui::widgets::palette;
using testing::as;
using ui::widgets::Flex;
using namespace std::chrono_literals;

// Checks the settings window from opening to closing: placement, tab switching, scrolling, the
// messages it posts and what lands in the settings file. The helpers read a window's children by
// position into Parts and search widget trees; the fixture gets a window either through the App's
// OpenSettings message or directly from a Settings value, and both ways end in shown(). User input
// makes the window post UiMessages to a queue, and a test must hand these to handle_ui_message,
// through deliver() or by itself, before it checks their effect on app_. One tab order is shared
// by this array, Parts::tabs, Parts::panels and the tables in the tests: general, audio, keyboard,
// credits, about.
constexpr std::array<const char*, 5> TAB_KEYS = {"tab-general", "tab-audio", "tab-keyboard",
                                                 "tab-credits", "tab-about"};

// The window's parts, found the way its layout places them.
struct Parts {
    // All the pointers here lead into the window's own widget tree and own nothing. They dangle
    // once the window is deleted, so a test that closes or resets the window fetches a new Parts
    // before touching it again.
    Fl_Window* window = nullptr;
    std::array<Fl_Button*, 5> tabs{};
    Fl_Scroll* scroll = nullptr;
    // Same order as tabs, so panels[i] is the content behind tabs[i]. The length comes from the
    // tree and is not fixed by the type, unlike that of tabs.
    std::vector<Flex*> panels;
    Fl_Button* reset = nullptr;
    Fl_Button* save = nullptr;
};

// Relies on the child order of the window: navigation first, scroll area second, bottom bar third.
// The static_casts check nothing, so a change to that layout has to be matched here or the
// pointers will have the wrong type.
Parts parts_of(Fl_Window& window) {
    Parts parts;
    parts.window = &window;
    auto* navigation = window.child(0)->as_group();
    for (int i = 0; i < 5; ++i) {
        parts.tabs[std::size_t(i)] = static_cast<Fl_Button*>(navigation->child(i));
    }
    parts.scroll = static_cast<Fl_Scroll*>(window.child(1));
    // An Fl_Scroll counts its own two scrollbars among its children. The dynamic_cast drops them,
    // so that panel indexes still match tab indexes.
    for (int i = 0; i < parts.scroll->children(); ++i) {
        if (auto* panel = dynamic_cast<Flex*>(parts.scroll->child(i))) {
            parts.panels.push_back(panel);
        }
    }
    auto* bar = window.child(2)->as_group();
    // Child 0 of the bar is passed over; Reset and Save are the second and third.
    parts.reset = static_cast<Fl_Button*>(bar->child(1));
    parts.save = static_cast<Fl_Button*>(bar->child(2));
    return parts;
}

// The shown top-level window with this title.
Fl_Window* window_titled(const std::string& title) {
    // FLTK's window list holds shown windows only, so a hidden window is not found even if it
    // still exists. With equal titles the first in that list wins, which is why tests that build
    // several windows hide each before the next.
    for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
        if (w->label() != nullptr && title == w->label()) {
            return w;
        }
    }
    return nullptr;
}

// Every widget below `group`, shown or not, depth first.
void descendants(Fl_Group& group, std::vector<Fl_Widget*>& out) {
    // A widget is stored before its own children, and `group` itself is left out. Callers depend
    // on this order, for instance to take the first input as the server address or the label after
    // a caption as its value.
    for (int i = 0; i < group.children(); ++i) {
        out.push_back(group.child(i));
        // as_group() is null for a plain widget, which ends the recursion there.
        if (auto* inner = group.child(i)->as_group()) {
            descendants(*inner, out);
        }
    }
}

// Matches by dynamic_cast, so classes derived from Widget count as well. With no match the result
// is empty, so callers assert the size before they index into it.
template <typename Widget>
std::vector<Widget*> all_of(Fl_Group& group) {
    std::vector<Fl_Widget*> widgets;
    descendants(group, widgets);
    std::vector<Widget*> found;
    for (Fl_Widget* w : widgets) {
        if (auto* typed = dynamic_cast<Widget*>(w)) {
            found.push_back(typed);
        }
    }
    return found;
}

// Labels come in the depth-first order of descendants(), with null and empty ones skipped, so a
// caption is directly followed by the next text shown. The strings are copies and stay valid if a
// widget is relabelled later.
std::vector<std::string> labels_of(Fl_Group& group) {
    std::vector<std::string> labels;
    std::vector<Fl_Widget*> widgets;
    descendants(group, widgets);
    for (Fl_Widget* w : widgets) {
        if (w->label() != nullptr && *w->label() != '\0') {
            labels.emplace_back(w->label());
        }
    }
    return labels;
}

// Matches any part of a label, case included. An empty `text` matches the first label there is, so
// it proves nothing about a translation that came out empty.
bool has_label_containing(Fl_Group& group, const std::string& text) {
    const auto labels = labels_of(group);
    return std::any_of(labels.begin(), labels.end(), [&](const std::string& label) {
        return label.find(text) != std::string::npos;
    });
}

// Whether the window-relative rectangle holds a light pixel, as label text draws.
bool has_text_pixel(const ui::RgbaImage& image, int x0, int y0, int x1, int y1) {
    // Both ends are inclusive: y0 = 0 and y1 = 9 cover ten rows.
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const std::uint32_t rgb = ui::testing::pixel_at(image, x, y);
            // Only red and green are tested, so a blue background does not pass for text: 0xC0C0C0
            // counts as light, while 0x2060F0 fails on its red part, 0x20.
            if (((rgb >> 16) & 0xff) > 0x90 && ((rgb >> 8) & 0xff) > 0x90) {
                return true;
            }
        }
    }
    return false;
}

// Opens the language menu and picks the entry two down from the one shown, by keys.
void choose_second_language(Fl_Choice& choice) {
    // The menu runs its own loop: the keys go in from inside it.
    const chat::chat_testing::WhenReady keys_in_menu([] { return Fl::grab() != nullptr; },
                                                     [] {
                                                         // Two steps down reach item 2, es-AR, only from item
                                                         // 0, so the choice must stand at the system default
                                                         // when this is called.
                                                         ui::testing::key_combo("Down");
                                                         ui::testing::key_combo("Down");
                                                         ui::testing::key_combo("Return");
                                                     });
    // The watcher above has to exist before this click, because the menu's own loop may hold
    // control until an entry is picked.
    ui::testing::click(choice);
    // A released grab means the menu has closed; callers look at the chosen entry and its message
    // right after this.
    ui::testing::pump_until([] { return Fl::grab() == nullptr; });
}

// Keeps track of the windows each test adds, so that they can be deleted afterwards, and clears
// the state that outlives a test: the language, the message queue and an armed key recording.
class SettingsWindowTest : public testing::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        // Taken after the base set-up, so a window already shown at this point is not counted as
        // opened by the test.
        for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
            before_.insert(w);
        }
        // The tests look up texts such as "Settings" and "Record" literally, so each must start in
        // English even if the one before it switched the language.
        i18n::init("en");
        // The wake callback is left empty: the tests fetch the queued messages themselves with
        // take_ui_messages().
        set_ui_message_wake({});
    }
    void TearDown() override {
        // Has to come first, while the windows of a failed test are still on screen.
        ui::testing::screenshot_if_failed();
        // The App's own windows go before the walk below. If the main window were still listed
        // there, it would be collected as opened by the test and deleted a second time by its
        // owner.
        app_->tray.reset();
        app_->sidebar.reset();
        app_->chat.reset();
        app_->keep_alive_window.reset();
        app_->main_window.reset();
        // The settings windows this test opened, each deleted once; other tests' windows stay.
        std::set<Fl_Window*> opened(built_.begin(), built_.end());
        // Needed next to built_, because windows opened through the App are not in it. A built
        // window that is still shown turns up in both, and the set keeps it once.
        for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
            if (!before_.count(w)) {
                opened.insert(w);
            }
        }
        for (Fl_Window* w : opened) {
            w->hide();
            // Fl::delete_widget only schedules the deletion; the event loop pumped below carries
            // it out.
            Fl::delete_widget(w);
        }
        ui::testing::pump_until_idle(300ms);
        settings::disarm_recording();
        // Throws away what is still queued, including anything posted during the pump above, so
        // the next test does not find messages it never caused.
        take_ui_messages();
        AppTest::TearDown();
    }

    // Opens the window as the shell does, over the main window.
    Parts open() {
        // The main window must exist first, since the settings window takes its position from it.
        ensure_main_window(*app_);
        handle_ui_message(*app_, UiMessage::OpenSettings{});
        // The title is looked up in the current language. If the window is already open, the
        // request above adds none and this returns the existing one.
        return shown(i18n::tr("settings-title"));
    }

    // A window built directly from these settings, outside the App; deleted after the test.
    Parts build(const client::config::Settings& settings, settings::ParentRect parent = {}) {
        // The texts are fixed here in the language of the moment, so i18n::init() has to be called
        // before build() to get another one.
        Fl_Window* window = settings::build_settings_window(settings, {}, {}, audio::make_f32(0.0F),
                                                            audio::make_f32(0.0F), parent);
        // Stored before shown(), which can throw, so that TearDown() deletes the window in that
        // case too.
        built_.push_back(window);
        return shown(window->label());
    }

    // Waits until the window is visible and the event loop has gone idle, so that positions and
    // pixels have settled before anyone reads them.
    static Parts shown(const std::string& title) {
        ui::testing::pump_until([&] {
            Fl_Window* w = window_titled(title);
            return w != nullptr && w->visible();
        });
        ui::testing::pump_until_idle();
        // Looked up afresh, since the pumping in between may have closed or replaced the window
        // found earlier.
        Fl_Window* window = window_titled(title);
        if (window == nullptr) {
            ADD_FAILURE() << "no window titled " << title;
            // ASSERT macros work only in functions returning void, so the throw is what stops the
            // test here instead of letting parts_of() dereference null.
            throw std::runtime_error("no settings window");
        }
        return parts_of(*window);
    }

    // The posted messages handed to the shell as its loop does; returns their variant indexes.
    std::vector<std::size_t> deliver() {
        std::vector<std::size_t> kinds;
        for (UiMessage& message : take_ui_messages()) {
            // The index is read before the message is moved into the handler. The order of the
            // result is the order of posting, which tests compare exactly.
            kinds.push_back(message.payload.index());
            handle_ui_message(*app_, std::move(message));
        }
        return kinds;
    }

    template <typename Alternative>
    static std::size_t kind() {
        // Asks the variant itself for the index, so reordering the alternatives breaks no test.
        // The alternative must be default-constructible.
        return UiMessage::Payload(Alternative{}).index();
    }

    // These pointers are only compared, not dereferenced.
    std::set<Fl_Window*> before_;
    // Windows from build(), kept because a test may hide them, and a hidden window no longer
    // appears in FLTK's list.
    std::vector<Fl_Window*> built_;
};

TEST_F(SettingsWindowTest, OpensOnceCentredOnTheMainWindowWithGeneralSelected) {
    const Parts parts = open();
    const Fl_Window& main = *app_->main_window;
    EXPECT_EQ(parts.window->w(), 700);
    EXPECT_EQ(parts.window->h(), 630);
    // Half of what is left over on each axis: a 1000 x 700 main window gives offsets of 150 and
    // 35.
    EXPECT_EQ(parts.window->x(), main.x() + (main.w() - 700) / 2);
    EXPECT_EQ(parts.window->y(), main.y() + (main.h() - 630) / 2);
    EXPECT_EQ(parts.window->resizable(), nullptr);
    EXPECT_TRUE(app_->settings_open);

    // An ASSERT, since the loop below indexes five panels.
    ASSERT_EQ(parts.panels.size(), 5U);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parts.panels[i]->visible() != 0, i == 0);
        EXPECT_EQ(parts.panels[i]->x(), 150);
        EXPECT_EQ(parts.panels[i]->y(), 10);
        // The width holds for the folded panels too; 150 + 530 puts the right edge at 680.
        EXPECT_EQ(parts.panels[i]->w(), 530);
        // The hidden ones are folded, so that they make the area scroll for no one.
        EXPECT_EQ(parts.panels[i]->h(), i == 0 ? 500 : 0);
        EXPECT_STREQ(parts.tabs[i]->label(), i18n::tr(TAB_KEYS[i]).c_str());
        EXPECT_EQ(parts.tabs[i]->color(), i == 0 ? palette::ACCENT_BLUE : palette::PANEL);
    }
    // On screen too: the selected tab is accent blue, the others the panel colour.
    const auto tab_pixel = [&](int i) {
        const ui::testing::Point at = ui::testing::centre_of(*parts.tabs[std::size_t(i)]);
        // Samples 2 px inside the tab's left edge at mid-height, where the background shows; the
        // centre could hit the label's text.
        return ui::testing::screen_colour(parts.window->x() + parts.tabs[std::size_t(i)]->x() + 2,
                                          at.y);
    };
    EXPECT_EQ(tab_pixel(0), palette::ACCENT_BLUE);
    EXPECT_EQ(tab_pixel(1), palette::PANEL);

    // A second request while it is open opens nothing more.
    handle_ui_message(*app_, UiMessage::OpenSettings{});
    ui::testing::pump_until_idle();
    int settings_windows = 0;
    for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
        settings_windows += w->label() && std::string(w->label()) == "Settings" ? 1 : 0;
    }
    EXPECT_EQ(settings_windows, 1);
}

TEST_F(SettingsWindowTest, SitsCentredOnTheParentRectangle) {
    struct Case {
        const char* what;
        settings::ParentRect parent;
        int x;
        int y;
    };
    // The first case expects 290, 197, which means a main window at 140, 162: 140 + (1000 - 700) /
    // 2 = 290 and 162 + (700 - 630) / 2 = 197. Centring on the bare screen gives the same, as
    // (1280 - 700) / 2 = 290 and (1024 - 630) / 2 = 197.
    const Position main = main_window_position(client::config::WindowSettings{}, 1280, 1024);
    // The last case pins down the rounding: 901 - 700 = 201 and 641 - 630 = 11 are odd, and
    // integer division drops the half, giving 100 and 5.
    const Case cases[] = {
        {"default main window on 1280 x 1024", {main.x, main.y, 1000, 700}, 290, 197},
        {"no main window on 1280 x 1024", {0, 0, 1280, 1024}, 290, 197},
        {"odd leftover", {11, 57, 901, 641}, 11 + 100, 57 + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Parts parts = build(client::config::default_settings(), c.parent);
        EXPECT_EQ(parts.window->x(), c.x);
        EXPECT_EQ(parts.window->y(), c.y);
        // Hidden so that the next round's search by title finds the new window and not this one.
        parts.window->hide();
    }
}

TEST_F(SettingsWindowTest, TabsShowOnePanelAndComeBackScrolledToTheTop) {
    const Parts parts = open();
    // General is already selected on opening, so the round starts elsewhere and ends on it; each
    // click is then a real change of tab.
    for (std::size_t tab : {4U, 1U, 3U, 2U, 0U}) {
        SCOPED_TRACE(tab);
        ui::testing::click(*parts.tabs[tab]);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(parts.panels[i]->visible() != 0, i == tab);
            EXPECT_EQ(parts.tabs[i]->color(), i == tab ? palette::ACCENT_BLUE : palette::PANEL);
            EXPECT_EQ(parts.tabs[i]->labelcolor(), i == tab ? palette::WHITE : palette::DIM_TEXT);
        }
    }
    // About is taller than the area: the wheel scrolls it, and General comes back at the top.
    ui::testing::click(*parts.tabs[4]);
    const ui::testing::Point middle = ui::testing::centre_of(*parts.scroll);
    for (int i = 0; i < 5; ++i) {
        // Button 5 is a wheel step downwards in X11.
        ui::testing::click(middle, 5);
    }
    // An unscrolled panel stands at y = 10. Requiring more than 40 px of movement makes sure that
    // the return to 10 below is a real reset.
    ASSERT_LT(parts.panels[4]->y(), 10 - 40);
    ui::testing::click(*parts.tabs[0]);
    EXPECT_EQ(parts.panels[0]->y(), 10);
    EXPECT_EQ(parts.panels[0]->x(), 150);
    // On screen: the header's text in the top 40 px, the window colour in the margin above.
    const ui::RgbaImage shot = ui::testing::read_window(*parts.window);
    EXPECT_TRUE(has_text_pixel(shot, 150, 10, 250, 40));
    EXPECT_FALSE(has_text_pixel(shot, 150, 0, 680, 9));
    ui::testing::screenshot_if_failed(true);
}

// Only a panel taller than the area scrolls, and only as far as its last row.
TEST_F(SettingsWindowTest, APanelScrollsOnlyWhenItsContentDoesNotFit) {
    const Parts parts = open();
    // Indexed by tab. About has no entry because it is checked separately below; the audio panel,
    // at 570 px, is the tallest that must still fit without a scrollbar.
    const int heights[] = {500, 570, 400, 500};
    for (std::size_t tab : {1U, 2U, 3U, 0U}) {
        SCOPED_TRACE(tab);
        ui::testing::click(*parts.tabs[tab]);
        EXPECT_EQ(parts.panels[tab]->h(), heights[tab]);
        EXPECT_FALSE(parts.scroll->scrollbar.visible());
        ui::testing::save_png(ui::testing::read_window(*parts.window),
                              ui::testing::artifact_name(TAB_KEYS[tab]));
    }
    ui::testing::click(*parts.tabs[4]);
    Flex& about = *parts.panels[4];
    EXPECT_TRUE(parts.scroll->scrollbar.visible());
    const ui::testing::Point middle = ui::testing::centre_of(*parts.scroll);
    // More wheel steps than the panel should need, so that the end of the content stops the
    // scrolling and not the count.
    for (int i = 0; i < 30; ++i) {
        ui::testing::click(middle, 5);
    }
    // At the end the last link stands at the area's bottom edge, its margin below it.
    const Fl_Widget& last = *about.child(about.children() - 1);
    const int area_bottom = parts.scroll->y() + parts.scroll->h();
    EXPECT_LE(last.y() + last.h(), area_bottom);
    // Together with the check above, this leaves 0 to 10 px between the last row and the area's
    // bottom edge; scrolling past the content would make the gap larger.
    EXPECT_GE(last.y() + last.h(), area_bottom - 10);
    // The panel ends exactly with its last row, so any gap below is not part of the panel's
    // height.
    EXPECT_EQ(about.y() + about.h(), last.y() + last.h());
    ui::testing::save_png(ui::testing::read_window(*parts.window),
                          ui::testing::artifact_name("about-end"));
}

TEST_F(SettingsWindowTest, TheCloseButtonPostsOnlyClosedAndDisarmsARecording) {
    Parts parts = open();
    // The window is deleted during this test. The tracker reports that without touching the dead
    // pointer in parts.window.
    Fl_Widget_Tracker tracker(parts.window);
    // Escape closes nothing.
    ui::testing::key_combo("Escape");
    EXPECT_TRUE(deliver().empty());
    EXPECT_TRUE(parts.window->visible());

    ui::testing::click(*parts.tabs[2]);
    ui::testing::click(ui::testing::widget_labelled("Record"));
    // Without an armed recording the later check for disarming would pass without proving
    // anything.
    ASSERT_TRUE(settings::armed_action().has_value());
    ASSERT_TRUE(ui::testing::send_close_request(std::getenv("DISPLAY"), "Settings"));
    // The deletion is deferred to the event loop, so it has to be waited for.
    ASSERT_TRUE(ui::testing::pump_until([&] { return tracker.deleted(); }));
    // Exactly one message: closing by the window button does not post SaveSettings.
    EXPECT_EQ(deliver(), std::vector<std::size_t>{kind<UiMessage::SettingsClosed>()});
    EXPECT_FALSE(app_->settings_open);
    // Polled for up to two seconds, as the disarming need not be finished when the window is gone.
    EXPECT_TRUE(ui::testing::pump_until([] { return !settings::armed_action(); }, 2000ms));
    // Even without SaveSettings, closing has to leave a settings file behind.
    EXPECT_TRUE(std::filesystem::exists(settings_file()));

    // Closed, it opens again.
    parts = open();
    EXPECT_TRUE(parts.window->visible());
}

TEST_F(SettingsWindowTest, SaveAndCloseSavesFirstAndResetWritesTheDefaultsAndStays) {
    // Address and threshold are set away from the defaults, so that the reset has something to
    // undo.
    app_->settings.server.address = "10.1.1.1:7000";
    app_->settings.audio.gate_threshold = 0.05F;
    const Parts parts = open();
    const int x = parts.window->x(), y = parts.window->y();
    // Leaves General first: a reset that fell back to the first tab would otherwise look the same
    // as one that kept the tab.
    ui::testing::click(*parts.tabs[1]);
    ui::testing::click(*parts.reset);
    // deliver() also handles the message, so the file is written by the time it is parsed below.
    EXPECT_EQ(deliver(), std::vector<std::size_t>{kind<UiMessage::ResetSettings>()});
    const auto saved = client::config::parse_settings(settings_file());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, client::config::default_settings());
    // Still open where it stood, on the same tab, its controls showing the defaults.
    const Parts again = shown(i18n::tr("settings-title"));
    Fl_Widget_Tracker tracker(again.window);
    EXPECT_EQ(again.window->x(), x);
    EXPECT_EQ(again.window->y(), y);
    EXPECT_TRUE(again.panels[1]->visible());
    EXPECT_EQ(again.tabs[1]->color(), palette::ACCENT_BLUE);
    const auto inputs = all_of<Fl_Input>(*again.panels[0]);
    ASSERT_EQ(inputs.size(), 2U);
    EXPECT_STREQ(inputs[0]->value(), "127.0.0.1:5000");
    const auto sliders = all_of<Fl_Slider>(*again.panels[1]);
    // Looks for any slider at the default, so the order of the audio panel's sliders does not
    // matter. The tolerance absorbs the rounding between the float setting and the slider's
    // double.
    EXPECT_TRUE(std::any_of(sliders.begin(), sliders.end(), [](const Fl_Slider* slider) {
        return std::abs(slider->value() - client::config::default_settings().audio.gate_threshold) <
               1e-6;
    }));
    EXPECT_TRUE(app_->settings_open);

    ui::testing::click(*again.save);
    // The vectors compare in order, so saving after closing would fail here.
    EXPECT_EQ(deliver(), (std::vector<std::size_t>{kind<UiMessage::SaveSettings>(),
                                                   kind<UiMessage::SettingsClosed>()}));
    EXPECT_TRUE(ui::testing::pump_until([&] { return tracker.deleted(); }));
    EXPECT_FALSE(app_->settings_open);
}

TEST_F(SettingsWindowTest, ARecordedCombinationIsAHotkeyAtOnceAndReachesTheFileOnSave) {
    app_->hotkeys.emplace(start_hotkeys(app_->settings.keybinds));
    // The checks below need real key grabs; without a facility for them, every wait for a hotkey
    // would run out.
    ASSERT_TRUE(app_->hotkeys->has_facility());
    // The actions of the hotkeys pressed by `keys`, once the grab has delivered them.
    const auto actions_of = [&](const char* keys) {
        // Drops presses left over from before, so that the result belongs to `keys` alone.
        app_->hotkeys->take_pressed_actions();
        ui::testing::key_combo(keys);
        std::vector<client::config::KeybindAction> actions;
        // Returns at the first action. Where a combination is expected to do nothing, the full
        // second passes before the empty result comes back.
        ui::testing::pump_until(
            [&] {
                for (auto action : app_->hotkeys->take_pressed_actions()) {
                    actions.push_back(action);
                }
                return !actions.empty();
            },
            1000ms);
        return actions;
    };
    using client::config::KeybindAction;
    // Shows that F7 works before the recording, so its silence afterwards means it was released.
    ASSERT_EQ(actions_of("F7"), std::vector<KeybindAction>{KeybindAction::ToggleMute});

    Parts parts = open();
    ui::testing::click(*parts.tabs[2]);
    // The first Record button belongs to keybinds[0], the mute toggle, whose entry is checked
    // below.
    ui::testing::click(*ui::testing::find_by_label("Record").front());
    ui::testing::key_combo("ctrl+shift+m");
    ASSERT_TRUE(ui::testing::pump_until(
        [] { return !ui::testing::find_by_label("Ctrl+Shift+KeyM").empty(); }, 2000ms));
    EXPECT_EQ(deliver(), std::vector<std::size_t>{kind<UiMessage::KeybindRecorded>()});
    EXPECT_EQ(app_->settings.keybinds[0].bind, "Ctrl+Shift+KeyM");
    // Before any save: the new combination is the hotkey, the old one is free.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    // With no settings file yet, this can only come from the bind delivered above, not from a
    // reload.
    EXPECT_EQ(actions_of("ctrl+shift+m"), std::vector<KeybindAction>{KeybindAction::ToggleMute});
    EXPECT_TRUE(actions_of("F7").empty());

    ui::testing::click(*parts.save);
    // Save also closes the window, so `parts` is stale after this and is fetched again below.
    deliver();
    auto saved = client::config::parse_settings(settings_file());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->keybinds[0].bind, "Ctrl+Shift+KeyM");

    // Reset puts the default hotkeys back at once.
    parts = open();
    ui::testing::click(*parts.reset);
    deliver();
    EXPECT_EQ(actions_of("F7"), std::vector<KeybindAction>{KeybindAction::ToggleMute});
    EXPECT_TRUE(actions_of("ctrl+shift+m").empty());
    saved = client::config::parse_settings(settings_file());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->keybinds[0].bind, "F7");
}

TEST_F(SettingsWindowTest, TheServerFieldsPostEveryChange) {
    // A URL is set beforehand, so that clearing the field has to turn a real value into none.
    app_->settings.server.token_url = "https://127.0.0.1:5001/token";
    const Parts parts = open();
    const auto inputs = all_of<Fl_Input>(*parts.panels[0]);
    ASSERT_EQ(inputs.size(), 2U);
    Fl_Input& address = *inputs[0];
    Fl_Input& token = *inputs[1];

    ui::testing::click(address);
    ui::testing::key_combo("ctrl+a");
    ui::testing::key_combo("BackSpace");
    ui::testing::type_text(" 10.0.0.2:6000");
    std::vector<std::string> addresses;
    for (UiMessage& m : take_ui_messages()) {
        const auto* posted = as<UiMessage::SetServerAddress>(m);
        ASSERT_NE(posted, nullptr);
        // Copied out first, because the message is moved away on the next line.
        addresses.push_back(posted->address);
        handle_ui_message(*app_, std::move(m));
    }
    // The clearing, then one per character typed, each with the whole text.
    ASSERT_EQ(addresses.size(), 1U + 14U);
    EXPECT_EQ(addresses[0], "");
    EXPECT_EQ(addresses[1], " ");
    EXPECT_EQ(addresses.back(), " 10.0.0.2:6000");
    // The message carried the leading blank, but the stored address does not: it is dropped on
    // handling, not in the field.
    EXPECT_EQ(app_->settings.server.address, "10.0.0.2:6000");

    struct Step {
        const char* what;
        const char* keys;  // a key combination, or text to type when it starts with '='
        std::optional<std::string> url;
    };
    // The steps build on each other. The field goes from empty to " ", " h" and " h ", while the
    // posted URL goes from none to none, "h" and "h": blanks are trimmed, and nothing but blanks
    // counts as no URL.
    const Step steps[] = {
        {"select all", "ctrl+a", std::nullopt}, {"cleared", "BackSpace", std::nullopt},
        {"a blank", "= ", std::nullopt},        {"blank and a letter", "=h", "h"},
        {"a trailing blank", "= ", "h"},
    };
    ui::testing::click(token);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.keys[0] == '=') {
            // Skips the '=' mark, so that only the text behind it is typed.
            ui::testing::type_text(step.keys + 1);
        } else {
            ui::testing::key_combo(step.keys);
        }
        auto messages = take_ui_messages();
        if (std::string(step.keys) == "ctrl+a") {
            EXPECT_TRUE(messages.empty());  // a selection changes no text
            continue;
        }
        ASSERT_EQ(messages.size(), 1U);
        const auto* posted = as<UiMessage::SetTokenUrl>(messages[0]);
        ASSERT_NE(posted, nullptr);
        EXPECT_EQ(posted->url, step.url);
        handle_ui_message(*app_, std::move(messages[0]));
        EXPECT_EQ(app_->settings.server.token_url, step.url);
    }
    // The field keeps the blanks as typed; only the posted value is trimmed, so the text does not
    // shift under the user's cursor.
    EXPECT_STREQ(token.value(), " h ");
}

TEST_F(SettingsWindowTest, TheLanguageChoicePreselectsTheSavedLanguage) {
    struct Case {
        std::optional<std::string> language;
        int item;
    };
    // Codes must match exactly. An unknown one, another letter case and an empty string select the
    // system default at item 0, just as no saved language does.
    const Case cases[] = {
        {std::nullopt, 0}, {"en", 1}, {"es-AR", 2}, {"pt-BR", 3}, {"fr", 0}, {"EN", 0}, {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language.value_or("none"));
        client::config::Settings settings = client::config::default_settings();
        settings.language = c.language;
        const Parts parts = build(settings);
        const auto choices = all_of<Fl_Choice>(*parts.panels[0]);
        ASSERT_EQ(choices.size(), 1U);
        EXPECT_EQ(choices[0]->value(), c.item);
        ASSERT_EQ(choices[0]->size(), 5);  // four items and the end mark
        EXPECT_STREQ(choices[0]->text(0), "System default");
        EXPECT_STREQ(choices[0]->text(2), "Español (Argentina)");
        parts.window->hide();
    }
}

TEST_F(SettingsWindowTest, ChoosingALanguageRelabelsTheShellAtOnceButNotTheChat) {
    build_main_ui(*app_, 1, {{1, "alice"}}, "Test server", "hello");
    handle_net_event(*app_, client::NetEvent::Connected{});
    // Added while English is active, so the row holds a finished English text that the later
    // switch must leave alone.
    append_chat_line(*app_, i18n::tr("chat-user-joined", {{"name", "bob"}}));
    const Parts parts = open();
    const auto choices = all_of<Fl_Choice>(*parts.panels[0]);
    ASSERT_EQ(choices.size(), 1U);

    choose_second_language(*choices[0]);
    EXPECT_STREQ(choices[0]->text(), "Español (Argentina)");
    auto messages = take_ui_messages();
    ASSERT_EQ(messages.size(), 1U);
    const auto* language = as<UiMessage::SetLanguage>(messages[0]);
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(language->locale, "es-AR");
    // The App switches the language only when it handles the message, so the checks of its texts
    // must follow this.
    handle_ui_message(*app_, std::move(messages[0]));
    ui::testing::pump_until_idle();

    EXPECT_EQ(app_->settings.language, "es-AR");
    // The connect form was rebuilt in Spanish, the sidebar relabelled.
    ASSERT_TRUE(app_->connect_view.has_value());
    EXPECT_TRUE(has_label_containing(*app_->connect_view->root, "Conectar"));
    EXPECT_TRUE(has_label_containing(*app_->main_window, "Configuración"));
    EXPECT_TRUE(has_label_containing(*app_->main_window, "Desconectar"));
    // The chat row already shown keeps its English text.
    bool english_row = false;
    const nlohmann::json dump = ui::dump_windows();
    for (const auto& window : dump["windows"]) {
        // The chat rows are read from the window dump and not from widget labels. A window without
        // a "chat" entry yields an empty array and is passed over.
        for (const auto& row : window.value("chat", nlohmann::json::array())) {
            english_row = english_row || row.value("text", "") == "bob joined";
        }
    }
    EXPECT_TRUE(english_row);
    // The open window keeps its texts until it is opened again.
    EXPECT_STREQ(parts.tabs[0]->label(), "General");
    EXPECT_STREQ(parts.window->label(), "Settings");
}

TEST_F(SettingsWindowTest, ChoosingALanguageKeepsTheMissingDeviceWarning) {
    // The saved microphone is missing from the device list set below; that mismatch is what brings
    // up the warning.
    app_->settings.audio.input.device = "Gone Mic";
    app_->input_devices = {{"Desk Mic", true}};
    show_connect_screen(*app_);
    ASSERT_NE(app_->device_warning, nullptr);
    EXPECT_NE(std::string(app_->device_warning->label()).find("mic \"Gone Mic\""),
              std::string::npos);
    const Parts parts = open();
    const auto choices = all_of<Fl_Choice>(*parts.panels[0]);
    ASSERT_EQ(choices.size(), 1U);

    choose_second_language(*choices[0]);
    // Only the language is handled: a timer of an earlier test may post too.
    auto messages = take_ui_messages();
    const auto language = std::find_if(messages.begin(), messages.end(), [](const UiMessage& m) {
        return m.tag() == UiMessage::SetLanguage::tag;
    });
    ASSERT_NE(language, messages.end());
    // Handling rebuilds the connect form, so device_warning is read again from app_ below and no
    // earlier pointer is kept.
    handle_ui_message(*app_, std::move(*language));
    ui::testing::pump_until_idle();

    // The rebuilt connect form in Spanish still names the missing microphone.
    ASSERT_NE(app_->device_warning, nullptr);
    // A std::string cannot be built from null, so a missing label becomes empty text and fails the
    // searches with a readable message.
    const std::string warning = app_->device_warning->label() ? app_->device_warning->label() : "";
    EXPECT_NE(warning.find("micrófono \"Gone Mic\""), std::string::npos) << warning;
    EXPECT_NE(warning.find("Configuración"), std::string::npos) << warning;
}

TEST_F(SettingsWindowTest, CreditsListTheTestersInNameOrder) {
    const Parts parts = open();
    ui::testing::click(*parts.tabs[3]);
    Flex& credits = *parts.panels[3];
    std::vector<Fl_Group*> rows;
    for (int i = 0; i < credits.children(); ++i) {
        // Names stand in nested Flex rows; titles and the super tester are not Flex children and
        // are left out of the ordering check.
        if (auto* row = dynamic_cast<Flex*>(credits.child(i))) {
            rows.push_back(row);
        }
    }
    ASSERT_EQ(rows.size(), 7U);
    std::vector<std::string> names;
    for (Fl_Group* row : rows) {
        EXPECT_EQ(row->h(), 20);
        for (int i = 0; i < row->children(); ++i) {
            names.emplace_back(row->child(i)->label());
        }
    }
    EXPECT_EQ(rows.back()->children(), 1);
    // Six rows of two names and a last row with one: 6 * 2 + 1 = 13.
    ASSERT_EQ(names.size(), 13U);
    // Compares lowercased copies. Only ASCII letters are folded; bytes from 128 up are parts of
    // UTF-8 characters and stay as they are.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](std::string a, std::string b) {
        for (auto* s : {&a, &b}) {
            std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) {
                return c < 128 ? char(std::tolower(c)) : char(c);
            });
        }
        return a < b;
    }));
    // The super tester in goldenrod, right under its title.
    EXPECT_STREQ(credits.child(1)->label(), ">  Super testers");
    EXPECT_EQ(credits.child(2)->labelcolor(), palette::GOLDENROD);
}

TEST_F(SettingsWindowTest, AboutShowsTheFilesInUseAndOpensFolderAndLinks) {
    chat::chat_testing::StubOpener opener;
    const Parts parts = open();
    ui::testing::click(*parts.tabs[4]);
    const auto labels = labels_of(*parts.panels[4]);
    // Finds the text shown right after a caption, relying on the order of labels_of(). A missing
    // caption, or one with nothing after it, gives an empty string, which fails the comparisons
    // below.
    const auto value_after = [&](const std::string& caption) -> std::string {
        const auto at = std::find(labels.begin(), labels.end(), caption);
        return at != labels.end() && at + 1 != labels.end() ? *(at + 1) : "";
    };
    const auto executable = settings::executable_path();
    ASSERT_TRUE(executable.has_value());
    EXPECT_EQ(value_after("Running from"), executable->string());
    // The file the client reads and writes, in the private config folder of this test.
    EXPECT_EQ(value_after("Settings file"), settings_file().string());
    EXPECT_EQ(value_after("Settings file"), client::config::settings_path().string());
    EXPECT_TRUE(std::find(labels.begin(), labels.end(),
                          "tavrune v" + std::string(built_in_version())) != labels.end());

    ui::testing::click(ui::testing::widget_labelled("Open folder"));
    // The folder is the executable's parent, passed as a single argument; the stub ends each
    // argument with a line break.
    EXPECT_EQ(opener.arguments(), executable->parent_path().string() + "\n");
}

TEST_F(SettingsWindowTest, ALinkOpensItsAddress) {
    chat::chat_testing::StubOpener opener;
    const Parts parts = open();
    ui::testing::click(*parts.tabs[4]);
    ui::testing::click(ui::testing::widget_labelled(settings::PRODUCT_SITE));
    EXPECT_EQ(opener.arguments(), std::string(settings::PRODUCT_SITE) + "\n");
}

// Each label's text, at its font and size, fits inside its widget; paths may be longer.
void expect_labels_fit(Fl_Group& group) {
    // Full paths depend on the machine, so the labels showing them are recognised by their text
    // and left out. An unknown executable path becomes empty and matches no label that gets that
    // far.
    const std::string executable = settings::executable_path().value_or("").string();
    const std::string settings_file = client::config::settings_path().string();
    std::vector<Fl_Widget*> widgets;
    descendants(group, widgets);
    for (Fl_Widget* w : widgets) {
        // visible_r() also looks at the parents, so only the selected tab's panel is measured and
        // callers must go through the tabs. Wrapped labels are skipped because their width on one
        // line says nothing about fitting.
        if (w->label() == nullptr || *w->label() == '\0' || !w->visible_r() ||
            (w->align() & FL_ALIGN_WRAP) != 0 || w->w() == 0 || w->label() == executable ||
            w->label() == settings_file) {
            continue;
        }
        // fl_measure() uses the current font, so the widget's own has to be set first.
        fl_font(w->labelfont(), w->labelsize());
        // A width of 0 going in tells fl_measure() not to wrap; on return it holds the width of
        // the text.
        int width = 0;
        int height = 0;
        fl_measure(w->label(), width, height, 0);
        if (w->image() != nullptr) {
            width += w->image()->w();
        }
        // Side-aligned labels get 6 px for their distance from the edge, so a text 94 px wide
        // needs a widget of 100; centred ones need just the text's width.
        const int inset = (w->align() & (FL_ALIGN_LEFT | FL_ALIGN_RIGHT)) != 0 ? 6 : 0;
        EXPECT_LE(width + inset, w->w()) << "\"" << w->label() << "\" does not fit";
    }
}

TEST_F(SettingsWindowTest, EveryPanelInEveryLanguageShowsItsTranslationsAndFits) {
    struct Locale {
        const char* code;
        const char* title;
        const char* save;
    };
    const Locale locales[] = {
        {"en", "Settings", "Save and close"},
        {"es-AR", "Configuración", "Guardar y cerrar"},
        {"pt-BR", "Configurações", "Salvar e fechar"},
    };
    // Per panel, keys whose texts it must show.
    const std::vector<std::vector<const char*>> panel_keys = {
        {"tab-general", "language", "settings-server", "server-address", "server-token-url"},
        {"audio-devices-header", "audio-input-device", "audio-output-device", "audio-test-mic",
         "audio-master-volume"},
        {"keybinds-header", "action-toggle-mute", "action-toggle-deafen", "action-toggle-share",
         "keybind-record", "keybinds-hint"},
        {"credits-header", "credits-beta-testers"},
        {"about-header", "about-running-from", "about-config-file", "about-open-folder",
         "about-built-with", "about-tech-language", "about-tech-resampling"},
    };
    for (const Locale& locale : locales) {
        SCOPED_TRACE(locale.code);
        // Must come before build(), which takes its texts from the active language. The tr() calls
        // below then give the expected texts in that language too.
        i18n::init(locale.code);
        const Parts parts = build(client::config::default_settings());
        // Title and Save are compared with literal texts. The checks through tr() would still pass
        // if a translation were missing and both sides fell back to the same text.
        EXPECT_STREQ(parts.window->label(), locale.title);
        EXPECT_STREQ(parts.save->label(), locale.save);
        EXPECT_EQ(parts.reset->label(), i18n::tr("reset-defaults"));
        const auto choices = all_of<Fl_Choice>(*parts.panels[0]);
        ASSERT_EQ(choices.size(), 1U);
        EXPECT_EQ(choices[0]->text(0), i18n::tr("language-system"));
        for (std::size_t tab = 0; tab < 5; ++tab) {
            SCOPED_TRACE(TAB_KEYS[tab]);
            // Selecting the tab makes its panel visible, and expect_labels_fit() measures visible
            // labels only.
            ui::testing::click(*parts.tabs[tab]);
            EXPECT_STREQ(parts.tabs[tab]->label(), i18n::tr(TAB_KEYS[tab]).c_str());
            for (const char* key : panel_keys[tab]) {
                EXPECT_TRUE(has_label_containing(*parts.panels[tab], i18n::tr(key))) << key;
            }
            expect_labels_fit(*parts.window);
            ui::testing::save_png(
                ui::testing::read_window(*parts.window),
                ui::testing::artifact_name(std::string(locale.code) + "-" + TAB_KEYS[tab]));
        }
        // Two languages could share a title, and the next search by title must not find this
        // window.
        parts.window->hide();
    }
}

}  // namespace
}  // namespace desktop
