#pragma once

// Real-time scheduling for the workers that feed or drain a device, and the system timer
// period. On Linux "Pro Audio" is SCHED_FIFO where the process may use it.

#include <optional>

namespace audio {

// Which side of a device a worker serves. A playback worker runs above every capture worker
// (like a higher thread priority within one scheduler task): it has 20 ms of sound in hand,
// a capture worker 200 ms.
enum class ProAudioRole { Capture, Playback };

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
    friend ProAudioRegistration register_pro_audio(ProAudioRole role);
    explicit ProAudioRegistration(Saved saved) : saved_(saved) {}

    std::optional<Saved> saved_;
};

// Moves the calling thread into the real-time class at its role's priority. On failure returns a
// registration that is not registered; the first failure of the process logs (warn,
// audio::platform) that real-time scheduling was refused and how a user grants it.
ProAudioRegistration register_pro_audio(ProAudioRole role);

// The 1 ms system timer period: timed waits on Linux are fine-grained already, so this
// always succeeds and ending it does nothing.
bool begin_timer_period();
void end_timer_period();

}  // namespace audio
