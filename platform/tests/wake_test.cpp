#include "platform/wake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using platform::WakeStatus;

namespace {

using Clock = std::chrono::steady_clock;

// Far beyond any scheduling delay: reaching it means a wake went missing.
constexpr auto kLostWake = 10s;

// A wake that went missing ends the wait only at its deadline (the flag is found then).
bool woken_in_time(platform::WakeWaiter& waiter) {
    const auto deadline = Clock::now() + kLostWake;
    return waiter.wait_until(deadline) == WakeStatus::Woken && Clock::now() < deadline;
}

TEST(Wake, NotificationsBeforeTheWaitFoldIntoOne) {
    auto [notifier, waiter] = platform::make_wake();
    notifier.notify();
    notifier.notify();
    EXPECT_EQ(waiter.wait_until(Clock::now() + kLostWake), WakeStatus::Woken);
    EXPECT_FALSE(waiter.try_take());
    const auto start = Clock::now();
    EXPECT_EQ(waiter.wait_until(start + 5ms), WakeStatus::Timeout);
    EXPECT_GE(Clock::now() - start, 5ms);
    notifier.notify();
    EXPECT_TRUE(waiter.try_take());
    EXPECT_FALSE(waiter.try_take());
}

TEST(Wake, APendingWakeOutlivesTheNotifierThenTheWaitReportsClosedAtOnce) {
    auto [notifier, waiter] = platform::make_wake();
    notifier.notify();
    { auto gone = std::move(notifier); }
    EXPECT_EQ(waiter.wait_until(Clock::now() + kLostWake), WakeStatus::Woken);
    const auto start = Clock::now();
    EXPECT_EQ(waiter.wait_until(start + kLostWake), WakeStatus::Closed);
    EXPECT_LT(Clock::now() - start, kLostWake);
}

TEST(Wake, ClosingWakesASleepingWaiter) {
    auto [notifier, waiter] = platform::make_wake();
    std::atomic<bool> waiting{false};
    WakeStatus status = WakeStatus::Timeout;
    std::jthread sleeper([&, &waiter = waiter] {
        waiting = true;
        status = waiter.wait_until(Clock::now() + kLostWake);
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    { auto gone = std::move(notifier); }
    sleeper.join();
    EXPECT_EQ(status, WakeStatus::Closed);
}

// Lockstep rounds: each notification must wake the waiter, whether it is already asleep,
// about to sleep or still busy with the last round.
TEST(Wake, EveryNotificationOfAStressedPairWakesTheWaiter) {
    constexpr int kRounds = 50000;
    auto [notifier, waiter] = platform::make_wake();
    std::atomic<int> sent{0};
    std::atomic<int> seen{0};
    std::atomic<bool> abandoned{false};
    std::jthread producer([&, &notifier = notifier] {
        for (int round = 1; round <= kRounds && !abandoned; ++round) {
            sent.store(round, std::memory_order_release);
            notifier.notify();
            while (seen.load(std::memory_order_acquire) < round && !abandoned) {
                if (round % 2 == 0) {
                    std::this_thread::yield();  // odd rounds spin, so both orders occur
                }
            }
        }
    });
    int lost = 0;
    while (seen.load() < kRounds) {
        if (!woken_in_time(waiter)) {
            ++lost;
            break;
        }
        seen.store(sent.load(std::memory_order_acquire), std::memory_order_release);
    }
    abandoned = lost != 0;
    producer.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(seen.load(), kRounds);
}

}  // namespace
