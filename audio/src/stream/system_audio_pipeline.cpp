#include "stream/system_audio_pipeline.hpp"

#include <algorithm>
#include <utility>

#include "lib/log.hpp"

namespace audio::stream {

namespace {
constexpr const char* kTarget = "audio::stream::input";
constexpr std::size_t kReadBufferSamples = 8192;

void log_convert_error(const ResampleError& error) {
    switch (error.kind) {
        case ResampleErrorKind::InputBuffer:
            logger(kTarget).error("System audio resampler input adapter error: {}", error.message);
            break;
        case ResampleErrorKind::OutputBuffer:
            logger(kTarget).error("System audio resampler output adapter error: {}", error.message);
            break;
    }
}
}  // namespace

SystemAudioPipeline::SystemAudioPipeline(RingConsumer ring, SystemAudioFramer& framer,
                                         std::optional<Resampler> converter)
    : ring_(std::move(ring)),
      framer_(framer),
      converter_(std::move(converter)),
      pass_limit_(converter_ ? std::min<std::size_t>(2 * converter_->input_frames_next(),
                                                     kReadBufferSamples)
                             : static_cast<std::size_t>(kStreamFrameSamples)),
      read_buffer_(kReadBufferSamples) {
    if (converter_) {
        const std::size_t chunk = converter_->input_frames_next();
        left_.reserve(4096);
        right_.reserve(4096);
        in_left_.reserve(chunk + 64);
        in_right_.reserve(chunk + 64);
        out_left_.resize(converter_->output_frames_max());
        out_right_.resize(converter_->output_frames_max());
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
    const auto chunk_end = static_cast<std::ptrdiff_t>(chunk);
    in_left_.assign(left_.begin(), left_.begin() + chunk_end);
    in_right_.assign(right_.begin(), right_.begin() + chunk_end);
    left_.erase(left_.begin(), left_.begin() + chunk_end);
    right_.erase(right_.begin(), right_.begin() + chunk_end);
    out_left_.resize(converter_->output_frames_max());
    out_right_.resize(converter_->output_frames_max());
    const std::span<const float> inputs[] = {in_left_, in_right_};
    const std::span<float> outputs[] = {out_left_, out_right_};
    const Resampled outcome = converter_->process(inputs, outputs);
    if (outcome.error) {
        log_convert_error(*outcome.error);
        return true;
    }
    interleaved_.clear();
    for (std::size_t i = 0; i < outcome.output_frames; ++i) {
        interleaved_.push_back(out_left_[i]);
        interleaved_.push_back(out_right_[i]);
    }
    return framer_.push(interleaved_);
}

}  // namespace audio::stream
