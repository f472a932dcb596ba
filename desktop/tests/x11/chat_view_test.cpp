#include <sys/resource.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Pack.H>

#include "chat_support.hpp"
#include "desktop/ui/chat_view.hpp"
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
using chat_testing::gradient_png;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(std::uint8_t(v >> shift));
    }
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type,
               const std::vector<std::uint8_t>& data) {
    put_u32(out, std::uint32_t(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, std::uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// A valid 1-bit grey PNG of 20000 x 20000 pixels in a few KB: 400 million pixels once decoded.
std::vector<std::uint8_t> bomb_png() {
    constexpr std::uint32_t SIDE = 20'000;
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    put_u32(header, SIDE);
    put_u32(header, SIDE);
    header.insert(header.end(), {1, 0, 0, 0, 0});
    put_chunk(out, "IHDR", header);
    z_stream z{};
    deflateInit(&z, 9);
    const std::vector<std::uint8_t> row(1 + SIDE / 8, 0);
    std::vector<std::uint8_t> data(1 << 16), compressed;
    for (std::uint32_t y = 0; y < SIDE; ++y) {
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = uInt(row.size());
        do {
            z.next_out = data.data();
            z.avail_out = uInt(data.size());
            deflate(&z, y + 1 == SIDE ? Z_FINISH : Z_NO_FLUSH);
            compressed.insert(compressed.end(), data.data(), z.next_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    put_chunk(out, "IDAT", compressed);
    put_chunk(out, "IEND", {});
    return out;
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The first horizontal run of at least `length` pixels of `colour` inside the rectangle.
std::optional<Point> find_run(const ui::RgbaImage& screen, int x0, int y0, int w, int h,
                              unsigned colour, int length) {
    for (int y = y0; y < y0 + h; ++y) {
        int run = 0;
        for (int x = x0; x < x0 + w; ++x) {
            run = (pixel_at(screen, x, y) << 8) == colour ? run + 1 : 0;
            if (run == length) {
                return Point{x - length + 1, y};
            }
        }
    }
    return std::nullopt;
}

class ChatViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window_ = std::make_unique<Fl_Double_Window>(20, 20, 600, 500, "Chat view bench");
        window_->color(palette::WINDOW_BG);
        view_ = std::make_unique<ChatView>(10, 10, 580, 480);
        window_->end();
        window_->resizable(&view_->scroll());
        window_->show();
        pump_until([&] { return window_->visible() != 0; });
    }
    void TearDown() override {
        screenshot_if_failed();
        view_.reset();
        window_.reset();
        pump_until_idle();
    }

    Fl_Pack& pack() {
        for (int i = 0; i < view_->scroll().children(); ++i) {
            if (auto* pack = dynamic_cast<Fl_Pack*>(view_->scroll().child(i))) {
                return *pack;
            }
        }
        throw std::runtime_error("no pack");
    }

    // The row's rectangle in window pixels, after the pack has placed it.
    const Fl_Widget& shown_row(std::size_t index) {
        pump_until_idle();
        return *view_->rows().at(index).widget;
    }

    nlohmann::json chat_dump() {
        const auto dump = ui::dump_windows();
        for (const auto& window : dump["windows"]) {
            if (window["title"] == "Chat view bench") {
                return window["chat"];
            }
        }
        return nullptr;
    }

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
            yellow += (px >> 16) > 0xc0 && ((px >> 8) & 0xff) > 0x90 && (px & 0xff) < 0x60;
        }
    }
    EXPECT_GT(yellow, 30);

    const Fl_Widget& image = shown_row(3);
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
    Fl_Widget* first = view_->rows().front().widget;
    EXPECT_EQ(pack().children(), 500);
    view_->add_text_row("row 500");
    EXPECT_EQ(view_->rows().size(), 500u);
    EXPECT_EQ(pack().children(), 500);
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

    const int above = bottom() - 4 - 41;  // more than 40 px above the bottom
    view_->scroll().scroll_to(0, above);
    view_->add_text_row("while reading");
    EXPECT_EQ(view_->scroll().yposition(), above);

    view_->scroll().scroll_to(0, bottom() - 4 - 40);
    view_->add_text_row("near the bottom");
    EXPECT_EQ(view_->scroll().yposition(), bottom());
}

TEST_F(ChatViewTest, ResizingLaysRowsOutAgainWithoutScrolling) {
    const std::string long_text(40, 'w');
    for (int i = 0; i < 30; ++i) {
        view_->add_text_row(long_text + " " + long_text + " " + long_text);
    }
    view_->scroll().scroll_to(0, 100);
    const int wide_height = view_->rows()[0].height;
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
    const long before = peak_rss_kb();
    view_->add_image_row("mallory", bomb);
    view_->add_image_row("mallory", truncated);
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
    int x = 0, y = 0, w = 0, h = 0;
    Fl::screen_work_area(x, y, w, h, 0);
    const auto expected = image_window_size({4000, 3000}, {w, h});
    EXPECT_EQ(opened->w(), expected.width);
    EXPECT_EQ(opened->h(), expected.height);
    if (w == 1280 && h == 1024) {
        EXPECT_EQ(expected, (PixelSize{1160, 870}));
    }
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
    while (Fl_Window* win = Fl::first_window()) {
        if (win == window_.get()) {
            break;
        }
        win->do_callback();
        pump_until_idle();
    }
}

}  // namespace
}  // namespace desktop::chat
