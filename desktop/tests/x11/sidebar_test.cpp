/*
 * Checks the session sidebar on a real X screen: the user rows, their colours, the popup for one
 * user, the stream statistics line and the mute and deafen buttons. Tests put state in through the
 * sidebar's setters and the user map, let FLTK go idle, then compare labels, widget pointers and
 * sampled pixels. What a user does comes back as messages in a queue shared by the process, and
 * posted() empties what it reads. The fixture therefore drains the queue around each test, and
 * pixels are sampled after pumping, since a changed widget is not on the screen until it has been
 * drawn.
 */
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/sidebar.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "posted_messages.hpp"
#include "sidebar/user_row.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop {
namespace {

using testing::posted;

namespace palette = ui::widgets::palette;
using ui::testing::pump_until;
using ui::testing::pump_until_idle;
using Users = std::map<std::uint64_t, UserEntry>;

constexpr std::uint64_t OWN_ID = 2;

// The map orders by id, giving bob, alice, carol, while the rows are expected by name as alice,
// bob, carol. A list that merely followed the map would be caught.
Users three_users() {
    return {{3, {"carol"}}, {1, {"bob"}}, {OWN_ID, {"alice"}}};
}

// Returns the labels as the widgets store them, so an escaped @ still appears doubled.
std::vector<std::string> row_names(const Sidebar& sidebar) {
    std::vector<std::string> names;
    for (const UserRow& row : sidebar.rows()) {
        names.push_back(row.name->label());
    }
    return names;
}

// The sidebar in a session row of its own window, as the session screen builds it.
class SidebarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::init("en");
        set_ui_message_wake({});
        take_ui_messages();
        window_ = std::make_unique<Fl_Double_Window>(40, 40, 600, 640, "Sidebar bench");
        // A group takes in the widgets created between its constructor and its end(), so the order
        // of these lines is the nesting: window, row, then sidebar and box. The window owns the
        // raw pointers and deletes them with itself.
        auto* row = new ui::widgets::Flex(ui::widgets::Flex::Direction::Row, 0, 0, 600, 640);
        sidebar_ = std::make_unique<Sidebar>();
        new Fl_Box(0, 0, 0, 0);
        row->end();
        window_->end();
        // Passes a change of the window's size on to the row, which scroll_height() depends on.
        window_->resizable(row);
        window_->show();
        pump_until([&] { return window_->visible() != 0; });
    }
    void TearDown() override {
        ui::testing::screenshot_if_failed();
        // The sidebar goes first, while the window holding its widgets still exists. The other
        // order would leave it with pointers to deleted children.
        sidebar_.reset();
        window_.reset();
        pump_until_idle();
        take_ui_messages();
    }

    // Gives the scroll area exactly `pixels` of height.
    void scroll_height(int pixels) {
        // Changes the window by the difference, as everything outside the scroll area keeps its
        // height. If the area were 400 high in a window of 640, asking for 300 would make the
        // window 540.
        window_->size(window_->w(), window_->h() + pixels - sidebar_->scroll()->h());
        pump_until_idle();
        ASSERT_EQ(sidebar_->scroll()->h(), pixels);
    }

    std::unique_ptr<Fl_Double_Window> window_;
    std::unique_ptr<Sidebar> sidebar_;
};

TEST_F(SidebarTest, RowsFollowNamesAndStateChangesUpdateInPlace) {
    Users users = three_users();
    sidebar_->rebuild_user_list(users, OWN_ID);
    EXPECT_STREQ(sidebar_->header()->label(), "Users: 3");
    EXPECT_EQ(row_names(*sidebar_), (std::vector<std::string>{"alice", "bob", "carol"}));
    // Kept to compare addresses after the next call: the same pointer means the row was updated
    // and not built again.
    const UserRowBox* bob_row = sidebar_->rows()[1].row;

    // Speaking, a remote mute and a volume change: same rows, same order.
    users[1].speaking = true;
    users[3].muted = true;
    users[3].name = "aaa-renamed";  // a name change alone never reorders
    sidebar_->rebuild_user_list(users, OWN_ID);
    ASSERT_EQ(sidebar_->rows().size(), 3U);
    EXPECT_EQ(sidebar_->rows()[1].row, bob_row);
    EXPECT_STREQ(sidebar_->rows()[1].marker->label(), "●");
    EXPECT_EQ(sidebar_->rows()[1].marker->labelcolor(), palette::SPEAKING_GREEN);
    // Sorted by name, "aaa-renamed" would come first. It stays last because the set of users did
    // not change.
    EXPECT_EQ(row_names(*sidebar_), (std::vector<std::string>{"alice", "bob", "aaa-renamed"}));
    EXPECT_NE(sidebar_->rows()[2].icon, nullptr);

    // A join rebuilds in name order, bytes compared.
    users[9] = {"Zed"};
    users[10] = {"@dm&in"};
    sidebar_->rebuild_user_list(users, OWN_ID);
    EXPECT_STREQ(sidebar_->header()->label(), "Users: 5");
    // Byte order puts '@' (64) before 'Z' (90) before 'a' (97), so capitals precede small letters.
    // The rename now counts too, and the @ is doubled so that FLTK draws it instead of reading a
    // symbol.
    EXPECT_EQ(row_names(*sidebar_),
              (std::vector<std::string>{"@@dm&in", "Zed", "aaa-renamed", "alice", "bob"}));
    pump_until_idle();
    ui::testing::screenshot_if_failed(true);
}

TEST_F(SidebarTest, RowColoursOnScreen) {
    Users users = three_users();
    users[1].volume = 1.02F;
    users[3].locally_muted = true;
    sidebar_->rebuild_user_list(users, OWN_ID);
    pump_until_idle();
    const auto& rows = sidebar_->rows();
    EXPECT_STREQ(rows[1].name->label(), "bob (102%)");
    // Sampled between the marker and the name's text, where only the row colour shows.
    auto sample = [&](const UserRow& row) {
        // Widget positions are relative to their window, while the screen is sampled in screen
        // coordinates, so the window's own position is added.
        return ui::testing::screen_colour(window_->x() + row.row->x() + 2,
                                          window_->y() + row.row->y() + 1);
    };
    EXPECT_EQ(sample(rows[0]), palette::SIDEBAR);
    EXPECT_EQ(sample(rows[1]), palette::TINTED_ROW);
    EXPECT_EQ(sample(rows[2]), palette::MUTED_ROW);
    EXPECT_STREQ(rows[2].marker->label(), "⊘");
    // Row 0 is the own user, whose name is set apart by colour.
    EXPECT_EQ(rows[0].name->labelcolor(), palette::ACCENT_BLUE);
    ui::testing::save_png(ui::testing::read_window(*window_), ui::testing::artifact_name());
}

TEST_F(SidebarTest, VolumeAndLocalMuteChangeRowsInPlace) {
    struct Case {
        const char* what;
        std::uint64_t id;
        float volume;
        bool locally_muted;
        const char* shown;
        Fl_Color row, name, marker;
    };
    // Every ordering comparison with NaN is false, so a test for "further from 1 than the
    // threshold" does not hold and the row stays plain.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The cases bracket the threshold: 0.005 away from 1 shows nothing, 0.02 away shows a
    // percentage and a tint. The percentage is cut, so 0.333 gives 33, and 3e9 times 100 does not
    // fit an int and stops at 2147483647. A local mute replaces the tint but keeps the percentage.
    const std::vector<Case> cases = {
        {"within the threshold above", 10, 1.005F, false, "u10", palette::SIDEBAR, palette::TEXT,
         palette::HINT_GREY},
        {"just above it", 11, 1.02F, false, "u11 (102%)", palette::TINTED_ROW, palette::TEXT,
         palette::HINT_GREY},
        {"within the threshold below", 12, 0.995F, false, "u12", palette::SIDEBAR, palette::TEXT,
         palette::HINT_GREY},
        {"quiet, cut towards zero", 13, 0.333F, false, "u13 (33%)", palette::TINTED_ROW,
         palette::TEXT, palette::HINT_GREY},
        {"far too loud saturates", 14, 3e9F, false, "u14 (2147483647%)", palette::TINTED_ROW,
         palette::TEXT, palette::HINT_GREY},
        {"not a number differs by nothing", 15, nan, false, "u15", palette::SIDEBAR, palette::TEXT,
         palette::HINT_GREY},
        {"locally muted wins over the tint", 16, 1.5F, true, "u16 (150%)", palette::MUTED_ROW,
         palette::HINT_GREY, palette::HINT_GREY},
        {"own row: plain name, tinted all the same", OWN_ID, 1.5F, false, "me", palette::TINTED_ROW,
         palette::ACCENT_BLUE, palette::HINT_GREY},
    };
    Users users{{OWN_ID, {"me"}}};
    for (const Case& c : cases) {
        if (c.id != OWN_ID) {
            users[c.id] = {"u" + std::to_string(c.id)};
        }
    }
    // Builds the rows with untouched volumes first. The second call below has the same ids, so it
    // must reuse these boxes.
    sidebar_->rebuild_user_list(users, OWN_ID);
    std::vector<const UserRowBox*> before;
    for (const UserRow& row : sidebar_->rows()) {
        before.push_back(row.row);
    }
    for (const Case& c : cases) {
        users[c.id].volume = c.volume;
        users[c.id].locally_muted = c.locally_muted;
    }
    sidebar_->rebuild_user_list(users, OWN_ID);
    pump_until_idle();
    ASSERT_EQ(sidebar_->rows().size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(sidebar_->rows()[i].row, before[i]) << "row " << i << " was rebuilt";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Looked up by id because rows are sorted by name: "me" is the last case in the table but
        // the first row.
        const auto row = std::find_if(sidebar_->rows().begin(), sidebar_->rows().end(),
                                      [&](const UserRow& r) { return r.user_id == c.id; });
        ASSERT_NE(row, sidebar_->rows().end());
        EXPECT_STREQ(row->name->label(), c.shown);
        EXPECT_EQ(row->name->labelcolor(), c.name);
        EXPECT_EQ(row->marker->labelcolor(), c.marker);
        EXPECT_STREQ(row->marker->label(), c.locally_muted ? "⊘" : "○");
        EXPECT_EQ(ui::testing::screen_colour(window_->x() + row->row->x() + 2,
                                             window_->y() + row->row->y() + 1),
                  c.row);
    }
    ui::testing::save_png(ui::testing::read_window(*window_), ui::testing::artifact_name());
}

TEST_F(SidebarTest, OnlyOtherRowsOpenThePopupEvenWhileSharing) {
    // Both the own user and bob are sharing, so the own badge is tried in its live state and must
    // still open nothing.
    sidebar_->sharing = {OWN_ID, 1};
    sidebar_->rebuild_user_list(three_users(), OWN_ID);
    pump_until_idle();
    const auto& rows = sidebar_->rows();
    ui::testing::right_click(*rows[0].row);  // own row
    ui::testing::click(*rows[0].badge);
    EXPECT_TRUE(posted<UiMessage::OpenUserPopup>().empty());

    ui::testing::right_click(*rows[2].row);
    auto opened = posted<UiMessage::OpenUserPopup>();
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0].id, 3U);
    EXPECT_EQ(opened[0].name, "carol");
    // The message carries the point that was clicked, in the same coordinates centre_of() returns,
    // so the popup can be placed there.
    const ui::testing::Point at = ui::testing::centre_of(*rows[2].row);
    EXPECT_EQ(opened[0].x, at.x);
    EXPECT_EQ(opened[0].y, at.y);

    // Bob is live: his badge reads LIVE and opens the popup too.
    EXPECT_STREQ(rows[1].badge->label(), "LIVE");
    EXPECT_EQ(rows[1].badge->color(), palette::DANGER_RED);
    ui::testing::click(*rows[1].badge);
    opened = posted<UiMessage::OpenUserPopup>();
    // The earlier message was already taken from the queue, so this one comes from the badge
    // alone.
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0].id, 1U);
}

TEST_F(SidebarTest, HoverShowsTheBadgeAndLeavingRestoresTheStateColour) {
    Users users = three_users();
    // Half volume gives the row a tint, so leaving it must bring back that tint and not the plain
    // sidebar colour.
    users[3].volume = 0.5F;
    sidebar_->rebuild_user_list(users, OWN_ID);
    pump_until_idle();
    const UserRow& carol = sidebar_->rows()[2];
    ui::testing::move_to(ui::testing::centre_of(*carol.name));
    EXPECT_EQ(carol.row->color(), palette::HOVER);
    EXPECT_EQ(carol.badge->labelcolor(), palette::TEXT);
    // Moving from the name to the badge leaves one child and enters another. The row must not take
    // that for the pointer going away.
    ui::testing::move_to(ui::testing::centre_of(*carol.badge));  // still inside the row
    EXPECT_EQ(carol.row->color(), palette::HOVER);
    ui::testing::move_to({window_->x() + 400, window_->y() + 300});
    EXPECT_EQ(carol.row->color(), palette::TINTED_ROW);
    // Outside a hover the badge is hidden by giving its text the colour of the row behind it, so
    // the two colours have to change together.
    EXPECT_EQ(carol.badge->labelcolor(), palette::TINTED_ROW);
}

TEST_F(SidebarTest, ScrollBarOnlyWhenTheRowsOverflow) {
    scroll_height(300);
    // Twelve rows come first and eight second, so the bar has to disappear again as well as
    // appear.
    for (const int count : {12, 8}) {
        Users users;
        for (int i = 0; i < count; ++i) {
            users[100 + i] = {"user" + std::to_string(10 + i)};
        }
        sidebar_->rebuild_user_list(users, std::nullopt);
        pump_until_idle();
        SCOPED_TRACE(count);
        EXPECT_EQ(sidebar_->scroll()->type() == Fl_Scroll::VERTICAL, count == 12);
        // The width is the same with and without the bar, so names do not shift when it comes or
        // goes. Of the 26 pixels, 5 lie on the left and 21 on the right.
        EXPECT_EQ(sidebar_->user_list()->w(), sidebar_->scroll()->w() - 26);
        EXPECT_EQ(sidebar_->user_list()->x(), sidebar_->scroll()->x() + 5);
    }
}

TEST_F(SidebarTest, PopupSizeAndPlaceAboveThePointer) {
    sidebar_->sharing = {1};
    const int x = window_->x() + 300;
    const int y = window_->y() + 400;
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live);
        // User 1 is sharing and user 3 is not. The live popup is 35 pixels taller, 165 against
        // 130.
        sidebar_->open_user_popup(live ? 1 : 3, "someone", 1.0F, false, x, y);
        pump_until([&] { return sidebar_->popup()->visible() != 0; });
        Fl_Window& popup = *sidebar_->popup();
        const int height = live ? 165 : 130;
        EXPECT_EQ(popup.w(), 200);
        EXPECT_EQ(popup.h(), height);
        EXPECT_EQ(popup.x(), x);
        // The lower edge sits on the pointer: the popup grows upwards, so a taller one starts
        // higher.
        EXPECT_EQ(popup.y(), y - height);
    }
    ui::testing::screenshot_if_failed(true);
}

TEST_F(SidebarTest, PopupSeparatorsOnScreenInTheButtonGrey) {
    sidebar_->sharing = {1};
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live);
        sidebar_->open_user_popup(live ? 1 : 3, "someone", 1.0F, false, window_->x() + 300,
                                  window_->y() + 400);
        Fl_Window& popup = *sidebar_->popup();
        pump_until([&] { return popup.visible() != 0; });
        pump_until_idle();
        const Fl_Group& column = *popup.child(0)->as_group();
        int separators = 0;
        for (int i = 0; i < column.children(); ++i) {
            const Fl_Widget& child = *column.child(i);
            // A separator is recognised by its height of one pixel, so another child of that
            // height would be counted as well.
            if (child.h() != 1) {
                continue;
            }
            ++separators;
            // The children's positions are relative to the popup, which is a window of its own, so
            // its position is added and not the main window's.
            EXPECT_EQ(ui::testing::screen_colour(popup.x() + child.x() + child.w() / 2,
                                                 popup.y() + child.y()),
                      palette::BUTTON)
                << "separator " << separators;
        }
        EXPECT_EQ(separators, live ? 3 : 2);
    }
    ui::testing::screenshot_if_failed(true);
}

TEST_F(SidebarTest, DraggingTheSliderSendsOneVolumeAndClosesThePopup) {
    sidebar_->open_user_popup(3, "carol", 1.0F, false, window_->x() + 300, window_->y() + 400);
    Fl_Window* popup = sidebar_->popup();
    pump_until([&] { return popup->visible() != 0; });
    const Fl_Widget* slider = nullptr;
    // Nothing names the slider, so it is found by place: the first child of the last group in the
    // popup's column. A group added after it would be picked instead.
    for (int i = 0; i < popup->child(0)->as_group()->children(); ++i) {
        if (auto* row = popup->child(0)->as_group()->child(i)->as_group()) {
            slider = row->child(0);
        }
    }
    ASSERT_NE(slider, nullptr);
    const ui::testing::Point from = ui::testing::centre_of(*slider);
    // Drags from the middle to 3 pixels short of the right end, at the same height. The slider's x
    // is relative to the popup, hence the popup's x in the sum.
    ui::testing::drag(from, {slider->x() + popup->x() + slider->w() - 3, from.y});
    pump_until([&] { return popup->visible() == 0; });
    const auto volumes = posted<UiMessage::SetUserVolume>();
    // The whole drag yields a single message. The popup has closed by then, so no later one can
    // follow from it.
    ASSERT_EQ(volumes.size(), 1U);
    EXPECT_GT(volumes[0].volume, 1.5F);
    EXPECT_EQ(volumes[0].id, 3U);
    EXPECT_EQ(volumes[0].name, "carol");
    EXPECT_FALSE(popup->visible());
}

TEST_F(SidebarTest, LosingFocusUntouchedSendsNothing) {
    sidebar_->open_user_popup(3, "carol", 1.0F, false, window_->x() + 300, window_->y() + 400);
    Fl_Window* popup = sidebar_->popup();
    pump_until([&] { return popup->visible() != 0; });
    // Without a window manager the server sends no focus change between our windows, so
    // the toolkit's focus moves from the popup to the main window here.
    Fl::focus(popup);
    Fl::focus(window_.get());
    EXPECT_TRUE(pump_until([&] { return popup->visible() == 0; }));
    EXPECT_TRUE(posted<UiMessage::SetUserVolume>().empty());
}

TEST_F(SidebarTest, StatsLineHeightAndColour) {
    // A capture rate of 100 and a loss of 0 are the quiet values: neither is printed and the line
    // stays grey. 41.6 is rounded to 42KB, and 3.25, an exact tie in binary, prints as 3.2.
    StreamStatsView view{"1080p 60fps", 41.6F, 3.25F, 2, 100, 0.0F};
    sidebar_->set_stream_stats(view);
    pump_until_idle();
    EXPECT_EQ(sidebar_->stats_line()->h(), 30);
    EXPECT_EQ(sidebar_->stats_line()->labelcolor(), palette::HINT_GREY);
    EXPECT_STREQ(sidebar_->stats_line()->label(), "  1080p 60fps · 2 watching\n  42KB · 3.2ms enc");
    view.capture_rate_percent = 99;
    view.loss_percent = 2.25F;
    sidebar_->set_stream_stats(view);
    EXPECT_EQ(sidebar_->stats_line()->labelcolor(), palette::WARNING_AMBER);
    EXPECT_STREQ(sidebar_->stats_line()->label(),
                 "  1080p 60fps · 2 watching\n  42KB · 3.2ms enc · 99% fps · loss 2.2%");
    const int scroll_before = sidebar_->scroll()->h();
    sidebar_->set_stream_stats(std::nullopt);
    pump_until_idle();
    EXPECT_FALSE(sidebar_->stats_line()->visible());
    // Hiding the line gives the scroll area its 30 pixels and 10 more that go with it.
    EXPECT_EQ(sidebar_->scroll()->h(), scroll_before + 30 + 10);
}

TEST_F(SidebarTest, MuteAndDeafenButtonsOnScreen) {
    sidebar_->rebuild_user_list(three_users(), OWN_ID);
    struct Case {
        bool muted, deafened;
        const char* mute_label;
        const char* deafen_label;
    };
    // The last case turns both off again, so labels, colours and icon must also return to their
    // plain state.
    for (const Case& c :
         {Case{true, false, "Unmute", "Deafen"}, Case{false, true, "Mute", "Undeafen"},
          Case{false, false, "Mute", "Deafen"}}) {
        sidebar_->set_muted(c.muted);
        sidebar_->set_deafened(c.deafened);
        pump_until_idle();
        SCOPED_TRACE(c.mute_label);
        EXPECT_STREQ(sidebar_->mute_button()->label(), c.mute_label);
        EXPECT_STREQ(sidebar_->deafen_button()->label(), c.deafen_label);
        auto corner = [&](const Fl_Widget& button) {
            return ui::testing::screen_colour(window_->x() + button.x() + 2,
                                              window_->y() + button.y() + 2);
        };
        EXPECT_EQ(corner(*sidebar_->mute_button()), c.muted ? palette::ACTIVE : palette::BUTTON);
        EXPECT_EQ(corner(*sidebar_->deafen_button()),
                  c.deafened ? palette::ACTIVE : palette::BUTTON);
        // Row 0 is the own user, alice. Either state puts an icon there, and it goes when both are
        // off.
        EXPECT_EQ(sidebar_->rows()[0].icon != nullptr, c.muted || c.deafened);
    }
}

}  // namespace
}  // namespace desktop
