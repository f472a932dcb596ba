/*
 * Feeds a sound held in memory through the capture stages on a single thread and reports on each
 * frame that comes out. Every input buffer is handed to the microphone callback, then drained from
 * the ring into the converter, whose complete frames are processed and encoded in turn. Counters,
 * controls, the speaking flag and the simulated clock are shared between the stages. Since time
 * advances per frame and not by the wall clock, a long recording can be run faster than it would
 * play.
 */
#include "offline_capture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "audio/encoder.hpp"
#include "audio/input/converter.hpp"
#include "audio/input/frame_step.hpp"
#include "audio/processor/voice_chain.hpp"
#include "audio/ring_callbacks.hpp"

namespace capture_offline {

namespace pa = platform::audio;

// Calls on_frame synchronously, in frame order, and returns the totals afterwards. The sound must
// have at least one channel, since the count is used as a divisor.
platform::Result<Summary> run_capture(const Sound& sound, const Options& options,
                                      const std::function<void(const FrameReport&)>& on_frame) {
    auto stats = std::make_shared<audio::AudioStats>();
    auto controls = std::make_shared<audio::InputControls>(options.gate_threshold, options.gain);
    auto speaking = audio::make_flag(false);

    // Simulated time: 10 ms per processed frame, so the flag's 1.5 s minimum means 150 frames.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    audio::processor::VoiceChainParts parts;
    // The chain reads the time through this shared pointer, so advancing the value in the drain
    // loop below is enough to move its clock.
    parts.clock = [now] { return *now; };
    auto chain = audio::processor::build_voice_input_chain(*controls, speaking, std::move(parts));

    auto converter = audio::input::InputConverter::create(sound.rate);
    if (!converter) {
        return converter.error();
    }
    auto encoder = audio::VoiceEncoder::create(stats);
    if (!encoder) {
        return encoder.error();
    }

    // Named halves, not a structured binding: a lambda below uses one, and clang before 16
    // cannot capture a structured binding.
    auto ring = audio::make_sample_ring(std::max<std::size_t>(sound.rate / 5, 9600));
    audio::RingProducer producer = std::move(ring.first);
    audio::RingConsumer consumer = std::move(ring.second);
    auto [wake_sender, wake_receiver] = audio::make_wake_channel();
    auto callback = audio::make_microphone_callback(
        pa::SampleFormat::F32,
        audio::MicrophoneCallbackState{std::move(producer), sound.channels, std::move(wake_sender),
                                       stats, controls, audio::make_f32(0.0f)});
    // The callback comes back empty when the sample format isn't supported.
    if (!callback) {
        return platform::fail("No microphone callback for F32");
    }

    Summary summary;
    summary.rate = sound.rate;
    summary.channels = sound.channels;
    // The samples are interleaved: 96000 of them in stereo are 48000 frames.
    summary.input_frames = sound.samples.size() / sound.channels;

    std::vector<float> read(audio::input::InputConverter::kReadBuffer);
    const std::size_t limit = converter->read_limit();
    // The outer loop reads until the ring is empty, at most as many samples at a time as the
    // converter accepts. The inner loop takes out each complete frame before more input is added.
    // A remainder too short for a frame stays in the converter and is completed by a later buffer.
    auto drain = [&] {
        while (true) {
            const std::size_t got = consumer.pop_into(std::span(read).first(limit));
            if (got == 0) {
                return;
            }
            converter->add(std::span(read).first(got));
            // The clock moves before the frame is processed, so the chain sees the first frame at
            // 10 ms and the 150th at 1500 ms.
            while (auto frame = converter->next_frame()) {
                *now += std::chrono::milliseconds(10);
                const auto context = audio::input::process_frame(chain, *controls, *stats, *frame);
                FrameReport report;
                report.index = summary.frames++;
                report.denoised_level = context.denoised_level;
                report.pipeline_level = context.pipeline_level;
                report.gate_open = context.gate_open;
                report.vad_prob = context.vad_prob;
                report.agc_gain = context.agc_gain;
                report.speaking = context.speaking;
                report.speech_ended = context.speech_ended;
                // Read after process_frame, so that it shows the flag as this frame left it.
                report.speaking_flag = speaking->load();
                for (float x : *frame) {
                    report.peak = std::max(report.peak, std::fabs(x));
                }
                // Taken before encode(), so that the report holds the timestamp that was due for
                // this frame.
                report.timestamp = encoder.value()->next_timestamp();
                // An empty result from encode() can mean silence or failure. Comparing the error
                // counter before and after the call tells which: unchanged means a DTX frame.
                const auto errors = stats->encode_errors.load();
                if (auto packet = encoder.value()->encode(*frame)) {
                    report.packet_bytes = static_cast<std::uint32_t>(packet->data.size());
                    report.seq = packet->seq;
                    ++summary.packets;
                    summary.bytes += packet->data.size();
                } else if (stats->encode_errors.load() != errors) {
                    report.encode_error = true;
                    ++summary.encode_errors;
                } else {
                    ++summary.dtx_frames;
                }
                // The flags add 0 or 1.
                summary.speaking_frames += report.speaking;
                summary.gate_open_frames += report.gate_open;
                summary.peak = std::max(summary.peak, report.peak);
                on_frame(report);
            }
        }
    };

    // 10 ms device buffers, each drained at once as the worker would after its wake.
    const std::size_t buffer = (sound.rate + 99) / 100 * sound.channels;
    // Buffers hold whole frames, so a left sample is never split from its right one. The rate is
    // rounded up: 22050 Hz gives 221 frames, or 442 samples in stereo.
    for (std::size_t at = 0; at < sound.samples.size(); at += buffer) {
        // The last buffer is cut to what is left, which keeps the read inside the samples.
        const std::size_t n = std::min(buffer, sound.samples.size() - at);
        (*callback)(pa::InputData(pa::SampleFormat::F32, sound.samples.data() + at, n));
        drain();
    }
    // Input still waiting in the converter, short of a whole frame, gets no report and isn't
    // counted in the frames.
    summary.overruns = stats->input_overruns.load();
    return summary;
}

}  // namespace capture_offline
