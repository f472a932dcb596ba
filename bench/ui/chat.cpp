// What the chat costs: laying 500 mixed rows out again for a new width, one more row with 500
// present, a full redraw of 500 rows with emoji, opening the emoji picker, the memory that 500
// text rows, 100 image rows and 500 image rows of 1 MiB take, and the pasted-screenshot
// pipeline attempt by attempt.

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/x.H>

#include "desktop/ui/chat.hpp"
#include "desktop/ui/chat_view.hpp"
#include "desktop/ui/clipboard_image.hpp"
#include "sections.hpp"
#include "ui/widgets/flex.hpp"

namespace bench_ui {

namespace {

using desktop::chat::ChatView;

// Measures the chat view in three stages: memory of rows in windows that are never shown, then
// timed layout, append and redraw in a shown one, then the emoji picker and the image encoding.
// The memory figures are differences between readings taken before and after the rows are added.
// Each memory block has its own scope, so its window and view are gone before the next baseline is
// read. The timed parts go through mean_ms, whose extra warm-up run also executes the work and its
// side effects.
std::size_t heap_kb() {
    return mallinfo2().uordblks / 1024;
}

// The second field of statm is the resident size in pages; with 4096-byte pages the factor is 4,
// so 1000 pages give 4000 KB.
long rss_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A desktop-like picture: smooth areas with some detail.
ui::RgbaImage screenshot(int w, int h, bool noisy) {
    // Filling with 255 makes every pixel opaque, as the loops below write only the three colour
    // bytes. The cast comes first so that the product is computed in size_t.
    ui::RgbaImage out{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255)};
    std::mt19937 random(7);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            auto* px = &out.pixels[(std::size_t(y) * w + x) * 4];
            // Grain is 0 to 63, so the XOR disturbs only the low six bits of red and green and the
            // large gradient survives.
            const int grain = noisy ? int(random() % 64) : 0;
            px[0] = std::uint8_t(x * 255 / w ^ grain);
            px[1] = std::uint8_t(y * 255 / h ^ grain);
            // A checkerboard of 40-pixel squares: at x 50, y 10 the sum is 1 + 0, odd, giving 200.
            px[2] = std::uint8_t((x / 40 + y / 40) % 2 ? 200 : 60);
        }
    }
    return out;
}

// Random pixels, which no deflate shrinks: a PNG about as large as its pixels.
ui::RgbaImage noise(int w, int h) {
    ui::RgbaImage out{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255)};
    std::mt19937 random(9);
    for (auto& byte : out.pixels) {
        byte = std::uint8_t(random());
    }
    return out;
}

// Cycles through five kinds of row, 100 of each, so that layout and redraw meet plain text, links,
// emoji, wrapping and pictures in equal shares.
void fill_mixed(ChatView& view, const desktop::chat::Png& picture) {
    for (int i = 0; i < 500; ++i) {
        switch (i % 5) {
            case 0:
                view.add_text_row("alice joined the server");
                break;
            case 1:
                view.add_message_row("bob",
                                     "see https://example.com/page :joy: and www.example.org");
                break;
            case 2:
                view.add_message_row("carol",
                                     "a longer message that wraps over more than one line "
                                     "once the view is narrow 🙂👍🎉 " +
                                         std::to_string(i));
                break;
            case 3:
                view.add_image_row("dave", picture);
                break;
            default:
                view.add_message_row("erin", "ok");
                break;
        }
    }
}

void pipeline(const char* name, const ui::RgbaImage& picture) {
    int attempt = 0;
    // Passed to fit_for_sending as its encoder, so each call is one attempt. It prints the size
    // and time and hands the result back unchanged; a failed encode shows as 0 KB.
    const auto timed = [&](const ui::RgbaImage& scaled) {
        const auto start = std::chrono::steady_clock::now();
        auto png = desktop::chat::encode_rgb_png(scaled);
        const std::chrono::duration<double, std::milli> spent =
            std::chrono::steady_clock::now() - start;
        std::printf("  %s attempt %d: %dx%d, %zu KB, encoded in %.1f ms\n", name, ++attempt,
                    scaled.width, scaled.height, png ? png->size() / 1024 : 0, spent.count());
        return png;
    };
    // This second clock spans the whole search, including the scaling between attempts and the
    // printing inside the callback.
    const auto start = std::chrono::steady_clock::now();
    auto fitted = desktop::chat::fit_for_sending(picture, timed);
    const std::chrono::duration<double, std::milli> spent =
        std::chrono::steady_clock::now() - start;
    std::printf("  %s: %s after %.1f ms in all (scaling included)\n", name,
                fitted ? "sent" : fitted.error().message.c_str(), spent.count());
}

}  // namespace

void chat() {
    const auto picture = desktop::chat::encode_rgb_png(screenshot(1280, 720, false));
    if (!picture) {
        std::abort();
    }
    {
        // Read before the window and view are created, so their own cost is part of the figure as
        // well as the 500 rows.
        const long before = rss_kb();
        const std::size_t heap_before = heap_kb();
        Fl_Double_Window text_window(0, 0, 700, 600);
        ChatView text_view(0, 0, 700, 600);
        text_window.end();
        for (int i = 0; i < 500; ++i) {
            text_view.add_message_row("bob",
                                      "a message of ordinary length :joy: " + std::to_string(i));
        }
        std::printf("500 text rows: RSS +%ld KB, heap in use +%zu KB\n", rss_kb() - before,
                    heap_kb() - heap_before);
    }
    {
        const long before = rss_kb();
        const std::size_t heap_before = heap_kb();
        Fl_Double_Window image_window(0, 0, 700, 600);
        ChatView image_view(0, 0, 700, 600);
        image_window.end();
        for (int i = 0; i < 100; ++i) {
            image_view.add_image_row("dave", *picture);
        }
        std::printf(
            "100 image rows of 1280x720 (%zu KB each as PNG): RSS +%ld KB, heap in use "
            "+%zu KB\n",
            picture->size() / 1024, rss_kb() - before, heap_kb() - heap_before);
    }
    {
        // 590 x 590 pixels at three colour bytes each are 1,044,300 bytes, just under 1 MiB, and
        // random data keeps the PNG about that large.
        const auto large = desktop::chat::encode_rgb_png(noise(590, 590));
        if (!large) {
            std::abort();
        }
        const long before = rss_kb();
        Fl_Double_Window image_window(0, 0, 700, 600);
        ChatView image_view(0, 0, 700, 600);
        image_window.end();
        for (int i = 0; i < 500; ++i) {
            image_view.add_image_row("dave", *large);
        }
        // Prints what the view says its pictures occupy next to the bound, so the two can be
        // compared with the growth of the process.
        std::printf(
            "500 image rows of 590x590 noise (%zu KB each as PNG): RSS +%ld KB, the rows hold "
            "%zu KB (bound %zu KB)\n",
            large->size() / 1024, rss_kb() - before, image_view.picture_bytes() / 1024,
            desktop::chat::PICTURE_MEMORY_BOUND / 1024);
    }

    Fl_Double_Window window(0, 0, 700, 600, "bench-ui chat");
    ChatView view(0, 0, 700, 600);
    window.end();
    window.show();
    fill_mixed(view, *picture);
    // Mapped and drawn once, so that a redraw draws.
    for (int i = 0; i < 50 && (!window.shown() || window.damage()); ++i) {
        // At most 50 waits of 20 ms, so a window that never gets drawn delays the run by about a
        // second instead of hanging it.
        Fl::wait(0.02);
    }
    XSync(fl_display, False);

    bool narrow = false;
    const double relayout = mean_ms(20, [&] {
        // Alternates between 400 and 700 so that every run really changes the width; a resize to
        // the same width would not measure a new layout.
        narrow = !narrow;
        view.scroll().resize(0, 0, narrow ? 400 : 700, 600);
    });
    std::printf("relayout of 500 mixed rows at a width change: %.2f ms\n", relayout);

    int n = 0;
    const double append = mean_ms(200, [&] {
        // The counter makes each row's text different from the one before.
        view.add_message_row("bob", "one more :joy: https://example.com " + std::to_string(++n));
    });
    std::printf("append_row with 500 rows present (the oldest goes): %.3f ms\n", append);

    const double redraw = mean_ms(50, [&] {
        // redraw() only marks the window; the flush draws it and the sync waits for the X server,
        // so the time covers the drawing itself.
        window.redraw();
        Fl::flush();
        XSync(fl_display, False);
    });
    std::printf("full redraw of the 500-row view with emoji: %.2f ms\n", redraw);
    window.hide();

    Fl_Double_Window bar_window(0, 400, 600, 300, "bench-ui chat bar");
    auto* row = new ui::widgets::Flex(ui::widgets::Flex::Direction::Row, 0, 0, 600, 300);
    // Built while the row is still the open group, so the new widgets become its children; the two
    // end() calls then close the groups from the inside out.
    auto chat_area = desktop::chat::build_chat_area();
    row->end();
    bar_window.end();
    bar_window.show();
    const double picker = mean_ms(5, [&] {
        desktop::chat::toggle_emoji_picker(*chat_area->popup, *chat_area->emoji_button,
                                           *chat_area->input, *chat_area->counter);
        Fl::flush();
        XSync(fl_display, False);
        // Closing within the run makes the next toggle open the picker again, and the check below
        // handles pending events before the run ends.
        desktop::chat::close_emoji_popup(*chat_area->popup);
        Fl::check();
    });
    std::printf("open the emoji picker (343 renders at 24 px) and close it: %.1f ms\n", picker);
    chat_area.reset();
    bar_window.hide();

    std::printf("clipboard pipeline for a 1920x1080 screenshot:\n");
    // The same picture without and with grain: the grain leaves deflate far less repetition, so
    // the second is the harder one to make small.
    pipeline("smooth", screenshot(1920, 1080, false));
    pipeline("noisy", screenshot(1920, 1080, true));
}

}  // namespace bench_ui
