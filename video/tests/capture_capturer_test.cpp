/*
 * Tests the capturer against FakeScreen, which supplies the monitor list and the pictures through
 * its factory, so that no real display is needed. Some tests cover opening, with its failures, and
 * following a monitor while the list changes. Others check the fake itself, since the capturer
 * tests rely on its script and on its pictures differing from one to the next. The last two cover
 * the handover of picture storage between the capturer and its user.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "log_capture.hpp"
#include "video/capture/capturer.hpp"
#include "video/capture/fake_screen.hpp"

namespace video::capture {
namespace {

using namespace std::chrono_literals;

// The sizes differ, so that a picture's size tells which monitor it shows.
const std::vector<Monitor> TWO_MONITORS = {
    {11, "LEFT", 0, 0, 1920, 1080},
    {12, "RIGHT", 1920, 0, 1280, 720},
};

TEST(Capturer, OpensTheMonitorAtItsIndexAndLogsIt) {
    FakeScreen screen(TWO_MONITORS);
    LogCapture log({"video::capture"});
    // Index 1, because a capturer that ignored its index and took the first monitor would pass
    // with 0.
    auto capturer = Capturer::open(1, Quality::Q1080p60, screen.factory());
    ASSERT_TRUE(capturer.ok()) << capturer.error().text();
    EXPECT_EQ(capturer->index(), 1u);
    EXPECT_EQ(capturer->monitor(), TWO_MONITORS[1]);
    EXPECT_TRUE(log.contains("info Capturer: monitor='RIGHT' (1280x720), target=1080p 60fps"));

    auto image = capturer->capture();
    ASSERT_TRUE(image.ok()) << image.error().text();
    EXPECT_EQ(image->width, 1280u);
    EXPECT_EQ(image->height, 720u);
    EXPECT_EQ(image->rgba.size(), 1280u * 720u * 4u);
    EXPECT_EQ(image->timestamp_ms, 0u);
}

TEST(Capturer, OpenFailuresCarryTheirTexts) {
    struct Case {
        const char* what;
        std::size_t index;
        std::optional<std::string> enumeration_failure;
        std::string text;
        CaptureError::Kind kind;
    };
    // Index 2 is the first one past a list of two, where an off-by-one check would let it through.
    const Case cases[] = {
        {"index at the list's length", 2, std::nullopt, "monitor index 2 not found",
         CaptureError::Kind::MonitorNotFound},
        {"index far beyond", 5, std::nullopt, "monitor index 5 not found",
         CaptureError::Kind::MonitorNotFound},
        {"no monitor list", 0, "no X display", "failed to enumerate monitors: no X display",
         CaptureError::Kind::EnumerateMonitors},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeScreen screen(TWO_MONITORS);
        screen.fail_enumeration(c.enumeration_failure);
        LogCapture log({"video::capture"});
        auto capturer = Capturer::open(c.index, Quality::Q720p30, screen.factory());
        ASSERT_FALSE(capturer.ok());
        EXPECT_EQ(capturer.error().text(), c.text);
        EXPECT_EQ(capturer.error().kind(), c.kind);
        // The info line belongs to a successful open, so a failed one must not log it.
        EXPECT_EQ(log.count_starting_with("info Capturer:"), 0u);
        EXPECT_EQ(screen.open_sources(), 0u) << "a failed open keeps no source";
    }
}

TEST(Capturer, FollowsTheMonitorBySizeAndIdentity) {
    FakeScreen screen(TWO_MONITORS);
    auto capturer = Capturer::open(1, Quality::Q720p30, screen.factory());
    ASSERT_TRUE(capturer.ok());

    // RIGHT changes size and moves to the front of the list: still found, at its new size.
    screen.set_monitors({{12, "RIGHT", 0, 0, 800, 600}, {11, "LEFT", 800, 0, 1920, 1080}});
    auto resized = capturer->capture();
    ASSERT_TRUE(resized.ok());
    // A capturer that kept only the index would now show LEFT at 1920x1080, and one that kept the
    // old size would give 1280x720.
    EXPECT_EQ(resized->width, 800u);
    EXPECT_EQ(resized->height, 600u);

    // Only LEFT remains. The capture must fail and not switch to a monitor that was not chosen.
    screen.set_monitors({TWO_MONITORS[0]});
    auto gone = capturer->capture();
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind(), CaptureError::Kind::Capture);
    EXPECT_EQ(gone.error().text(), "capture failed: monitor is gone");
}

// Pushed captures play first, in order and each with its own duration. Then come generated
// pictures with the set duration, until fail_captures turns them into failures.
TEST(FakeScreen, PlaysItsScriptThenItsDefaults) {
    FakeScreen screen;
    std::vector<std::chrono::nanoseconds> spent;
    screen.on_capture_time([&](std::chrono::nanoseconds d) { spent.push_back(d); });
    // Two by two pixels, a size unlike the default screen's, so it cannot be mistaken for a
    // generated picture.
    CapturedImage tiny{std::vector<std::uint8_t>(2 * 2 * 4, 7), 0, 2, 2};
    screen.push_capture({tiny, 3ms});
    screen.push_capture({std::string("scripted failure"), 25ms});
    screen.set_capture_duration(1ms);

    auto capturer = Capturer::open(0, Quality::Q720p30, screen.factory());
    ASSERT_TRUE(capturer.ok());
    auto first = capturer->capture();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->rgba, tiny.rgba);
    auto second = capturer->capture();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), "capture failed: scripted failure");

    auto third = capturer->capture();
    ASSERT_TRUE(third.ok());
    // Number 0, although two captures came before: scripted ones do not use up the numbers of
    // generated pictures.
    EXPECT_EQ(third->rgba, FakeScreen::generated_picture(1280, 720, 0).rgba);
    screen.fail_captures("always");
    auto fourth = capturer->capture();
    ASSERT_FALSE(fourth.ok());
    EXPECT_EQ(fourth.error().text(), "capture failed: always");

    EXPECT_EQ(screen.captures(), 4u);
    // Failed captures take time as well: the scripted one its 25 ms, the last one the default 1
    // ms.
    EXPECT_EQ(spent, (std::vector<std::chrono::nanoseconds>{3ms, 25ms, 1ms, 1ms}));
    EXPECT_EQ(screen.open_sources(), 1u);
    // Putting an error in the capturer's place destroys it, and its source must close with it.
    capturer = CaptureError::capture("released");
    EXPECT_EQ(screen.open_sources(), 0u);
}

TEST(FakeScreen, GeneratedPicturesAreOpaqueAndChangeEveryTime) {
    const auto a = FakeScreen::generated_picture(64, 8, 0);
    const auto b = FakeScreen::generated_picture(64, 8, 1);
    ASSERT_EQ(a.rgba.size(), 64u * 8u * 4u);
    EXPECT_NE(a.rgba, b.rgba);
    // Alpha is the fourth byte of each pixel, so the check starts at 3 and steps by 4.
    for (std::size_t i = 3; i < a.rgba.size(); i += 4) {
        ASSERT_EQ(a.rgba[i], 255);
    }
}

TEST(Capturer, ReturnedStorageIsFilledAgain) {
    FakeScreen screen;
    auto capturer = Capturer::open(0, Quality::Q720p30, screen.factory());
    ASSERT_TRUE(capturer.ok());
    auto first = capturer->capture();
    ASSERT_TRUE(first.ok());
    // Noted before the buffer is given back. Moving a vector keeps its storage, so the same
    // address later proves that it was used again.
    const std::uint8_t* storage = first->rgba.data();
    capturer->return_buffer(std::move(first->rgba));
    auto second = capturer->capture();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->rgba.data(), storage);
    // Picture number 1 shows that the storage was filled anew and does not still hold picture 0.
    EXPECT_EQ(second->rgba, FakeScreen::generated_picture(1280, 720, 1).rgba);
}

// An image handed out is its holder's until returned: the capture after the one that took the
// returned storage must fill storage of its own.
TEST(Capturer, ReturnedStorageIsHandedOutOnlyOnce) {
    FakeScreen screen;
    auto capturer = Capturer::open(0, Quality::Q720p30, screen.factory());
    ASSERT_TRUE(capturer.ok());
    // As large as a whole 1280x720 picture, 3686400 bytes, so the next capture can take it without
    // allocating.
    capturer->return_buffer(std::vector<std::uint8_t>(1280 * 720 * 4));
    auto held = capturer->capture();
    ASSERT_TRUE(held.ok());
    auto next = capturer->capture();
    ASSERT_TRUE(next.ok());
    EXPECT_NE(next->rgba.data(), held->rgba.data());
    // Compared only after the second capture, so that a write into the held image would show.
    EXPECT_EQ(held->rgba, FakeScreen::generated_picture(1280, 720, 0).rgba);
    EXPECT_EQ(next->rgba, FakeScreen::generated_picture(1280, 720, 1).rgba);
}

}  // namespace
}  // namespace video::capture
