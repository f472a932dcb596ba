/*
 * Drives a running program through two channels: SIGUSR1 makes it write a JSON dump of its
 * windows, and XTest sends it pointer events. dump() clears the old file, signals, waits for the
 * new file and parses it; wait_until() repeats that until a caller's test holds. The free
 * functions then find a window or widget in the dump, centre_of() turns its record into a point,
 * and click() goes there. The dump file is shared state, so two dumps must not overlap: the second
 * would delete the file the first waits for.
 */
#include "tavrune_remote.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

// Last: Xlib's macros would rename names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace glass_to_glass {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace

TavruneRemote::TavruneRemote(Display* display, spawn::Pinned tavrune,
                             std::filesystem::path dump_path)
    : display_(display), tavrune_(std::move(tavrune)), dump_path_(std::move(dump_path)) {}

bool TavruneRemote::running() const {
    return tavrune_.running();
}

std::optional<Json> TavruneRemote::dump(std::chrono::milliseconds timeout) {
    std::error_code ignored;
    // With the old file gone, the mere existence of the path means a new dump. If it stayed, the
    // loop below would end at once with stale positions. A missing file is not an error here.
    std::filesystem::remove(dump_path_, ignored);
    if (!tavrune_.signal(SIGUSR1)) {
        return std::nullopt;
    }
    // The program renames the finished dump into place, so a file that exists is whole.
    const auto deadline = Clock::now() + timeout;
    while (!std::filesystem::exists(dump_path_)) {
        // A dead program ends the wait on the next 5 ms pass instead of using up the whole
        // timeout.
        if (Clock::now() > deadline || !running()) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::ifstream file(dump_path_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    // The false argument turns parse exceptions off, so malformed text comes back as a discarded
    // value and ends as an empty result.
    auto parsed = Json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("windows")) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<Json> TavruneRemote::wait_until(const std::function<bool(const Json&)>& ready,
                                              std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The deadline is tested between dumps only, and each dump has its own default limit of 10 s,
    // so the call can return later than `timeout`. A timeout of zero takes no dump.
    while (Clock::now() < deadline) {
        auto current = dump();
        if (!current) {
            return std::nullopt;
        }
        if (ready(*current)) {
            return current;
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

void TavruneRemote::click(int x, int y, unsigned button) {
    // Screen -1 means the screen the pointer is on. The button events carry no position, so the
    // motion must be processed first; each XSync waits until the server has done so.
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XSync(display_, False);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XSync(display_, False);
}

std::optional<Json> window_titled(const Json& dump,
                                  const std::function<bool(std::string_view)>& matches) {
    // A dump without the key gives an empty array and so no match. The match is returned as a copy
    // and outlives the dump.
    for (const auto& window : dump.value("windows", Json::array())) {
        if (matches(window.value("title", ""))) {
            return window;
        }
    }
    return std::nullopt;
}

std::optional<Json> widget_labelled(const Json& dump, std::string_view label) {
    for (const auto& window : dump.value("windows", Json::array())) {
        for (const auto& widget : window.value("widgets", Json::array())) {
            // The first match in dump order wins, across all windows.
            if (widget.value("label", "") == label) {
                return widget;
            }
        }
    }
    return std::nullopt;
}

std::optional<Json> widget_of_type(const Json& window, std::string_view type) {
    for (const auto& widget : window.value("widgets", Json::array())) {
        if (widget.value("type", "") == type) {
            return widget;
        }
    }
    return std::nullopt;
}

std::optional<Json> user_row(const Json& dump, std::string_view name) {
    for (const auto& window : dump.value("windows", Json::array())) {
        for (const auto& widget : window.value("widgets", Json::array())) {
            // contains() must come first, because [] on a const object requires the key to exist.
            if (widget.contains("sidebar_row") && widget["sidebar_row"].value("name", "") == name) {
                return widget;
            }
        }
    }
    return std::nullopt;
}

Point centre_of(const Json& record) {
    // Halves round down: x 10 and w 25 give 10 + 12 = 22. Missing fields count as 0.
    return {record.value("x", 0) + record.value("w", 0) / 2,
            record.value("y", 0) + record.value("h", 0) / 2};
}

std::optional<unsigned long> x_window_titled(Display* display, std::string_view title) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // Lists the root's direct children only, so a window that a window manager had put inside a
    // frame would not be found.
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) ==
        0) {
        return std::nullopt;
    }
    std::optional<unsigned long> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        // A window without a name leaves the pointer null. A fetched name belongs to the caller
        // and is freed in each pass, match or not.
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
            if (title == name) {
                found = children[i];
            }
            XFree(name);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

}  // namespace glass_to_glass
