#pragma once

// Real-time scheduling for the workers that feed or drain a device, and the system timer
// period. On Linux "Pro Audio" is SCHED_FIFO where the process may use it.

#include <optional>

namespace audio {

// The calling thread's registration; reverting restores the thread's earlier scheduling.
// Move-only; reverts when destroyed, on the thread that registered (hold it on the stack
// of the worker).
class ProAudioRegistration {
  public:
    ProAudioRegistration() = default;
    ProAudioRegistration(ProAudioRegistration&& other) noexcept;
    ProAudioRegistration& operator=(ProAudioRegistration&& other) noexcept;
    ProAudioRegistration(const ProAudioRegistration&) = delete;
    ProAudioRegistration& operator=(const ProAudioRegistration&) = delete;
    ~ProAudioRegistration();

    bool registered() const { return saved_.has_value(); }
    // Gives the registration back now (a no-op when not registered).
    void revert();

    // The scheduling the thread had before (the "task handle").
    struct Saved {
        int policy = 0;
        int priority = 0;
    };

  private:
    friend ProAudioRegistration register_pro_audio();
    explicit ProAudioRegistration(Saved saved) : saved_(saved) {}

    std::optional<Saved> saved_;
};

// Moves the calling thread into the real-time class. On failure logs "MMCSS registration
// failed — audio worker runs at normal priority" (warn, audio::platform) and returns a
// registration that is not registered.
ProAudioRegistration register_pro_audio();

// The 1 ms system timer period: timed waits on Linux are fine-grained already, so this
// always succeeds and ending it does nothing.
bool begin_timer_period();
void end_timer_period();

}  // namespace audio
