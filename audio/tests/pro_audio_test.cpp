#include "audio/pro_audio.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace {

TEST(ProAudio, RevertRestoresTheThreadsEarlierScheduling) {
    std::jthread worker([] {
        int before_policy = -1;
        sched_param before{};
        ASSERT_EQ(pthread_getschedparam(pthread_self(), &before_policy, &before), 0);
        {
            audio::ProAudioRegistration registration = audio::register_pro_audio();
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

TEST(ProAudio, TimerPeriodAlwaysSucceeds) {
    EXPECT_TRUE(audio::begin_timer_period());
    audio::end_timer_period();
}

}  // namespace
