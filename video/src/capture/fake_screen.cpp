/*
 * Simulates a screen whose monitors, failures, pictures and capture times are set by the caller.
 * FakeScreen, the factories it gives out and the sources they open share one State through shared
 * pointers, so a source keeps working after its FakeScreen is gone. Settings changed on the
 * FakeScreen therefore show at the next call on a source that is already open. The mutex in State
 * guards its fields, and the callback that spends the capture time runs outside it.
 */
#include "video/capture/fake_screen.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace video::capture {

struct FakeScreen::State {
    mutable std::mutex mutex;
    std::vector<Monitor> monitors;
    std::optional<std::string> enumeration_failure;
    // Outcomes served first, one per capture in the order pushed; the settings below apply once it
    // is empty.
    std::deque<FakeCapture> script;
    std::optional<std::string> capture_failure;
    std::chrono::nanoseconds capture_duration{0};
    // Called with the duration of each capture, successful or failed; while it is empty, captures
    // take no simulated time.
    std::function<void(std::chrono::nanoseconds)> spend;
    std::size_t captures = 0;
    // Counts only generated pictures, so scripted and failed captures do not move the bar.
    std::size_t generated = 0;
    std::size_t open_sources = 0;
};

namespace {

// Counts itself in open_sources for as long as it lives, which lets the FakeScreen report sources
// that were not released.
class FakeSource final : public ScreenSource {
  public:
    explicit FakeSource(std::shared_ptr<FakeScreen::State> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->open_sources;
    }
    ~FakeSource() override {
        std::lock_guard lock(state_->mutex);
        --state_->open_sources;
    }
    FakeSource(const FakeSource&) = delete;
    FakeSource& operator=(const FakeSource&) = delete;

    CaptureResult<std::vector<Monitor>> monitors() override {
        std::lock_guard lock(state_->mutex);
        if (state_->enumeration_failure) {
            return CaptureError::enumerate_monitors(*state_->enumeration_failure);
        }
        return state_->monitors;
    }

    CaptureResult<CapturedImage> capture(std::size_t index, std::uint64_t id,
                                         std::vector<std::uint8_t> reuse) override {
        std::chrono::nanoseconds duration{0};
        std::function<void(std::chrono::nanoseconds)> spend;
        // Optional because a CaptureResult has no empty state to start from; each branch below
        // fills it exactly once.
        std::optional<CaptureResult<CapturedImage>> result;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->captures;
            spend = state_->spend;
            const auto& list = state_->monitors;
            // An id other than 0 follows the monitor through a reordered list; with id 0 the index
            // decides, and one past the end counts as gone.
            const auto found =
                id != 0
                    ? std::find_if(list.begin(), list.end(),
                                   [id](const Monitor& m) { return m.id == id; })
                    : (index < list.size() ? list.begin() + static_cast<long>(index) : list.end());
            // A scripted outcome wins over a missing monitor and over capture_failure, and it
            // leaves the reuse storage unused.
            if (!state_->script.empty()) {
                FakeCapture next = std::move(state_->script.front());
                state_->script.pop_front();
                duration = next.duration;
                if (auto* text = std::get_if<std::string>(&next.outcome)) {
                    result.emplace(CaptureError::capture(std::move(*text)));
                } else {
                    result.emplace(std::move(std::get<CapturedImage>(next.outcome)));
                }
            } else {
                duration = state_->capture_duration;
                if (found == list.end()) {
                    result.emplace(CaptureError::capture("monitor is gone"));
                } else if (state_->capture_failure) {
                    result.emplace(CaptureError::capture(*state_->capture_failure));
                } else {
                    CapturedImage image = FakeScreen::generated_picture(found->width, found->height,
                                                                        state_->generated++);
                    // The capacity is checked, not the size, so an emptied buffer still serves;
                    // assign then copies without allocating. A smaller buffer is dropped and the
                    // picture keeps its own storage.
                    if (reuse.capacity() >= image.rgba.size()) {
                        reuse.assign(image.rgba.begin(), image.rgba.end());
                        image.rgba = std::move(reuse);
                    }
                    result.emplace(std::move(image));
                }
            }
        }
        // Called on a copy, after the lock is released: the mutex is not recursive, so a callback
        // that used the FakeScreen, for example to change its monitors, would otherwise deadlock.
        if (spend) {
            spend(duration);
        }
        return std::move(*result);
    }

  private:
    std::shared_ptr<FakeScreen::State> state_;
};

}  // namespace

FakeScreen::FakeScreen() : FakeScreen({Monitor{1, "FAKE-0", 0, 0, 1280, 720}}) {}

FakeScreen::FakeScreen(std::vector<Monitor> monitors) : state_(std::make_shared<State>()) {
    state_->monitors = std::move(monitors);
}

void FakeScreen::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(state_->mutex);
    state_->monitors = std::move(monitors);
}

// Affects both opening a source and listing the monitors of one already open; nullopt lifts the
// failure.
void FakeScreen::fail_enumeration(std::optional<std::string> text) {
    std::lock_guard lock(state_->mutex);
    state_->enumeration_failure = std::move(text);
}

void FakeScreen::push_capture(FakeCapture capture) {
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(std::move(capture));
}

// Unlike a scripted failure, this one lasts for every unscripted capture until nullopt lifts it.
void FakeScreen::fail_captures(std::optional<std::string> text) {
    std::lock_guard lock(state_->mutex);
    state_->capture_failure = std::move(text);
}

void FakeScreen::set_capture_duration(std::chrono::nanoseconds duration) {
    std::lock_guard lock(state_->mutex);
    state_->capture_duration = duration;
}

void FakeScreen::on_capture_time(std::function<void(std::chrono::nanoseconds)> spend) {
    std::lock_guard lock(state_->mutex);
    state_->spend = std::move(spend);
}

std::size_t FakeScreen::captures() const {
    std::lock_guard lock(state_->mutex);
    return state_->captures;
}

std::size_t FakeScreen::open_sources() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_sources;
}

ScreenSourceFactory FakeScreen::factory() {
    // The closure holds its own reference to the state, so it can outlive the FakeScreen.
    return [state = state_]() -> CaptureResult<std::unique_ptr<ScreenSource>> {
        {
            // The lock must end with this block, because the FakeSource constructor below takes
            // the same mutex.
            std::lock_guard lock(state->mutex);
            if (state->enumeration_failure) {
                return CaptureError::enumerate_monitors(*state->enumeration_failure);
            }
        }
        return std::unique_ptr<ScreenSource>(std::make_unique<FakeSource>(state));
    };
}

CapturedImage FakeScreen::generated_picture(std::uint32_t width, std::uint32_t height,
                                            std::size_t n) {
    // The words are copied to bytes as they lie in memory, so the RGBA order given here holds on
    // little-endian machines.
    constexpr std::uint32_t background = 0xff'38'28'1eu;  // RGBA bytes 30, 40, 56, 255
    constexpr std::uint32_t bar = 0xff'28'3c'c8u;         // RGBA bytes 200, 60, 40, 255
    CapturedImage image;
    image.width = width;
    image.height = height;
    std::vector<std::uint32_t> words(std::size_t{width} * height, background);
    // A width of 0 would divide by zero in the remainder below; the picture is then empty.
    if (width > 0) {
        const std::uint32_t bar_width = std::max<std::uint32_t>(1, width / 16);
        // At width 1280 the bar is 80 pixels wide and moves 41 per picture: picture 1 starts at
        // 41, picture 31 at 1271 and picture 32 wraps to 32.
        const std::uint32_t bar_x = static_cast<std::uint32_t>((n * (width / 32 + 1)) % width);
        for (std::uint32_t y = 0; y < height; ++y) {
            const auto row = words.begin() + static_cast<long>(std::size_t{y} * width);
            // Cut off at the right edge so that it does not run into the next row: at 1271 only 9
            // pixels of the bar are drawn.
            std::fill(row + bar_x, row + std::min(width, bar_x + bar_width), bar);
        }
    }
    image.rgba.resize(words.size() * 4);
    std::memcpy(image.rgba.data(), words.data(), image.rgba.size());
    return image;
}

}  // namespace video::capture
