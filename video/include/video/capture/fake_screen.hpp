#pragma once

// A scripted screen-capture facility for tests: fixed monitors, pictures, failures and the
// time each capture takes. The test keeps the FakeScreen and hands its factory to the code
// under test; both sides may use it from different threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "video/capture/screen_source.hpp"

namespace video::capture {

// One scripted capture: a picture, given whole, or a failure
// text, and how long the capture takes.
struct FakeCapture {
    std::variant<CapturedImage, std::string> outcome;
    std::chrono::nanoseconds duration{0};
};

class FakeScreen {
  public:
    // One monitor "FAKE-0" of 1280 × 720 at the origin.
    FakeScreen();
    explicit FakeScreen(std::vector<Monitor> monitors);

    // What monitors() lists from now on; captures follow the new sizes.
    void set_monitors(std::vector<Monitor> monitors);
    // Opening the facility and listing monitors fail with this text until cleared.
    void fail_enumeration(std::optional<std::string> text);

    // Scripted outcomes, used in order before the defaults below.
    void push_capture(FakeCapture capture);
    // Unscripted captures fail with this text (none: they give a generated picture).
    void fail_captures(std::optional<std::string> text);
    // How long an unscripted capture takes.
    void set_capture_duration(std::chrono::nanoseconds duration);
    // Called with each capture's duration, on the capturing thread, before it returns: a test
    // advances its clock here.
    void on_capture_time(std::function<void(std::chrono::nanoseconds)> spend);

    // Captures asked for so far, failed ones included.
    std::size_t captures() const;
    // Sources opened through factory() and not yet destroyed.
    std::size_t open_sources() const;

    ScreenSourceFactory factory();

    // The generated picture of unscripted capture number n (from 0) of a monitor: a flat
    // background with a bar that moves every picture, so that consecutive pictures differ.
    static CapturedImage generated_picture(std::uint32_t width, std::uint32_t height,
                                           std::size_t n);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace video::capture
