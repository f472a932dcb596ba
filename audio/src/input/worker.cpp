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
        return true;
    }
    return first != platform::SendStatus::Disconnected;
}

}  // namespace

void input_worker(std::stop_token stop, WorkerState state) {
    ProAudioRegistration pro_audio = register_pro_audio();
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
        while (auto frame = state.converter.next_frame()) {
            process_frame(state.chain, *state.controls, *state.stats, *frame);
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
            if (!hand_to_encoder(state.frames, *frame)) {
                return;
            }
            timestamp += static_cast<std::uint32_t>(kFrameSamples);
        }
    }
}

}  // namespace audio::input
