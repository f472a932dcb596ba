/*
 * Writes 48 kHz voice frames to the playback ring at the device's rate. Without a converter a
 * frame goes straight to the ring; with one it joins queue_, and whole chunks are converted as
 * soon as enough samples are there.
 */
#include "output/frame_output.hpp"

#include <algorithm>

#include "lib/log.hpp"

namespace audio::output {

FrameOutput::FrameOutput(std::uint32_t device_rate) {
    if (device_rate == 48000) {
        return;
    }
    auto converter = make_voice_output_resampler(device_rate);
    if (!converter) {
        logger("audio::output")
            .error("Failed to create output resampler: {}", converter.error().message);
        return;
    }
    converter_ = std::move(*converter);
    queue_.reserve(2048);
    input_.resize(converter_->input_frames_max());
    output_.resize(converter_->output_frames_max());
    logger("audio::resampler")
        .info("Output resampler: 48kHz → {}Hz (ratio {:.4f}), chunk={}, ch={}", device_rate,
              converter_->ratio(), converter_->chunk(), 1);
}

void FrameOutput::push(std::span<const float> samples, RingProducer& ring) {
    for (float sample : samples) {
        // A full ring ends the write, and the rest of these samples is dropped rather than making
        // the caller wait.
        if (!ring.push(sample)) {
            return;
        }
    }
}

void FrameOutput::write(std::span<const float> frame, RingProducer& ring) {
    if (!converter_) {
        push(frame, ring);
        return;
    }
    queue_.insert(queue_.end(), frame.begin(), frame.end());
    // If the converter wanted 1024 samples and frames had 960, the first frame would only wait;
    // the second makes 1920, which gives one chunk and leaves 896.
    while (queue_.size() >= converter_->input_frames_next()) {
        convert_chunk(ring);
    }
}

void FrameOutput::convert_chunk(RingProducer& ring) {
    // Both sizes are read before process, which may change them for the next chunk. The caller has
    // checked that queue_ holds at least this many samples.
    std::size_t needed = converter_->input_frames_next();
    std::size_t produced = converter_->output_frames_next();
    std::copy_n(queue_.begin(), needed, input_.begin());
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(needed));
    Resampled result = converter_->process(std::span<const float>(input_.data(), needed),
                                           std::span<float>(output_.data(), produced));
    if (!result.ok()) {
        const char* line = result.error->kind == ResampleErrorKind::InputBuffer
                               ? "Output resampler adapter error: {}"
                               : "Output resampler output adapter error: {}";
        logger("audio::output").error(fmt::runtime(line), result.error->message);
        // The chunk has already left queue_, so a failure costs that chunk and the loop in write
        // still ends.
        return;
    }
    push(std::span<const float>(output_.data(), result.output_frames), ring);
}

}  // namespace audio::output
