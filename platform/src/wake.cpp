#include "platform/wake.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform {

namespace {

using wake_detail::Core;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word must be a plain lock-free 32-bit word");

std::uint32_t* futex_address(std::atomic<std::uint32_t>& word) {
    return reinterpret_cast<std::uint32_t*>(&word);
}

void futex_wake(std::atomic<std::uint32_t>& word, int waiters) {
    syscall(SYS_futex, futex_address(word), FUTEX_WAKE_PRIVATE, waiters, nullptr, nullptr, 0);
}

// Sleeps while the word holds `expected`, at most until the steady-clock deadline (the
// steady clock is CLOCK_MONOTONIC, which the bitset wait takes as an absolute time).
void futex_wait_until(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                      std::chrono::steady_clock::time_point deadline) {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec until{};
    until.tv_sec = static_cast<time_t>(since_epoch / 1'000'000'000);
    until.tv_nsec = static_cast<long>(since_epoch % 1'000'000'000);
    syscall(SYS_futex, futex_address(word), FUTEX_WAIT_BITSET_PRIVATE, expected, &until, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

std::pair<WakeNotifier, WakeWaiter> make_wake() {
    auto core = std::make_shared<Core>();
    return {WakeNotifier(core), WakeWaiter(core)};
}

WakeNotifier& WakeNotifier::operator=(WakeNotifier&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
    }
    return *this;
}

WakeNotifier::~WakeNotifier() {
    close();
}

void WakeNotifier::notify() {
    // Sequentially consistent on both sides: either the waiter sees the flag before it
    // sleeps, or this side sees it sleeping and wakes it.
    const std::uint32_t before = core_->word.fetch_or(Core::kPending, std::memory_order_seq_cst);
    if ((before & Core::kPending) == 0 && core_->sleeping.load(std::memory_order_seq_cst) != 0) {
        futex_wake(core_->word, 1);
    }
}

void WakeNotifier::close() {
    if (!core_) {
        return;
    }
    core_->word.fetch_or(Core::kClosed, std::memory_order_seq_cst);
    futex_wake(core_->word, INT_MAX);
    core_.reset();
}

bool WakeWaiter::try_take() {
    return (core_->word.fetch_and(~Core::kPending, std::memory_order_acq_rel) & Core::kPending) !=
           0;
}

WakeStatus WakeWaiter::wait_until(std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const std::uint32_t word =
            core_->word.fetch_and(~Core::kPending, std::memory_order_acq_rel);
        if ((word & Core::kPending) != 0) {
            return WakeStatus::Woken;
        }
        if ((word & Core::kClosed) != 0) {
            return WakeStatus::Closed;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return WakeStatus::Timeout;
        }
        core_->sleeping.store(1, std::memory_order_seq_cst);
        if (core_->word.load(std::memory_order_seq_cst) == 0) {
            // Returns on a wake, at the deadline, on a signal, or at once when the word
            // changed meanwhile; the loop sorts out which.
            futex_wait_until(core_->word, 0, deadline);
        }
        core_->sleeping.store(0, std::memory_order_relaxed);
    }
}

}  // namespace platform
