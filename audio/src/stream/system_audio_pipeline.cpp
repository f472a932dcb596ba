/*
 * Moves captured stereo samples from a ring to a framer in bounded passes, so the calling loop
 * regains control after each one. A pass reads into a reused buffer and either pushes the pairs
 * straight on or splits them into per-channel queues until the converter has a full chunk. The
 * framer's answer travels back up as the pass result, where false becomes Disconnected.
 */
#include "stream/system_audio_pipeline.hpp"

#include <algorithm>
#include <utility>

namespace audio::stream {

namespace {
constexpr const char* kTarget = "audio::stream::input";
constexpr std::size_t kReadBufferSamples = 8192;

std::optional<StereoConverter> wrap(std::optional<Resampler> resampler) {
    if (!resampler) {
        return std::nullopt;
    }
    return StereoConverter(std::move(*resampler), kTarget, "System audio");
}
}  // namespace

// The limit is worked out from converter_, which is declared before pass_limit_ and so is already
// built. A chunk of 1024 frames gives 2048 samples; one of 5000 frames is capped at the 8192 that
// the read buffer holds.
SystemAudioPipeline::SystemAudioPipeline(RingConsumer ring, SystemAudioFramer& framer,
                                         std::optional<Resampler> converter)
    : ring_(std::move(ring)),
      framer_(framer),
      converter_(wrap(std::move(converter))),
      pass_limit_(converter_ ? std::min<std::size_t>(2 * converter_->input_frames_next(),
                                                     kReadBufferSamples)
                             : static_cast<std::size_t>(kStreamFrameSamples)),
      read_buffer_(kReadBufferSamples) {
    if (converter_) {
        left_.reserve(4096);
        right_.reserve(4096);
        interleaved_.reserve(2 * converter_->output_frames_max());
    }
}

std::size_t SystemAudioPipeline::read_pairs() {
    // A sample whose partner is not in the ring yet waits for the next pass.
    const std::size_t wanted = std::min(ring_.size(), pass_limit_) / 2 * 2;
    return ring_.pop_into(std::span<float>(read_buffer_.data(), wanted));
}

PassResult SystemAudioPipeline::pass() {
    const std::size_t read = read_pairs();
    if (read == 0) {
        return PassResult::Idle;
    }
    const std::span<const float> pairs(read_buffer_.data(), read);
    const bool connected = converter_ ? convert_chunk(pairs) : framer_.push(pairs);
    return connected ? PassResult::Worked : PassResult::Disconnected;
}

bool SystemAudioPipeline::convert_chunk(std::span<const float> pairs) {
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        left_.push_back(pairs[i]);
        right_.push_back(pairs[i + 1]);
    }
    const std::size_t chunk = converter_->input_frames_next();
    if (left_.size() < chunk) {
        return true;
    }
    const auto converted = converter_->convert(left_, right_);
    const auto chunk_end = static_cast<std::ptrdiff_t>(chunk);
    // The chunk leaves the queues before the result is looked at, so a failed conversion loses
    // that chunk instead of meeting the same samples again on the next pass.
    left_.erase(left_.begin(), left_.begin() + chunk_end);
    right_.erase(right_.begin(), right_.begin() + chunk_end);
    if (!converted) {
        return true;
    }
    interleaved_.clear();
    for (std::size_t i = 0; i < *converted; ++i) {
        interleaved_.push_back(converter_->left()[i]);
        interleaved_.push_back(converter_->right()[i]);
    }
    return framer_.push(interleaved_);
}

}  // namespace audio::stream
