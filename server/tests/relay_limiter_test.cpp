#include <gtest/gtest.h>

#include "relay.hpp"

namespace server::relay {
namespace {

using std::chrono::milliseconds;

TEST(KeyframeLimiter, OneRequestPerSharerEvery300Milliseconds) {
    auto now = Clock::time_point{} + std::chrono::hours(1);
    KeyframeLimiter limiter([&now] { return now; });
    EXPECT_TRUE(limiter.allow(1));
    EXPECT_TRUE(limiter.allow(2));  // each sharer has its own window
    now += milliseconds(299);
    EXPECT_FALSE(limiter.allow(1));
    now += milliseconds(1);  // the refusal did not move the window
    EXPECT_TRUE(limiter.allow(1));
    EXPECT_FALSE(limiter.allow(1));
    limiter.forget(1);  // a share that restarts gets a fresh window
    EXPECT_TRUE(limiter.allow(1));
    now -= milliseconds(500);  // a clock that went back counts as no time passed
    EXPECT_FALSE(limiter.allow(1));
    EXPECT_EQ(limiter.forwarded(), 4U);
    EXPECT_EQ(limiter.rate_limited(), 3U);
}

}  // namespace
}  // namespace server::relay
