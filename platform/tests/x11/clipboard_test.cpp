/*
 * Reads the clipboard of an X server that the fixture holds for each test. In most tests,
 * generated bytes go through a temporary file to an xclip child process, which owns the selection
 * while read_clipboard asks for it over the same display. A read can end in three ways, and the
 * tests keep them apart: the bytes, success without a value, or an error with a message. The owner
 * must hold the selection before the read starts, or the read would find nothing.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "platform/clipboard.hpp"
#include "ui/testing/process.hpp"
#include "ui/testing/x_server.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The fixed seed gives the same bytes for the same size on each run, so a failure can be repeated.
Bytes noise(std::size_t size) {
    std::mt19937 random(7);
    Bytes bytes(size);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

// Uses a connection of its own for each call. A display that cannot be opened counts as not owned,
// so a polling caller simply tries again.
bool clipboard_owned(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) {
        return false;
    }
    const bool owned = XGetSelectionOwner(x, XInternAtom(x, "CLIPBOARD", False)) != None;
    XCloseDisplay(x);
    return owned;
}

class ClipboardTest : public ::testing::Test {
  protected:
    // xclip owns the clipboard with `bytes` as `type` until the test ends.
    void offer(const Bytes& bytes, const std::string& type) {
        const auto file = std::filesystem::temp_directory_path() /
                          ("clipboard-test-" + std::to_string(::getpid()));
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before xclip opens it.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        file_ = file;
        // With -quiet xclip stays in the foreground, so ending this process also ends the
        // ownership; otherwise it would carry on in a forked child.
        owner_.emplace(std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t",
                                                type, "-i", file.string()},
                       std::map<std::string, std::string>{{"DISPLAY", server_.display()}});
        // Waits up to 200 * 10 ms = 2 s for xclip to take the selection.
        for (int i = 0; i < 200 && !clipboard_owned(server_.display()); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(clipboard_owned(server_.display()));
    }
    void TearDown() override {
        owner_.reset();
        if (!file_.empty()) {
            std::filesystem::remove(file_);
        }
    }

    ClipboardRead how() const { return {.display = server_.display()}; }

    // Declared before owner_, so the server outlives the client that is connected to it.
    ui::testing::XServer server_{{.width = 320, .height = 240}};
    std::optional<ui::testing::Process> owner_;
    std::filesystem::path file_;
};

// Up to about 1 MB xclip sends the data whole; above, in increments.
TEST_F(ClipboardTest, WholeAndIncrementalTransfersArriveIntact) {
    for (const std::size_t size : {std::size_t(5), std::size_t(400'000), std::size_t(5'000'000)}) {
        SCOPED_TRACE(size);
        const Bytes sent = noise(size);
        offer(sent, "image/png");
        const auto read = read_clipboard("image/png", how());
        ASSERT_TRUE(read) << read.error().message;
        ASSERT_TRUE(read->has_value());
        EXPECT_TRUE(**read == sent);
        // Gives the selection up before the next size; otherwise the wait in offer could be
        // satisfied by the old owner.
        owner_.reset();
    }
}

TEST_F(ClipboardTest, NoOwnerOrNoSuchFormIsNothingToRead) {
    const auto unowned = read_clipboard("image/png", how());
    ASSERT_TRUE(unowned) << unowned.error().message;
    EXPECT_FALSE(unowned->has_value());

    // Now there is an owner, but only for another type. That too must read as success without a
    // value, not as an error.
    offer(noise(100), "text/plain");
    const auto other = read_clipboard("image/png", how());
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_FALSE(other->has_value());
}

TEST_F(ClipboardTest, MoreThanTheLimitIsRefusedWholeOrInIncrements) {
    struct Case {
        std::size_t size;
        std::size_t limit;
        const char* message;
    };
    // Sizes on either side of xclip's switch to increments, each above its limit: 400,000 bytes
    // against 262,144, then 5,000,000 against 2,097,152.
    for (const Case& c :
         {Case{400'000, 256 * 1024, "the clipboard holds more than 256 KB"},
          Case{5'000'000, 2 * 1024 * 1024, "the clipboard holds more than 2048 KB"}}) {
        SCOPED_TRACE(c.size);
        offer(noise(c.size), "image/png");
        ClipboardRead limited = how();
        limited.max_bytes = c.limit;
        const auto read = read_clipboard("image/png", limited);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.message);
        owner_.reset();
    }
}

// An owner that takes the clipboard and never answers a request.
TEST_F(ClipboardTest, AnOwnerThatNeverAnswersIsGivenUpOnAtTheTimeLimit) {
    Display* silent = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(silent, nullptr);
    const Window window =
        XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), window, CurrentTime);
    // Makes sure the server has handled the ownership before the read begins. After this the
    // connection takes no more events, so the request stays unanswered.
    XSync(silent, False);

    ClipboardRead quick = how();
    quick.time_limit = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const auto read = read_clipboard("image/png", quick);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "the clipboard's owner did not finish sending in time");
    // The lower bound shows that the limit was really waited out; the upper one is wide to allow
    // for a slow machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    XCloseDisplay(silent);
}

}  // namespace
}  // namespace platform
