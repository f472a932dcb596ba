/*
 * Moves decoded frames from the channel to the device ring in short ticks. Each tick drains the
 * channel into left and right accumulators, applying ducking and volume on the way, then feeds the
 * ring, through a converter if there is one. Samples the ring has no call for yet stay in the
 * accumulators for a later tick. The worker's state belongs to one thread; only the ring, the
 * channels and the atomics are shared with others.
 */
#include "stream/stream_audio_worker.hpp"

#include <algorithm>
#include <utility>

#include "audio/pro_audio.hpp"
#include "lib/log.hpp"

namespace audio::stream {

namespace {
constexpr const char* kTarget = "audio::stream::output";

// An empty result makes feed_ring() pass the accumulators to the ring unconverted.
std::optional<StereoConverter> make_converter(std::uint32_t device_rate) {
    if (device_rate == kStreamSampleRate) {
        return std::nullopt;
    }
    auto made = make_stream_sound_resampler(device_rate);
    if (!made) {
        logger(kTarget).error("Failed to create stream audio resampler: {}", made.error().message);
        return std::nullopt;
    }
    return StereoConverter(std::move(made).value(), kTarget, "Stream audio");
}
}  // namespace

// The initializers read context_, not the moved-from parameter, so context_ must stay the first
// member declared.
StreamAudioWorker::StreamAudioWorker(StreamAudioWorkerContext context,
                                     std::chrono::nanoseconds tick)
    : context_(std::move(context)),
      converter_(make_converter(context_.device_rate)),
      fill_target_(stream_fill_target(context_.ring_capacity)),
      tick_(tick),
      next_tick_(std::chrono::steady_clock::now()) {
    left_.reserve(4096);
    right_.reserve(4096);
}

void StreamAudioWorker::tick() {
    while (auto frame = context_.frames.try_recv()) {
        take_frame(*frame);
    }
    feed_ring();
}

void StreamAudioWorker::take_frame(StreamFrame& frame) {
    // Muted frames are taken and thrown away, which keeps the channel from filling. They do not
    // move the ducking envelope, and samples accumulated earlier still play.
    if (context_.muted->load(std::memory_order_relaxed)) {
        return;
    }
    // Ducking works in place on the frame before the volume, so the limit in append_with_volume()
    // sees the already lowered samples.
    if (context_.voice_level) {
        ducking_.apply(context_.voice_level->load(std::memory_order_relaxed), frame.pcm);
    }
    append_with_volume(frame.pcm, context_.volume->load(std::memory_order_relaxed), left_, right_);
}

std::size_t StreamAudioWorker::write_pairs(std::span<const float> left,
                                           std::span<const float> right) {
    const std::size_t pairs = std::min(left.size(), right.size());
    std::size_t written = 0;
    while (written < pairs && context_.ring.push_pair(left[written], right[written])) {
        ++written;
    }
    return written;
}

void StreamAudioWorker::feed_ring() {
    if (!converter_) {
        if (context_.ring.size() < fill_target_) {
            write_pairs(left_, right_);
            // Pairs that did not fit are lost with the rest.
            const std::size_t taken = std::min(left_.size(), right_.size());
            left_.erase(left_.begin(), left_.begin() + static_cast<std::ptrdiff_t>(taken));
            right_.erase(right_.begin(), right_.begin() + static_cast<std::ptrdiff_t>(taken));
        }
        return;
    }
    std::size_t consumed = 0;
    while (true) {
        const std::size_t need = converter_->input_frames_next();
        // consumed grows only by amounts this test found available, so the subtraction cannot
        // wrap. The ring level is read again for each chunk, since the previous one may have
        // reached the target.
        if (std::min(left_.size(), right_.size()) - consumed < need ||
            context_.ring.size() >= fill_target_) {
            break;
        }
        const auto converted =
            converter_->convert(std::span<const float>(left_).subspan(consumed, need),
                                std::span<const float>(right_).subspan(consumed, need));
        // Counted before the result is checked, so a failed chunk is skipped; otherwise the loop
        // would retry the same input forever.
        consumed += need;
        if (!converted) {
            continue;
        }
        write_pairs(converter_->left().first(*converted), converter_->right().first(*converted));
    }
    // Erasing once after the loop avoids shifting the remaining samples for every chunk.
    left_.erase(left_.begin(), left_.begin() + static_cast<std::ptrdiff_t>(consumed));
    right_.erase(right_.begin(), right_.begin() + static_cast<std::ptrdiff_t>(consumed));
}

// Keeps a steady schedule: with 5 ms ticks, a deadline of 100 and a time of 102, the next deadline
// is 105 and the wait 3 ms. At 112 even 105 has passed, so it becomes 117 and missed ticks are not
// made up. An early wake leaves a future deadline as it was.
void StreamAudioWorker::wait() {
    auto now = std::chrono::steady_clock::now();
    if (next_tick_ <= now) {
        next_tick_ += tick_;
        if (next_tick_ <= now) {
            next_tick_ = now + tick_;
        }
    }
    wait_for_wake(context_.wake, next_tick_ - now);
}

void stream_audio_worker(std::stop_token stop, StreamAudioWorkerContext context) {
    // Held in a local so that the registration lasts until the thread body returns.
    const ProAudioRegistration registration = register_pro_audio(ProAudioRole::Playback);
    // Both values are read here because the context is moved into the worker below.
    const std::uint32_t rate = context.device_rate;
    const bool voice_cancel = context.voice_level != nullptr;
    StreamAudioWorker worker(std::move(context));
    logger(kTarget).info(
        "🔊🎬 Stream audio worker started (device {}Hz, resample={}, voice_cancel={})", rate,
        rate != kStreamSampleRate, voice_cancel);
    if (!stop.stop_requested()) {
        do {
            worker.tick();
            worker.wait();
        } while (!stop.stop_requested());
    }
    logger(kTarget).info("Stream audio worker stopped");
}

}  // namespace audio::stream
