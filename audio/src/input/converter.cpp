/*
 * Turns device-rate microphone samples into voice frames of kFrameSamples at kSampleRate. Samples
 * enter through add: with a resampler they wait in pending_ until a whole chunk can be converted
 * into frames_, otherwise they go straight to frames_. next_frame then cuts frames from the front,
 * and a remainder too short for a frame stays for later calls.
 */
#include "audio/input/converter.hpp"

#include <algorithm>
#include <cmath>

#include "lib/log.hpp"

namespace audio::input {

platform::Result<InputConverter> InputConverter::create(std::uint32_t device_rate) {
    if (device_rate == static_cast<std::uint32_t>(kSampleRate)) {
        return InputConverter(std::nullopt, device_rate);
    }
    auto resampler = make_microphone_resampler(device_rate);
    if (!resampler) {
        logger("audio::input")
            .error("Failed to create input resampler: {}", resampler.error().message);
        return resampler.error();
    }
    logger("audio::resampler")
        .info("Input resampler: {}Hz → 48kHz (ratio {:.4f}), chunk={}, ch={}", device_rate,
              resampler->ratio(), resampler->chunk(), 1);
    return InputConverter(std::move(resampler).value(), device_rate);
}

InputConverter::InputConverter(std::optional<Resampler> resampler, std::uint32_t device_rate)
    : resampler_(std::move(resampler)), device_rate_(device_rate) {
    pending_.reserve(2048);
    frames_.reserve(960);
    if (resampler_) {
        output_.resize(resampler_->output_frames_max());
    }
}

std::size_t InputConverter::read_limit() const {
    return resampler_ ? std::min(resampler_->chunk(), kReadBuffer) : kFrameSamples;
}

void InputConverter::add(std::span<const float> samples) {
    auto& to = resampler_ ? pending_ : frames_;
    for (float x : samples) {
        // NaN and infinity become silence here, before they can reach the resampler or the voice
        // chain.
        to.push_back(std::isfinite(x) ? x : 0.0f);
    }
    if (resampler_) {
        convert_chunks();
    }
}

void InputConverter::convert_chunks() {
    std::size_t used = 0;
    while (pending_.size() - used >= resampler_->input_frames_next()) {
        // The size is asked again for each chunk, because the resampler may want a different count
        // after each process call.
        const std::size_t chunk = resampler_->input_frames_next();
        const auto made =
            resampler_->process(std::span<const float>(pending_).subspan(used, chunk), output_);
        // Advanced before the error check, so a failing chunk is skipped and the loop cannot retry
        // it forever.
        used += chunk;
        if (!made.ok()) {
            logger("audio::input").error("Resampler error: {}", made.error->message);
            continue;  // that chunk is lost
        }
        const auto n = static_cast<long>(std::min(made.output_frames, output_.size()));
        frames_.insert(frames_.end(), output_.begin(), output_.begin() + n);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(used));
}

std::size_t InputConverter::held_samples() const {
    // Pending samples are scaled to the output rate: at a 44100 Hz device and 48000 Hz output, 441
    // pending samples count as 480.
    return frames_.size() + pending_.size() * kSampleRate / device_rate_;
}

std::optional<VoiceFrame> InputConverter::next_frame() {
    if (frames_.size() < kFrameSamples) {
        return std::nullopt;
    }
    VoiceFrame frame;
    std::copy_n(frames_.begin(), kFrameSamples, frame.begin());
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<long>(kFrameSamples));
    return frame;
}

}  // namespace audio::input
