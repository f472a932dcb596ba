#include "audio/pro_audio.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(ProAudio, RevertRestoresTheThreadsEarlierScheduling) {
    std::jthread worker([] {
        int before_policy = -1;
        sched_param before{};
        ASSERT_EQ(pthread_getschedparam(pthread_self(), &before_policy, &before), 0);
        {
            audio::ProAudioRegistration registration =
                audio::register_pro_audio(audio::ProAudioRole::Capture);
            int policy = -1;
            sched_param now{};
            ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &now), 0);
            // Without permission the thread simply stays as it was.
            EXPECT_EQ(policy, registration.registered() ? SCHED_FIFO : before_policy);
        }
        int after_policy = -1;
        sched_param after{};
        ASSERT_EQ(pthread_getschedparam(pthread_self(), &after_policy, &after), 0);
        EXPECT_EQ(after_policy, before_policy);
        EXPECT_EQ(after.sched_priority, before.sched_priority);
    });
}

// Keeps the calling thread (and the threads it starts) on the processor it runs on now, and
// gives it back its earlier processors when it goes.
class OneProcessor {
  public:
    OneProcessor() {
        pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    ~OneProcessor() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

  private:
    cpu_set_t saved_{};
};

// A playback worker whose wait ends while a capture worker computes on the same processor
// must run at once: its ring holds 20 ms. The capture worker computes until the playback
// worker has run, or for far longer than a playback ring lasts.
TEST(ProAudio, APlaybackWorkerRunsWhileACaptureWorkerComputes) {
    OneProcessor pinned;
    std::atomic<bool> waiting{false};
    std::atomic<bool> computing{false};
    std::atomic<bool> played{false};
    std::atomic<bool> preempted{false};
    std::atomic<bool> skipped{false};
    std::jthread capture([&] {
        audio::ProAudioRegistration registration =
            audio::register_pro_audio(audio::ProAudioRole::Capture);
        if (!registration.registered()) {
            skipped = true;
            return;
        }
        while (!waiting.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        computing = true;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!played.load() && std::chrono::steady_clock::now() < give_up) {
        }
        preempted = played.load();
    });
    std::jthread playback([&] {
        audio::ProAudioRegistration registration =
            audio::register_pro_audio(audio::ProAudioRole::Playback);
        waiting = true;
        while (!computing.load() && !skipped.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The wait of a worker for its device, ending while the capture worker computes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        played = true;
    });
    capture.join();
    playback.join();
    if (skipped) {
        GTEST_SKIP() << "this process may not use real-time scheduling";
    }
    EXPECT_TRUE(preempted.load());
}

TEST(ProAudio, TimerPeriodAlwaysSucceeds) {
    EXPECT_TRUE(audio::begin_timer_period());
    audio::end_timer_period();
}

}  // namespace
