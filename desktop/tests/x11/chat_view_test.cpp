/*
 * Exercises a ChatView in a real X window: tests add rows, send clicks and keys, then compare the
 * outcome with pixels, a dump of the windows, row records, the clipboard or files. The fixture
 * owns one window and one view for each test, and its helpers turn row numbers into screen points.
 * Positions count only after events have been pumped, because layout happens while drawing. Menus
 * and file choosers run loops of their own, so a test first registers what to do when one appears
 * and only then sends the click that opens it.
 */
#include <X11/Xatom.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Menu_Window.H>
#include <FL/Fl_Pack.H>
#include <FL/x.H>

#include "chat_support.hpp"
#include "desktop/ui/chat_view.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_folder.hpp"
#include "ui/dump.hpp"
#include "ui/testing/find.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::chat {
namespace {

namespace palette = ui::widgets::palette;
using namespace ui::testing;
using chat_testing::bomb_png;
using chat_testing::gradient_png;

// The kernel reports a high-water mark, in kilobytes on Linux. It never falls, so the difference
// of two calls shows growth past the earlier peak, including memory that has been freed again.
long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The first horizontal run of at least `length` pixels of `colour` inside the rectangle.
std::optional<Point> find_run(const ui::RgbaImage& screen, int x0, int y0, int w, int h,
                              unsigned colour, int length) {
    // The run counter starts afresh on each line, so a run cannot continue from the end of one
    // line into the next.
    for (int y = y0; y < y0 + h; ++y) {
        int run = 0;
        for (int x = x0; x < x0 + w; ++x) {
            // The shift turns a 0xRRGGBB pixel into FLTK's 0xRRGGBB00 colour layout, in which the
            // palette's constants are written.
            run = (pixel_at(screen, x, y) << 8) == colour ? run + 1 : 0;
            if (run == length) {
                // Steps back from the last pixel of the run to its first: a run of 20 completed at
                // x = 59 began at 40.
                return Point{x - length + 1, y};
            }
        }
    }
    return std::nullopt;
}

// The popup menu that is up: FLTK shows its menus in menu windows.
Fl_Window* shown_menu() {
    for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
        if (dynamic_cast<Fl_Menu_Window*>(w) && w->visible()) {
            return w;
        }
    }
    return nullptr;
}

// Right-clicks at `at`; `act` gets the menu from inside the menu's own loop and must close it.
// A press right after a window appears or a menu goes can miss: the click is tried again.
void with_menu(Point at, std::function<void(Fl_Window& menu)> act) {
    // Registered before any click, because the menu's loop holds control until the menu closes;
    // code placed after the click would come too late to act on it.
    chat_testing::WhenReady menu_up([] { return shown_menu() != nullptr; },
                                    [&] { act(*shown_menu()); });
    // Stops as soon as `act` has run, so a menu that did come up is not opened a second time.
    for (int attempt = 0; attempt < 3 && !menu_up.done(); ++attempt) {
        move_to(Point{at.x - 3, at.y});
        right_click(at);
    }
    EXPECT_TRUE(menu_up.done()) << "no menu came up";
}

// Picks item `index` (from 0) of the menu that is up, as a user does with the keys.
void choose_item(int index) {
    // The first Down lands on item 0, so the loop includes `index` itself: item 2 takes three
    // presses.
    for (int i = 0; i <= index; ++i) {
        chat_testing::send_keys({"Down"});
    }
    chat_testing::send_keys({"Return"});
}

// The name field of FLTK's file chooser while one is up.
Fl_File_Input* chooser_name_field() {
    // The cast relies on the type name matching exactly. A null result means that no chooser is up
    // yet, which is what the tests wait on.
    const auto found = find_by_type("Fl_File_Input");
    return found.empty() ? nullptr : static_cast<Fl_File_Input*>(found.front());
}

// Puts `path` in the chooser's name field, as a paste does, and accepts it with Return.
void choose_path(Fl_File_Input& field, const std::string& path) {
    // Return goes to the widget with the focus, so the field must take it before the key is sent.
    field.take_focus();
    field.value(path.c_str());
    field.position(field.size());
    chat_testing::send_keys({"Return"});
}

// The work area a window manager announces on the root window, while this lives.
class WorkArea {
  public:
    // `before_` is read before set() replaces the area, so the destructor has the earlier size to
    // put back.
    WorkArea(int w, int h) : before_(work_area()) { set({w, h}); }
    ~WorkArea() {
        // FLTK keeps the last area it read once the property is gone.
        set(before_);
        // The property may go only after set() has pumped for FLTK to read the old size; removed
        // earlier, the test's size would stay in force for later tests.
        XDeleteProperty(fl_display, RootWindow(fl_display, fl_screen), atom());
        XFlush(fl_display);
    }
    WorkArea(const WorkArea&) = delete;
    WorkArea& operator=(const WorkArea&) = delete;

    static PixelSize work_area() {
        // Needed because this can run before a window has opened the display; on an open display
        // the call does nothing.
        fl_open_display();
        int x = 0, y = 0, w = 0, h = 0;
        Fl::screen_work_area(x, y, w, h, 0);
        return {w, h};
    }

  private:
    static Atom atom() { return XInternAtom(fl_display, "_NET_WORKAREA", False); }

    static void set(PixelSize size) {
        // Xlib takes format 32 data as an array of long, even where long has 64 bits, so a 32-bit
        // element type would send wrong values. The four entries are x, y, width and height.
        const long area[4] = {0, 0, size.width, size.height};
        XChangeProperty(fl_display, RootWindow(fl_display, fl_screen), atom(), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
        XFlush(fl_display);
        // FLTK learns of the new area from an X event, so events are pumped until it reports the
        // size just set.
        pump_until([&] { return work_area() == size; });
    }

    PixelSize before_;
};

// Shows a view of 580 by 480 with a margin of 10 pixels inside a window of 600 by 500. Expected
// sizes and positions in the tests follow from these numbers.
class ChatViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window_ = std::make_unique<Fl_Double_Window>(20, 20, 600, 500, "Chat view bench");
        window_->color(palette::WINDOW_BG);
        // The window is FLTK's current group from its construction until end(), so the view
        // becomes its child here, although a separate pointer owns it.
        view_ = std::make_unique<ChatView>(10, 10, 580, 480);
        window_->end();
        // Changes of the window's size go to the scroll area, which the resizing test depends on.
        window_->resizable(&view_->scroll());
        window_->show();
        pump_until([&] { return window_->visible() != 0; });
    }
    void TearDown() override {
        // Must come first, while there is still a window to picture.
        screenshot_if_failed();
        // The view goes before the window: a widget's destructor takes it out of its parent,
        // whereas a group deletes the children it still has, so the reverse order would delete the
        // view twice.
        view_.reset();
        window_.reset();
        pump_until_idle();
    }

    Fl_Pack& pack() {
        // An Fl_Scroll also counts its two scrollbars as children, so the pack is looked up by
        // type, not by position.
        for (int i = 0; i < view_->scroll().children(); ++i) {
            if (auto* pack = dynamic_cast<Fl_Pack*>(view_->scroll().child(i))) {
                return *pack;
            }
        }
        throw std::runtime_error("no pack");
    }

    // The row's rectangle in window pixels, after the pack has placed it.
    const Fl_Widget& shown_row(std::size_t index) {
        // Fl_Pack positions its children as it draws, so coordinates read before the pump could be
        // stale.
        pump_until_idle();
        return *view_->rows().at(index).widget;
    }

    // Window coordinates of a point inside row `index`, to screen coordinates.
    Point in_row(std::size_t index, int dx, int dy) {
        const Fl_Widget& row = shown_row(index);
        return Point{window_->x() + row.x() + dx, window_->y() + row.y() + dy};
    }

    // A point on the first underlined link of row `index`.
    Point on_link(std::size_t index) {
        const Fl_Widget& row = shown_row(index);
        const auto screen = read_window(*window_);
        // Asking for 20 pixels in one line keeps the strokes of letters in the same colour from
        // passing as an underline.
        const auto underline =
            find_run(screen, row.x(), row.y(), row.w(), row.h(), palette::ACCENT_BLUE, 20);
        EXPECT_TRUE(underline) << "no underlined link in row " << index;
        // Five pixels right of the underline's start and five above it lies on the link's text.
        // Without an underline the test is marked as failed and the origin is returned, so the
        // caller still runs on.
        return underline ? Point{window_->x() + underline->x + 5, window_->y() + underline->y - 5}
                         : Point{};
    }

    // Finds the bench window by the title given in SetUp. The result is a JSON null when no window
    // has that title, hence the is_array() check before the first use.
    nlohmann::json chat_dump() {
        const auto dump = ui::dump_windows();
        for (const auto& window : dump["windows"]) {
            if (window["title"] == "Chat view bench") {
                return window["chat"];
            }
        }
        return nullptr;
    }

    // Declared before the view, so that the view is also destroyed first if TearDown does not run.
    std::unique_ptr<Fl_Double_Window> window_;
    std::unique_ptr<ChatView> view_;
};

TEST_F(ChatViewTest, RowsShowTimesNamesUnderlinedLinksEmojiPicturesImagesAndSystemLines) {
    view_->add_text_row("Lobby: welcome to the server");
    view_->add_message_row("alice", "hi :joy: see www.example.com.");
    view_->add_message_row("bob", "two lines\nand @@ symbols & https://x.org/a(b) :heart:");
    view_->add_image_row("carol", gradient_png(1280, 720));
    view_->add_image_row("mallory", std::vector<std::uint8_t>{1, 2, 3});
    view_->add_text_row("Disconnected: server closed");
    pump_until_idle();

    const auto dump = chat_dump();
    ASSERT_TRUE(dump.is_array());
    ASSERT_EQ(dump.size(), 6u);
    EXPECT_EQ(dump[0]["kind"], "system");
    EXPECT_EQ(dump[1]["kind"], "message");
    EXPECT_EQ(dump[1]["text"], "hi 😂 see www.example.com.");
    EXPECT_EQ(dump[3]["kind"], "image");
    // The width of 1280 is reduced to 360, and 720 * 360 / 1280 = 202.5, of which 202 is expected.
    EXPECT_EQ(dump[3]["w"], 360);
    EXPECT_EQ(dump[3]["h"], 202);
    EXPECT_EQ(dump[4]["text"], "mallory sent an image that could not be displayed");
    EXPECT_EQ(dump[4]["kind"], "system");

    const auto screen = read_window(*window_);
    save_png(screen, artifact_name());
    const Fl_Widget& message = shown_row(1);
    EXPECT_EQ(pixel_at(screen, message.x() + 2, message.y() + 2) << 8, palette::PANEL);
    // The link is underlined in the accent colour along its whole width.
    EXPECT_TRUE(find_run(screen, message.x(), message.y(), message.w(), message.h(),
                         palette::ACCENT_BLUE, 60));
    // 😂 is drawn as its picture: yellow pixels, which no text colour has.
    int yellow = 0;
    for (int y = message.y(); y < message.y() + message.h(); ++y) {
        for (int x = message.x(); x < message.x() + message.w(); ++x) {
            const auto px = pixel_at(screen, x, y);
            // Adds one for a pixel with strong red, fairly strong green and little blue.
            yellow += (px >> 16) > 0xc0 && ((px >> 8) & 0xff) > 0x90 && (px & 0xff) < 0x60;
        }
    }
    EXPECT_GT(yellow, 30);

    const Fl_Widget& image = shown_row(3);
    // The picture fills rows 23 to 224 of the widget and columns 10 to 369. The frame pixels
    // checked next lie just outside two opposite corners, at (9, 22) and (370, 225).
    EXPECT_EQ(image.h(), 202 + 27);
    EXPECT_EQ(pixel_at(screen, image.x() + 9, image.y() + 22) << 8, palette::METER_FRAME);
    EXPECT_EQ(pixel_at(screen, image.x() + 10 + 360, image.y() + 22 + 203) << 8,
              palette::METER_FRAME);
    // The gradient's left edge is dark red-free blue; its right edge red.
    EXPECT_LT(pixel_at(screen, image.x() + 11, image.y() + 24) >> 16, 0x20u);
    EXPECT_GT(pixel_at(screen, image.x() + 368, image.y() + 24) >> 16, 0xe0u);
}

TEST_F(ChatViewTest, TheCapDropsTheOldestRowAndItsWidget) {
    for (int i = 0; i < 500; ++i) {
        view_->add_text_row("row " + std::to_string(i));
    }
    // Kept only to compare addresses: once the cap has dropped the row, this pointer must not be
    // dereferenced.
    Fl_Widget* first = view_->rows().front().widget;
    EXPECT_EQ(pack().children(), 500);
    view_->add_text_row("row 500");
    EXPECT_EQ(view_->rows().size(), 500u);
    EXPECT_EQ(pack().children(), 500);
    // Fl_Group::find() returns the number of children when the widget is not among them.
    EXPECT_EQ(pack().find(first), pack().children());
    EXPECT_EQ(chat_dump()[0]["text"], "row 1");
    EXPECT_EQ(chat_dump()[499]["text"], "row 500");
    int sum = 0;
    for (const auto& row : view_->rows()) {
        sum += row.height + ROW_SPACING;
    }
    EXPECT_EQ(view_->scroll().yposition(), sum - view_->scroll().h() + 4);
}

TEST_F(ChatViewTest, FollowsNewRowsOnlyNearTheBottom) {
    // Works out the lowest scroll offset from the current rows at each call, so it must be called
    // again after a row is added. It is 0 while everything fits.
    const auto bottom = [&] {
        int sum = 0;
        for (const auto& row : view_->rows()) {
            sum += row.height + ROW_SPACING;
        }
        return std::max(sum - view_->scroll().h() + 4, 0);
    };
    view_->add_text_row("one");
    view_->add_text_row("two");
    EXPECT_EQ(view_->scroll().yposition(), 0);  // everything fits
    for (int i = 0; i < 40; ++i) {
        view_->add_text_row("filler " + std::to_string(i));
    }
    EXPECT_EQ(view_->scroll().yposition(), bottom());

    // Together with the 40 used below, this pins the limit exactly: at 41 pixels from the end a
    // new row leaves the offset alone, at 40 the view follows.
    const int above = bottom() - 4 - 41;  // more than 40 px above the bottom
    view_->scroll().scroll_to(0, above);
    view_->add_text_row("while reading");
    EXPECT_EQ(view_->scroll().yposition(), above);

    view_->scroll().scroll_to(0, bottom() - 4 - 40);
    view_->add_text_row("near the bottom");
    EXPECT_EQ(view_->scroll().yposition(), bottom());
}

TEST_F(ChatViewTest, TheScrollBarShowsOnlyWhenTheRowsDoNotFit) {
    view_->add_text_row("one");
    view_->add_text_row("two");
    pump_until_idle();
    EXPECT_FALSE(view_->scroll().scrollbar.visible());
    save_png(read_window(*window_), artifact_name("fits"));
    // Rows up to the area's last inner pixel still fit.
    while (true) {
        int sum = 0;
        for (const auto& row : view_->rows()) {
            sum += row.height + ROW_SPACING;
        }
        // Stops when one more row of the same height would be too much. With an area of 100 and
        // rows of 20, spacing included, the fifth is added, as 80 + 20 is not above 100, and a
        // sixth is not.
        if (sum + view_->rows().front().height + ROW_SPACING > view_->scroll().h()) {
            break;
        }
        view_->add_text_row("more");
    }
    pump_until_idle();
    EXPECT_FALSE(view_->scroll().scrollbar.visible());

    for (int i = 0; i < 5; ++i) {
        view_->add_text_row("filler " + std::to_string(i));
    }
    pump_until_idle();
    EXPECT_TRUE(view_->scroll().scrollbar.visible());
    save_png(read_window(*window_), artifact_name("does-not-fit"));
}

TEST_F(ChatViewTest, ResizingLaysRowsOutAgainWithoutScrolling) {
    // Three such words to a row give the text places to wrap, so a narrower view needs more lines.
    const std::string long_text(40, 'w');
    for (int i = 0; i < 30; ++i) {
        view_->add_text_row(long_text + " " + long_text + " " + long_text);
    }
    view_->scroll().scroll_to(0, 100);
    const int wide_height = view_->rows()[0].height;
    // The window loses 340 pixels of width and the view with it, from 580 to 240; the scrollbar
    // and 4 pixels more come off that for the rows.
    window_->size(260, 500);
    pump_until_idle();
    EXPECT_EQ(view_->row_width(), 240 - Fl::scrollbar_size() - 4);
    EXPECT_GT(view_->rows()[0].height, wide_height);
    EXPECT_EQ(view_->rows()[0].widget->h(), view_->rows()[0].height);
    // FLTK's scroll area may move by a pixel while its scrollbar is rebuilt; no jump to the end.
    EXPECT_NEAR(view_->scroll().yposition(), 100, 1);

    window_->size(60, 500);  // the view 40 px wide: rows stay at 60
    pump_until_idle();
    EXPECT_EQ(view_->row_width(), 60);
}

TEST_F(ChatViewTest, APictureBombAndATruncatedPictureBecomeLinesWithoutDecoding) {
    const auto bomb = bomb_png();
    EXPECT_LT(bomb.size(), 200'000u);
    auto truncated = gradient_png(64, 64);
    truncated.resize(truncated.size() / 2);
    // Read after both pictures are built, so the memory used to make them is already part of the
    // peak.
    const long before = peak_rss_kb();
    view_->add_image_row("mallory", bomb);
    view_->add_image_row("mallory", truncated);
    // The limit is 64 MiB in kilobytes. As the peak is measured, even a short-lived buffer for the
    // decoded pixels would count.
    EXPECT_LT(peak_rss_kb() - before, 64 * 1024);
    ASSERT_EQ(view_->rows().size(), 2u);
    for (const auto& row : view_->rows()) {
        EXPECT_EQ(row.info->kind, RowInfo::Kind::System);
        EXPECT_EQ(row.info->text, "mallory sent an image that could not be displayed");
    }
}

TEST_F(ChatViewTest, LinksOpenThroughXdgOpenWithTheAddressAsItsOneArgument) {
    view_->add_message_row("alice", "go www.example.com/a;b$(id)|x&y");
    const Fl_Widget& message = shown_row(0);
    const auto screen = read_window(*window_);
    const auto underline = find_run(screen, message.x(), message.y(), message.w(), message.h(),
                                    palette::ACCENT_BLUE, 40);
    ASSERT_TRUE(underline);
    {
        chat_testing::StubOpener opener;
        click(Point{window_->x() + underline->x + 5, window_->y() + underline->y - 5});
        EXPECT_EQ(opener.arguments(), "https://www.example.com/a;b$(id)|x&y\n");
    }
}

TEST_F(ChatViewTest, PicturesOpenInTheirOwnWindowFittedToTheWorkArea) {
    // Has to outlive the opening of both windows; its destructor restores the earlier area.
    const WorkArea area(1280, 1024);
    ASSERT_EQ(WorkArea::work_area(), (PixelSize{1280, 1024}));
    view_->add_image_row("alice", gradient_png(4000, 3000));
    const Fl_Widget& image = shown_row(0);
    click(Point{window_->x() + image.x() + 60, window_->y() + image.y() + 60});
    Fl_Window* opened = nullptr;
    pump_until([&] {
        for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
            if (w->label() && std::string(w->label()) == "alice — image") {
                opened = w;
            }
        }
        return opened != nullptr;
    });
    ASSERT_TRUE(opened);
    // Both sides shrink by the same factor: 1160 / 4000 = 0.29 and 3000 * 0.29 = 870, which stays
    // inside 1280 by 1024.
    EXPECT_EQ(opened->w(), 1160);
    EXPECT_EQ(opened->h(), 870);
    pump_until_idle();
    save_png(read_window(*opened), artifact_name("window"));
    // Each open is its own window; moved aside, the first one scales its picture anew.
    opened->resize(700, 600, 300, 200);
    pump_until_idle();
    save_png(read_window(*opened), artifact_name("resized"));
    click(Point{window_->x() + image.x() + 60, window_->y() + image.y() + 60});
    int count = 0;
    for (Fl_Window* win = Fl::first_window(); win; win = Fl::next_window(win)) {
        count += win->label() && std::string(win->label()) == "alice — image";
    }
    EXPECT_EQ(count, 2);
    // Closes windows through their callbacks, as their close buttons do. The first window is
    // fetched anew each time because closing one changes the list.
    while (Fl_Window* win = Fl::first_window()) {
        if (win == window_.get()) {
            break;
        }
        win->do_callback();
        pump_until_idle();
    }
}

TEST_F(ChatViewTest, RightClickMenusOfferWhatIsUnderThePointer) {
    view_->add_text_row("Lobby: welcome to the server");
    view_->add_message_row("alice", "see www.example.com now");
    view_->add_image_row("carol", gradient_png(320, 180));
    struct Case {
        const char* name;
        Point at;
        int height = 0;
        Point shown_at{};
    };
    Case cases[] = {
        {"system-line", in_row(0, 100, 10)},
        {"link", on_link(1)},
        {"message-without-link-there", in_row(1, 14, 10)},
        {"image", in_row(2, 100, 10)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        with_menu(c.at, [&](Fl_Window& menu) {
            pump_until_idle();
            save_png(read_window(menu), artifact_name(std::string("menu-") + c.name));
            // Size and place are copied out here because the menu is gone once Escape has been
            // handled; a height still at 0 afterwards means that no menu was measured.
            c.height = menu.h();
            c.shown_at = {menu.x(), menu.y()};
            chat_testing::send_keys({"Escape"});
        });
        EXPECT_GT(c.height, 0);
        EXPECT_EQ(c.shown_at.x, c.at.x);
        EXPECT_EQ(c.shown_at.y, c.at.y);
        EXPECT_EQ(shown_menu(), nullptr);
    }
    // One item on a system line and off the link, three on the link, two on a picture: every
    // item adds the same height.
    const int item = cases[3].height - cases[0].height;
    EXPECT_GT(item, 0);
    EXPECT_EQ(cases[1].height - cases[3].height, item);
    EXPECT_EQ(cases[2].height, cases[0].height);
}

TEST_F(ChatViewTest, MenuItemsCopyTheMessageOrTheLinkAndOpenTheLink) {
    view_->add_message_row("alice", "hi :joy: see www.example.com.");
    view_->add_text_row("Lobby: read https://example.org/rules first");
    struct Case {
        const char* what;
        Point at;
        int item;
        std::string clipboard;  // empty: the item opens `opened`
        std::string opened;
    };
    const Case cases[] = {
        {"copy message on its link", on_link(0), 0, "hi 😂 see www.example.com.", ""},
        {"copy message off the link", in_row(0, 14, 10), 0, "hi 😂 see www.example.com.", ""},
        {"copy link", on_link(0), 1, "https://www.example.com", ""},
        {"open link", on_link(0), 2, "", "https://www.example.com"},
        {"copy a system line", on_link(1), 0, "Lobby: read https://example.org/rules first", ""},
        {"open a system line's link", on_link(1), 2, "", "https://example.org/rules"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Overwrites the clipboard before each case. The first two expect the same text, so
        // without this the second could pass on what the first had copied.
        Fl::copy("-", 1, 1);
        chat_testing::StubOpener opener;
        with_menu(c.at, [&](Fl_Window&) { choose_item(c.item); });
        // An empty `clipboard` marks a case that opens a link, so the opener's record is checked
        // instead.
        if (c.clipboard.empty()) {
            EXPECT_EQ(opener.arguments(), c.opened + "\n");
        } else {
            EXPECT_EQ(chat_testing::read_clipboard(), c.clipboard);
        }
    }
}

TEST_F(ChatViewTest, SaveImageWritesTheReceivedBytesUnderTheChosenNameWithPngAdded) {
    const auto png = gradient_png(300, 200);
    view_->add_image_row("../../.bashrc", png);
    const test_support::TempFolder folder("chat-test-save-");
    const auto& dir = folder.path();
    struct Case {
        const char* chosen;
        const char* written;
    };
    // A name without an extension gains .png, while one that already has an extension is used as
    // it stands.
    const Case cases[] = {{"shot", "shot.png"}, {"kept.name", "kept.name"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        std::string suggested;
        const chat_testing::WhenReady chooser(
            [] { return chooser_name_field() != nullptr; },
            [&] {
                Fl_File_Input& field = *chooser_name_field();
                // Read before choose_path() overwrites the field with the test's own name.
                suggested = std::filesystem::path(field.value()).filename().string();
                pump_until_idle();
                save_png(read_window(*field.window()),
                         artifact_name(std::string("chooser-") + c.chosen));
                choose_path(field, (dir / c.chosen).string());
            });
        with_menu(in_row(0, 100, 10), [](Fl_Window&) { choose_item(1); });
        EXPECT_TRUE(chooser.done());
        // The sender's name cannot steer where the picture lands.
        EXPECT_EQ(suggested, "_.._.bashrc.png");
        EXPECT_EQ(chat_testing::read_file(dir / c.written), png);
    }
    // The picture must exist only under the extended name, with no second file under the name as
    // typed.
    EXPECT_FALSE(std::filesystem::exists(dir / "shot"));

    test_support::LogCapture log({"tavrune::ui::chat_view"});
    // A folder that is a file cannot hold the picture, not even for root.
    chat_testing::write_file(dir / "plain", {1});
    const chat_testing::WhenReady chooser(
        [] { return chooser_name_field() != nullptr; },
        [&] { choose_path(*chooser_name_field(), (dir / "plain" / "shot").string()); });
    with_menu(in_row(0, 100, 10), [](Fl_Window&) { choose_item(1); });
    EXPECT_TRUE(chooser.done());
    EXPECT_EQ(log.count_starting_with("warning Failed to save image: "), 1u);
}

// 500 pictures of 1 MiB each: beyond the bound the oldest rows keep only what they show.
TEST_F(ChatViewTest, PicturesBeyondTheMemoryBoundLetGoOfTheirPngOldestFirst) {
    const auto png = chat_testing::noise_png(590, 590);
    // Bounds the size from both sides, so 500 copies come to at least 500 MB while no single PNG
    // exceeds 1 MiB.
    ASSERT_GT(png.size(), 1000000u);
    ASSERT_LE(png.size(), std::size_t(1) << 20);
    for (int i = 0; i < 500; ++i) {
        view_->add_image_row("dave " + std::to_string(i), png);
    }
    const auto& rows = view_->rows();
    ASSERT_EQ(rows.size(), 500u);
    const PixelSize shown = rows.front().info->picture;
    EXPECT_EQ(shown, (PixelSize{280, 280}));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].info->picture, shown);
        // Released rows come first, those that kept their PNG after them.
        if (rows[i].info->original) {
            ++kept;
        } else {
            // Once a row with its PNG has been counted, a released row after it fails here, so the
            // released ones must form an unbroken block at the start.
            EXPECT_EQ(kept, 0u);
        }
    }
    EXPECT_TRUE(rows.back().info->original);
    EXPECT_LT(kept, 500u);
    // The shown pictures stay whatever the bound; on top of them at most the bound, or the
    // newest PNG when they alone take more.
    const std::size_t pictures = 500 * std::size_t(shown.width) * std::size_t(shown.height) * 4;
    EXPECT_LE(view_->picture_bytes(), std::max(PICTURE_MEMORY_BOUND, pictures + png.size()));
    EXPECT_EQ(chat_dump()[0]["original"], false);
    EXPECT_EQ(chat_dump()[499]["original"], true);

    // Opening a picture that was let go says so, from its menu and from a click alike. The
    // view shows the newest row and the lower part of the one before it.
    ASSERT_FALSE(rows[498].info->original);
    for (const bool from_menu : {true, false}) {
        SCOPED_TRACE(from_menu ? "menu" : "click");
        std::string said;
        const chat_testing::WhenReady notice(
            [] { return !find_by_label("This picture is no longer available.").empty(); },
            [&] {
                Fl_Widget* text = find_by_label("This picture is no longer available.").front();
                pump_until_idle();
                save_png(read_window(*text->window()),
                         artifact_name(from_menu ? "unavailable-menu" : "unavailable-click"));
                // The text is copied before the notice is closed, since the label may not outlive
                // its window.
                said = text->label();
                text->window()->do_callback();
            });
        if (from_menu) {
            with_menu(in_row(498, 100, 200), [](Fl_Window&) { choose_item(0); });
        } else {
            click(in_row(498, 60, 200));
        }
        // The click can return before the notice has appeared, so events are pumped until it has
        // been read and closed.
        pump_until([&] { return notice.done(); });
        EXPECT_EQ(said, "This picture is no longer available.");
    }
    // The newest row still has its PNG, so the same kind of click opens the picture's window
    // instead of the notice.
    click(in_row(499, 60, 60));
    Fl_Window* opened = nullptr;
    pump_until([&] {
        for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
            if (w->label() && std::string(w->label()) == "dave 499 — image") {
                opened = w;
            }
        }
        return opened != nullptr;
    });
    ASSERT_TRUE(opened);
    opened->do_callback();
    pump_until_idle();
}

}  // namespace
}  // namespace desktop::chat
