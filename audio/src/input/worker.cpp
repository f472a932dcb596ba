/*
 * The microphone worker loop: it takes samples from the ring, lets the converter cut them into
 * frames, runs each frame through the voice chain and hands it to the encoder queue. While mic
 * test is on, a processed copy also goes to the decoded-frame queue. Mute and mic test are read
 * from shared controls on the way, and delay figures go to the shared stats. Waits are timed, so a
 * stop request or a mute change is noticed even without a wake.
 */
#include "input/worker.hpp"

#include <array>
#include <chrono>
#include <thread>

#include "audio/input/frame_step.hpp"
#include "audio/pro_audio.hpp"
#include "lib/log.hpp"

namespace audio::input {

namespace {

using namespace std::chrono_literals;

constexpr auto kMutedPass = 10ms;
constexpr auto kEmptyWait = 5ms;

// Sends the frame to the encoder: on a full queue gives up its time slice once and tries
// again. False when the encoder is gone.
bool hand_to_encoder(FrameSender& frames, const VoiceFrame& frame) {
    const auto first = frames.try_send(frame);
    if (first == platform::SendStatus::Full) {
        std::this_thread::yield();
        (void)frames.try_send(frame);  // a second failure drops the frame
        // True even if the second try found the queue closed; the next frame's first try then
        // reports it.
        return true;
    }
    return first != platform::SendStatus::Disconnected;
}

// The age of the frame's newest sample: the time since its device buffer came, and the
// samples captured after it that still wait.
void note_capture_wait(WorkerState& state) {
    const auto now = SteadyClock::now();
    // Each backlog is divided by its own rate: 480 ring samples at 48000 Hz add 10000 µs, and 240
    // held samples at kSampleRate 48000 add 5000 µs more. The frame itself has already left the
    // converter and is not counted.
    const double behind_us =
        static_cast<double>(state.ring.size()) * 1e6 / state.device_rate +
        static_cast<double>(state.converter.held_samples()) * 1e6 / kSampleRate;
    VoiceDelays& delays = state.stats->delays;
    delays.capture_wait_us.store(
        us_since(delays.capture_buffer_ns.load(std::memory_order_relaxed), now) +
            static_cast<std::uint64_t>(behind_us),
        std::memory_order_relaxed);
}

}  // namespace

void input_worker(std::stop_token stop, WorkerState state) {
    ProAudioRegistration pro_audio = register_pro_audio(ProAudioRole::Capture);
    logger("audio::input")
        .info("🎤 Input worker started (device {}Hz, resample={})", state.device_rate,
              state.converter.resampling() ? "true" : "false");

    std::array<float, InputConverter::kReadBuffer> read;
    std::uint32_t mic_test_seq = 0;
    std::uint32_t timestamp = 0;
    const std::size_t limit = state.converter.read_limit();

    while (!stop.stop_requested()) {
        if (state.controls->muted.load(std::memory_order_relaxed)) {
            state.speaking->store(false);
            // The ring is emptied on each muted pass, so speech from the muted time is not sent
            // after unmuting.
            state.ring.discard_all();
            wait_for_wake(state.wake, kMutedPass);
            state.chain.reset();
            continue;
        }
        const std::size_t got = state.ring.pop_into(std::span(read).first(limit));
        if (got == 0) {
            wait_for_wake(state.wake, kEmptyWait);
            continue;
        }
        state.converter.add(std::span(read).first(got));
        // One read may complete no frame or several, so the converter is drained before the next
        // read.
        while (auto frame = state.converter.next_frame()) {
            note_capture_wait(state);
            const auto chain_start = SteadyClock::now();
            process_frame(state.chain, *state.controls, *state.stats, *frame);
            state.stats->delays.chain_us.store(us_since(steady_ns(chain_start), SteadyClock::now()),
                                               std::memory_order_relaxed);
            // Copied after the chain has run, so the test plays the processed voice. The sequence
            // number counts test frames only, while the timestamp moves on with every frame handed
            // on.
            if (state.decoded_frames && state.controls->mic_test.load(std::memory_order_relaxed)) {
                DecodedFrame copy{{frame->begin(), frame->end()},
                                  std::chrono::steady_clock::now(),
                                  MIC_TEST_PEER,
                                  mic_test_seq,
                                  timestamp,
                                  false};
                (void)state.decoded_frames->try_send(std::move(copy));  // dropped when full
                ++mic_test_seq;
            }
            // Stamped before the send, so the time is in place when the encoder takes the frame.
            state.stats->delays.frame_queued_ns.store(steady_ns(), std::memory_order_relaxed);
            if (!hand_to_encoder(state.frames, *frame)) {
                return;
            }
            timestamp += static_cast<std::uint32_t>(kFrameSamples);
        }
    }
}

}  // namespace audio::input
