/*
 * Opens spawn::Pinned handles on `sleep` children and checks which requests are refused and how
 * long a handle stays usable. The children come from spawn::Child, whose wait_for collects the
 * ended process, so the checks after it meet a pid with nothing behind it.
 */
#include "spawn/pinned.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "spawn/child.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Pinned, RefusesPidsThatNameMoreThanOneProcess) {
    // To kill(), 0 means the caller's own group, -1 every process it may signal, and a negated
    // group id that whole group.
    for (const pid_t pid : {0, -1, -::getpgrp()}) {
        const auto pinned = spawn::Pinned::open(pid);
        ASSERT_FALSE(pinned) << pid;
        EXPECT_EQ(pinned.error().message, "refused to signal pid " + std::to_string(pid));
    }
}

TEST(Pinned, HoldsOnlyTheProcessItWasAskedFor) {
    auto child = spawn::Child::start({.argv = {"sleep", "infinity"}});
    ASSERT_TRUE(child) << child.error().message;
    const pid_t pid = child->pid();
    // The third argument is the expected parent: this process started the sleep, so getpid() fits
    // and getppid() below does not.
    EXPECT_TRUE(spawn::Pinned::open(pid, "sleep", ::getpid()));
    EXPECT_TRUE(spawn::Pinned::open(pid, "sleep"));
    const auto named = spawn::Pinned::open(pid, "tavrune");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message, "process " + std::to_string(pid) + " is sleep, not tavrune");
    const auto parented = spawn::Pinned::open(pid, "sleep", ::getppid());
    ASSERT_FALSE(parented);
    EXPECT_NE(parented.error().message.find("is not the child of"), std::string::npos);
}

TEST(Pinned, SignalsReachItUntilItEndsAndNothingAfter) {
    auto child = spawn::Child::start({.argv = {"sleep", "infinity"}});
    ASSERT_TRUE(child) << child.error().message;
    auto pinned = spawn::Pinned::open(child->pid(), "sleep");
    ASSERT_TRUE(pinned) << pinned.error().message;
    EXPECT_TRUE(pinned->running());
    ASSERT_EQ(pinned->stat()->name, "sleep");
    ASSERT_TRUE(pinned->signal(SIGTERM));
    // A death by signal reads as 128 plus its number, here 128 + 15 = 143.
    EXPECT_EQ(child->wait_for(20s), 128 + SIGTERM);
    // Reaped: the pid is free for another process, which the pidfd never reaches.
    EXPECT_FALSE(pinned->running());
    EXPECT_FALSE(pinned->stat());
    EXPECT_FALSE(pinned->link("ns/net"));
    const auto refused = pinned->signal(SIGKILL);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code, ESRCH);
}

}  // namespace
