/*
 * Moves the calling audio thread to real-time FIFO scheduling and remembers its earlier policy and
 * priority, so that the registration can put them back. A refusal is not an error: the thread runs
 * on as before with an empty registration. Registering and reverting both act on the current
 * thread, so a registration must be reverted or destroyed on the thread that made it.
 */
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>

#include "audio/pro_audio.hpp"
#include "lib/log.hpp"
#include "platform/realtime.hpp"

namespace audio {

ProAudioRegistration register_pro_audio(ProAudioRole role) {
    const int priority = role == ProAudioRole::Playback ? platform::kPlaybackWorkerPriority
                                                        : platform::kCaptureWorkerPriority;
    int policy = 0;
    sched_param previous{};
    if (pthread_getschedparam(pthread_self(), &policy, &previous) == 0) {
        sched_param wanted{};
        // Capped at the system's highest FIFO priority, as a larger value would be rejected.
        wanted.sched_priority = std::min(priority, sched_get_priority_max(SCHED_FIFO));
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted) == 0) {
            return ProAudioRegistration(
                ProAudioRegistration::Saved{policy, previous.sched_priority});
        }
    }
    // Every worker of every engine would be refused alike: the first one tells it for the
    // process.
    static std::atomic_flag told;
    if (!told.test_and_set()) {
        logger("audio::platform")
            .warn(
                "Real-time scheduling (SCHED_FIFO) was refused: audio workers run at normal "
                "priority. To grant it, give this user a real-time priority limit of {} or more "
                "(a line \"<user name> - rtprio {}\" in /etc/security/limits.conf) and log in "
                "again",
                platform::kHighestAudioPriority, platform::kHighestAudioPriority);
    }
    return {};
}

ProAudioRegistration::ProAudioRegistration(ProAudioRegistration&& other) noexcept
    : saved_(other.saved_) {
    // Emptied so that only the new owner restores the scheduling.
    other.saved_.reset();
}

ProAudioRegistration& ProAudioRegistration::operator=(ProAudioRegistration&& other) noexcept {
    if (this != &other) {
        // Restores what this object holds before its saved state is overwritten.
        revert();
        saved_ = other.saved_;
        other.saved_.reset();
    }
    return *this;
}

ProAudioRegistration::~ProAudioRegistration() {
    revert();
}

// Clearing the saved state makes a second call harmless, so the destructor may follow an explicit
// revert.
void ProAudioRegistration::revert() {
    if (!saved_) {
        return;
    }
    sched_param previous{};
    previous.sched_priority = saved_->priority;
    pthread_setschedparam(pthread_self(), saved_->policy, &previous);
    saved_.reset();
}

// No timer setup is needed here, so this just reports success.
bool begin_timer_period() {
    return true;
}

void end_timer_period() {}

}  // namespace audio
