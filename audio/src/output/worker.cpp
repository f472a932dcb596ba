/*
 * Runs the playback thread: it drains decoded frames and notification sounds into the mixer, then
 * mixes until the device ring holds its target. About every 10 ms it runs the mixer's tick and
 * publishes the figures, then sleeps until a wake or the next tick. The mixer lives on this
 * thread's stack and is touched by no other thread.
 */
#include "audio/output/worker.hpp"

#include <algorithm>
#include <array>

#include "audio/output/mixer.hpp"
#include "audio/pro_audio.hpp"
#include "lib/log.hpp"
#include "output/frame_output.hpp"

namespace audio::output {

namespace {

// Bounds one pass, so a ring that drains quickly, or a write that adds nothing to it, cannot keep
// the loop from intake, ticks and the stop flag.
constexpr int kMaxFramesPerPass = 6;
constexpr auto kTick = std::chrono::milliseconds(10);

}  // namespace

// 20 ms of audio, but no more than 85 percent of the ring: 48000 Hz with a ring of 9600 gives 960.
std::uint64_t fill_target(std::uint32_t device_rate, std::uint64_t ring_capacity) {
    return std::min<std::uint64_t>(device_rate / 50, ring_capacity * 85 / 100);
}

void output_worker(OutputWorkerContext context) {
    auto& log = logger("audio::output");
    Mixer mixer(NotificationSounds::load_embedded());
    FrameOutput output(context.device_rate);

    auto next_tick = Clock::now();
    ProAudioRegistration registration = register_pro_audio(ProAudioRole::Playback);
    log.debug("Output worker started (device {}Hz, resample={})", context.device_rate,
              context.device_rate != 48000);
    const std::uint64_t target = fill_target(context.device_rate, context.ring_capacity);

    std::array<float, transport::kFrameSamples> frame{};
    while (!context.stop->load(std::memory_order_relaxed)) {
        auto now = Clock::now();
        VoiceDelays& delays = context.stats->delays;
        // Never waits behind the decoder or the voice thread, which run at normal priority.
        while (auto decoded = context.decoded->try_recv_unblocked()) {
            delays.intake_wait_us.store(us_since(steady_ns(decoded->received_at), now),
                                        std::memory_order_relaxed);
            mixer.intake(*decoded, *context.volumes, now);
        }
        while (auto sound = context.sounds.try_recv_unblocked()) {
            mixer.play(*sound);
        }

        int mixed = 0;
        for (; mixed < kMaxFramesPerPass && context.ring.size() < target; ++mixed) {
            mixer.mix(frame, *context.volumes, context.deafened->load(std::memory_order_relaxed),
                      context.output_volume->load(std::memory_order_relaxed), Clock::now());
            output.write(frame, context.ring);
        }
        if (mixed > 0) {
            delays.playback_ring_us.store(context.ring.size() * 1'000'000 / context.device_rate,
                                          std::memory_order_relaxed);
        }

        now = Clock::now();
        if (now >= next_tick) {
            TickFigures figures = mixer.tick(now);
            context.stats->jitter_ms.store(figures.jitter_ms, std::memory_order_relaxed);
            context.stats->jitter_target_ms.store(figures.jitter_target_ms,
                                                  std::memory_order_relaxed);
            // Steps from the planned time so that small delays do not add up. With a tick planned
            // at 100 ms, running at 103 plans 110; running at 125 plans 135 instead of catching up
            // on missed ticks.
            next_tick = next_tick + kTick > now ? next_tick + kTick : now + kTick;
        }
        // The wait ends by the next tick even without a wake, which also limits how long a stop
        // request goes unnoticed.
        wait_for_wake(context.wake, std::max(next_tick - Clock::now(), Clock::duration::zero()));
    }
    log.debug("Output worker stopped");
    registration.revert();
}

}  // namespace audio::output
