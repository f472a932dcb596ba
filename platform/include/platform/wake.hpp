#pragma once

// A wake signal from one real-time thread to one waiting thread. Notifying never locks,
// allocates or blocks: it sets a flag and, only when the waiter sleeps, wakes it through a
// futex. Notifications before the waiter looks fold into one. When the notifying side is
// gone, the waiter learns so and waits no more on it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace platform {

namespace wake_detail {

struct Core {
    static constexpr std::uint32_t kPending = 1;
    static constexpr std::uint32_t kClosed = 2;

    // The futex word: kPending and kClosed bits.
    std::atomic<std::uint32_t> word{0};
    // Set while the waiter may be asleep on the word, so that a notify skips the system call
    // when nobody sleeps.
    std::atomic<std::uint32_t> sleeping{0};
};

}  // namespace wake_detail

enum class WakeStatus { Woken, Timeout, Closed };

class WakeNotifier;
class WakeWaiter;

std::pair<WakeNotifier, WakeWaiter> make_wake();

class WakeNotifier {
  public:
    WakeNotifier(WakeNotifier&& other) noexcept = default;
    WakeNotifier& operator=(WakeNotifier&& other) noexcept;
    WakeNotifier(const WakeNotifier&) = delete;
    WakeNotifier& operator=(const WakeNotifier&) = delete;
    // Closes the signal: the waiter is woken and sees Closed from then on.
    ~WakeNotifier();

    // Safe on a device's real-time thread.
    void notify();

  private:
    friend std::pair<WakeNotifier, WakeWaiter> make_wake();
    explicit WakeNotifier(std::shared_ptr<wake_detail::Core> core) : core_(std::move(core)) {}
    void close();

    std::shared_ptr<wake_detail::Core> core_;
};

class WakeWaiter {
  public:
    WakeWaiter(WakeWaiter&& other) noexcept = default;
    WakeWaiter& operator=(WakeWaiter&& other) noexcept = default;
    WakeWaiter(const WakeWaiter&) = delete;
    WakeWaiter& operator=(const WakeWaiter&) = delete;

    // Woken (taking the pending notification) as soon as one is pending; Closed at once
    // when none is and the notifier is gone; else Timeout at the deadline.
    WakeStatus wait_until(std::chrono::steady_clock::time_point deadline);
    // Takes a pending notification without waiting.
    bool try_take();

  private:
    friend std::pair<WakeNotifier, WakeWaiter> make_wake();
    explicit WakeWaiter(std::shared_ptr<wake_detail::Core> core) : core_(std::move(core)) {}

    std::shared_ptr<wake_detail::Core> core_;
};

}  // namespace platform
