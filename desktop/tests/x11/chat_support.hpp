#pragma once

// Helpers of the chat window tests: work done inside another loop (popup menus and dialogs
// run their own), the X clipboard read back and filled through xclip, test pictures, and a
// stub xdg-open that records its arguments.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <FL/Fl.H>
#include <FL/x.H>
#include <gtest/gtest.h>

#include "chat_pictures.hpp"
#include "desktop/ui/clipboard_image.hpp"
#include "ui/testing/process.hpp"
#include "ui/testing/pump.hpp"

namespace desktop::chat::chat_testing {

// Runs `work` once, from whichever FLTK loop is running (a menu's, a dialog's), as soon as
// `ready()` holds, for as long as this lives.
class WhenReady {
  public:
    WhenReady(std::function<bool()> ready, std::function<void()> work)
        : ready_(std::move(ready)), work_(std::move(work)) {
        Fl::add_check(check, this);
    }
    ~WhenReady() { Fl::remove_check(check, this); }
    WhenReady(const WhenReady&) = delete;
    WhenReady& operator=(const WhenReady&) = delete;

    bool done() const { return done_; }

  private:
    static void check(void* data) {
        auto& self = *static_cast<WhenReady*>(data);
        if (!self.done_ && self.ready_()) {
            self.done_ = true;
            self.work_();
        }
    }

    std::function<bool()> ready_;
    std::function<void()> work_;
    bool done_ = false;
};

// Presses and releases the keys (X keysym names) without running the FLTK loop: for use from
// inside a menu's own loop, which then takes them.
inline void send_keys(std::initializer_list<const char*> keysyms) {
    for (const char* name : keysyms) {
        const KeyCode code = XKeysymToKeycode(fl_display, XStringToKeysym(name));
        XTestFakeKeyEvent(fl_display, code, True, CurrentTime);
        XTestFakeKeyEvent(fl_display, code, False, CurrentTime);
    }
    XFlush(fl_display);
}

// The clipboard's text as another program sees it; the FLTK loop answers meanwhile.
inline std::string read_clipboard() {
    auto reader = std::async(std::launch::async, [] {
        std::string out;
        if (FILE* pipe = popen("xclip -o -selection clipboard 2>/dev/null", "r")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
                out.append(buffer, n);
            }
            pclose(pipe);
        }
        return out;
    });
    ui::testing::pump_until(
        [&] { return reader.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    return reader.get();
}

inline std::filesystem::path temp_dir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() /
               ("chat-test-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The image sits on the X clipboard, served by xclip until this ends.
class ClipboardImage {
  public:
    explicit ClipboardImage(const Png& png) : dir_(temp_dir("clipboard")) {
        write_file(dir_ / "clip.png", png);
        server_.emplace(std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t",
                                                 "image/png", "-i", (dir_ / "clip.png").string()});
        ui::testing::pump_until([] { return Fl::clipboard_contains(Fl::clipboard_image) != 0; });
    }
    ~ClipboardImage() {
        server_.reset();
        std::filesystem::remove_all(dir_);
    }

  private:
    std::filesystem::path dir_;
    std::optional<ui::testing::Process> server_;
};

// An xdg-open first in PATH that writes its arguments, one a line, to a file.
class StubOpener {
  public:
    StubOpener() : dir_(temp_dir("opener")), old_path_(std::getenv("PATH")) {
        const auto script = dir_ / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "args").string()
                              << ".tmp' && mv '" << (dir_ / "args").string() << ".tmp' '"
                              << (dir_ / "args").string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    ~StubOpener() {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }

    // The arguments of the first run, once it has written them.
    std::optional<std::string> arguments() const {
        const auto file = dir_ / "args";
        ui::testing::pump_until([&] { return std::filesystem::exists(file); });
        if (!std::filesystem::exists(file)) {
            return std::nullopt;
        }
        const auto bytes = read_file(file);
        return std::string(bytes.begin(), bytes.end());
    }

  private:
    std::filesystem::path dir_;
    std::string old_path_;
};

}  // namespace desktop::chat::chat_testing
