/*
 * Runs a private Xvfb for tests, with an optional window manager and tray host. The server picks
 * its own display number and reports it through a pipe; read_display() turns that into the name
 * which the helpers get as DISPLAY. Each helper is waited for through the X selection it claims,
 * so the window manager normally runs before the tray host starts.
 */
#include "ui/testing/x_server.hpp"

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace ui::testing {

namespace {

// Reads the display number Xvfb writes to the pipe once it accepts connections.
std::string read_display(int fd) {
    std::string digits;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // The short poll only lets the 30-second limit be checked regularly. Digits arrive one
        // byte at a time until the newline: "99\n" gives ":99".
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char c = 0;
        // End of file means that the write end is closed everywhere, so no number can come any
        // more.
        if (read(fd, &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            return ":" + digits;
        }
        digits += c;
    }
    throw std::runtime_error("Xvfb did not report its display");
}

// Polls until someone owns the selection: a window manager WM_S0, a tray host its tray.
void wait_for_selection(const std::string& display, const char* selection) {
    // Best effort: if the display cannot be opened or ten seconds pass without an owner, it
    // returns without an error and the caller carries on.
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) {
        return;
    }
    const Atom atom = XInternAtom(x, selection, False);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (XGetSelectionOwner(x, atom) == None && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(x);
}

}  // namespace

XServer::XServer(Options options) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string size =
        std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    try {
        // -noreset: otherwise the server resets whenever its last client leaves, refusing the
        // connections made meanwhile and forgetting what the tests set up.
        std::vector<std::string> argv{"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                      "-screen",   "0",          size,
                                      "-nolisten", "tcp",        "-noreset"};
        if (!options.shared_memory) {
            argv.insert(argv.end(), {"-extension", "MIT-SHM"});
        }
        server_.emplace(std::move(argv));
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    // The parent must drop its copy of the write end. Otherwise read_display() would get no end of
    // file when Xvfb dies or never started, and would wait out its full time limit.
    close(fds[1]);
    try {
        display_ = read_display(fds[0]);
    } catch (...) {
        close(fds[0]);
        throw;
    }
    close(fds[0]);
    if (options.window_manager) {
        window_manager_.emplace(std::vector<std::string>{"openbox"},
                                std::map<std::string, std::string>{{"DISPLAY", display_}});
        wait_for_selection(display_, "WM_S0");
    }
    if (options.tray_host) {
        tray_host_.emplace(
            std::vector<std::string>{"trayer", "--edge", options.tray_edge, "--align",
                                     options.tray_align, "--widthtype", "pixel", "--width",
                                     std::to_string(options.tray_width)},
            std::map<std::string, std::string>{{"DISPLAY", display_}});
        wait_for_selection(display_, "_NET_SYSTEM_TRAY_S0");
    }
}

}  // namespace ui::testing
