/*
 * Converts sample rates with a windowed-sinc filter, fixing either the input or the output chunk
 * size. create() checks the settings and turns the ratio into an exact fraction; process() appends
 * input to a per-channel history, computes the outputs it covers and drops frames no longer
 * needed. The read position is whole_ plus fraction_ / up_ in history frames, kept in integers so
 * it does not drift. In each mode the other side's size can vary, so callers ask for it before
 * every call.
 */
#include "audio/resampler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "resampler_table.hpp"

namespace audio {

namespace {

constexpr double kMinRatio = 1.0 / 256.0;
constexpr double kMaxRatio = 256.0;
constexpr std::size_t kMaxChannels = 8;
constexpr std::size_t kMaxChunk = 1 << 20;
// Together with the limit on the numerator, this keeps the position products well within 64 bits.
constexpr std::int64_t kMaxDenominator = 1 << 20;
constexpr std::int64_t kHalf = static_cast<std::int64_t>(kSincLength / 2);

// The closest fraction num/den to x with den <= kMaxDenominator (continued fractions).
std::pair<std::int64_t, std::int64_t> rationalize(double x) {
    std::int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double rest = x;
    for (int i = 0; i < 64; ++i) {
        const double whole = std::floor(rest);
        const auto a = static_cast<std::int64_t>(whole);
        // Each round adds one term: 0.91875 (44100 / 48000) goes through 0/1, 1/1, 11/12 and 34/37
        // to 147/160, where it stops.
        const std::int64_t p2 = a * p1 + p0;
        const std::int64_t q2 = a * q1 + q0;
        // Too large a term is dropped and the previous fraction kept.
        if (q2 > kMaxDenominator || p2 > kMaxDenominator * 256) {
            break;
        }
        p0 = p1;
        q0 = q1;
        p1 = p2;
        q1 = q2;
        const double frac = rest - whole;
        if (frac < 1e-12 || std::abs(static_cast<double>(p1) / q1 - x) <= 1e-13 * x) {
            break;
        }
        rest = 1.0 / frac;
    }
    return {p1, q1};
}

// Tables are shared between converters with the same cut-off (the same ratio class).
std::shared_ptr<const SincTable> table_for(double cutoff) {
    // Held while a table is built too, so two threads cannot build the same one twice.
    static std::mutex mutex;
    static std::map<double, std::weak_ptr<const SincTable>> tables;
    std::lock_guard lock(mutex);
    // The weak pointer lets a table go with its last converter. Every ratio of 1 or more has the
    // same cut-off and so shares one table.
    auto& slot = tables[cutoff];
    if (auto table = slot.lock()) {
        return table;
    }
    auto table = std::make_shared<const SincTable>(kSincLength, kSincOversampling, cutoff);
    slot = table;
    return table;
}

std::string too_short(const char* which, std::size_t channel, std::size_t have, std::size_t need) {
    return fmt::format("{} buffer of channel {} holds {} frames, {} needed", which, channel, have,
                       need);
}

}  // namespace

platform::Result<Resampler> Resampler::create(double ratio, std::size_t channels, ResampleMode mode,
                                              std::size_t chunk) {
    // NaN and infinity are refused here, before rationalize() would cast them to an integer.
    if (!std::isfinite(ratio) || ratio < kMinRatio || ratio > kMaxRatio) {
        return platform::fail(
            fmt::format("Resample ratio {} is outside {}..{}", ratio, kMinRatio, kMaxRatio));
    }
    if (channels == 0 || channels > kMaxChannels) {
        return platform::fail(
            fmt::format("Channel count {} is outside 1..{}", channels, kMaxChannels));
    }
    if (chunk == 0 || chunk > kMaxChunk) {
        return platform::fail(fmt::format("Chunk size {} is outside 1..{}", chunk, kMaxChunk));
    }
    // One output step is 1/ratio input frames: down/up as an exact fraction.
    auto [down, up] = rationalize(1.0 / ratio);
    if (down <= 0 || up <= 0) {
        return platform::fail(fmt::format("Resample ratio {} cannot be used", ratio));
    }
    return Resampler(ratio, channels, mode, chunk, up, down);
}

Resampler::Resampler(double ratio, std::size_t channels, ResampleMode mode, std::size_t chunk,
                     std::int64_t up, std::int64_t down)
    : ratio_(ratio),
      channels_(channels),
      mode_(mode),
      chunk_(chunk),
      up_(up),
      down_(down),
      // Below the lower of the two Nyquist frequencies.
      table_(table_for(kSincCutoff * std::min(1.0, ratio))),
      history_(channels) {
    for (auto& history : history_) {
        // Room for the retained frames plus the largest input; it is sized once, so process() does
        // not reallocate it.
        history.assign(2 * kSincLength + input_frames_max(), 0.0f);
    }
    reset();
}

Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

void Resampler::reset() {
    // Zeros before the first input, so that the first call yields as much as every later
    // one; the next output sits kHalf frames before the first input frame.
    for (auto& history : history_) {
        std::fill(history.begin(), history.end(), 0.0f);
    }
    // One frame short of a full filter, so the first input frame completes the first output.
    filled_ = kSincLength - 1;
    whole_ = kHalf - 1;
    fraction_ = 0;
}

std::size_t Resampler::outputs_available(std::size_t added) const {
    // Outputs whose last tap, at whole part + kHalf, lies within the held frames.
    const std::int64_t last_whole =
        static_cast<std::int64_t>(filled_ + added) - 1 - kHalf;  // largest usable whole part
    // Position left, in units of 1/up_ frame. After reset() with 441 new frames at 147/160 it is
    // 441 * 160 = 70560.
    const std::int64_t limit = (last_whole - whole_ + 1) * up_ - fraction_;
    if (limit <= 0) {
        return 0;
    }
    // Rounds up because an output exactly at the start still counts: 70560 / 147 gives 480.
    return static_cast<std::size_t>((limit + down_ - 1) / down_);
}

std::size_t Resampler::input_frames_next() const {
    if (mode_ == ResampleMode::FixedInput) {
        return chunk_;
    }
    // The last output of the chunk needs frames up to its whole part + kHalf.
    const std::int64_t last =
        whole_ + (fraction_ + static_cast<std::int64_t>(chunk_ - 1) * down_) / up_;
    // From 48000 to 44100 with 441 outputs, the first call needs 479 frames and later ones 480,
    // since the first ends with the position one frame further than the input.
    const std::int64_t needed = last + kHalf + 1 - static_cast<std::int64_t>(filled_);
    return needed > 0 ? static_cast<std::size_t>(needed) : 0;
}

std::size_t Resampler::output_frames_next() const {
    if (mode_ == ResampleMode::FixedOutput) {
        return chunk_;
    }
    // Varies with the leftover fraction: 111 frames from 11025 to 48000 Hz give 484 outputs at
    // first, then 483.
    return outputs_available(chunk_);
}

std::size_t Resampler::input_frames_max() const {
    if (mode_ == ResampleMode::FixedInput) {
        return chunk_;
    }
    return static_cast<std::size_t>(std::ceil(static_cast<double>(chunk_) / ratio_)) + 2;
}

std::size_t Resampler::output_frames_max() const {
    if (mode_ == ResampleMode::FixedOutput) {
        return chunk_;
    }
    // An upper bound for sizing buffers, with two frames to spare: 486 for the 111-frame case.
    return static_cast<std::size_t>(std::ceil(static_cast<double>(chunk_) * ratio_)) + 2;
}

// For one channel only; with more, the general overload returns an InputBuffer error.
Resampled Resampler::process(std::span<const float> input, std::span<float> output) {
    const std::array<std::span<const float>, 1> in{input};
    const std::array<std::span<float>, 1> out{output};
    return process(in, out);
}

Resampled Resampler::process(std::span<const std::span<const float>> input,
                             std::span<const std::span<float>> output) {
    Resampled result;
    if (input.size() != channels_) {
        result.error = ResampleError{
            ResampleErrorKind::InputBuffer,
            fmt::format("{} input channels given, {} expected", input.size(), channels_)};
        return result;
    }
    if (output.size() != channels_) {
        result.error = ResampleError{
            ResampleErrorKind::OutputBuffer,
            fmt::format("{} output channels given, {} expected", output.size(), channels_)};
        return result;
    }
    // All sizes are checked before any state changes, so a failed call can be repeated with larger
    // buffers.
    const std::size_t take = input_frames_next();
    for (std::size_t c = 0; c < channels_; ++c) {
        if (input[c].size() < take) {
            result.error = ResampleError{ResampleErrorKind::InputBuffer,
                                         too_short("Input", c, input[c].size(), take)};
            return result;
        }
    }
    // Must be computed before filled_ grows, as outputs_available() adds the new frames itself.
    const std::size_t produce =
        mode_ == ResampleMode::FixedOutput ? chunk_ : outputs_available(take);
    for (std::size_t c = 0; c < channels_; ++c) {
        if (output[c].size() < produce) {
            result.error = ResampleError{ResampleErrorKind::OutputBuffer,
                                         too_short("Output", c, output[c].size(), produce)};
            return result;
        }
    }

    for (std::size_t c = 0; c < channels_; ++c) {
        // Only the first take frames are used; the caller keeps the rest, guided by input_frames.
        std::memcpy(history_[c].data() + filled_, input[c].data(), take * sizeof(float));
    }
    filled_ += take;

    const SincTable& table = *table_;
    const std::int64_t phases = static_cast<std::int64_t>(table.oversampling());
    std::array<float, kSincLength> taps;
    for (std::size_t j = 0; j < produce; ++j) {
        // Table phase and the weight of the next phase, from the exact sub-frame position.
        const std::int64_t scaled = fraction_ * phases;
        // With 256 phases, fraction 147 of 160 gives 37632 / 160 = 235.2: phase 235 with weight
        // 0.2 toward 236.
        const std::int64_t p = scaled / up_;
        const float weight =
            static_cast<float>(static_cast<double>(scaled - p * up_) / static_cast<double>(up_));
        const float* a = table.phase(static_cast<std::size_t>(p));
        // p can be the last phase, so the table needs one row beyond oversampling().
        const float* b = table.phase(static_cast<std::size_t>(p + 1));
        for (std::size_t k = 0; k < kSincLength; ++k) {
            // Worked out once per output and shared by the channels, which keeps them in step.
            taps[k] = a[k] + weight * (b[k] - a[k]);
        }
        // The filter covers kHalf - 1 frames before the whole position and kHalf after it.
        const std::size_t first = static_cast<std::size_t>(whole_ - kHalf + 1);
        for (std::size_t c = 0; c < channels_; ++c) {
            const float* x = history_[c].data() + first;
            float sum = 0.0f;
            for (std::size_t k = 0; k < kSincLength; ++k) {
                sum += x[k] * taps[k];
            }
            output[c][j] = sum;
        }
        fraction_ += down_;
        // At 147/160, fraction 147 becomes 294: one whole frame on, with 134 left.
        whole_ += fraction_ / up_;
        fraction_ %= up_;
    }

    // Keep only the frames that later outputs still reach.
    const std::size_t drop = static_cast<std::size_t>(whole_ - kHalf + 1);
    if (drop > 0) {
        for (auto& history : history_) {
            std::memmove(history.data(), history.data() + drop, (filled_ - drop) * sizeof(float));
        }
        filled_ -= drop;
        // Brings whole_ back to kHalf - 1, its value after reset(), so every call starts reading
        // at frame 0; fraction_ and filled_ carry the rest.
        whole_ -= static_cast<std::int64_t>(drop);
    }
    result.input_frames = take;
    result.output_frames = produce;
    return result;
}

namespace {

std::size_t frames_per(std::uint32_t rate, std::uint32_t per_second) {
    // Rounds up, so 11025 Hz at 100 per second gives 111 frames.
    return (static_cast<std::size_t>(rate) + per_second - 1) / per_second;
}

}  // namespace

platform::Result<Resampler> make_microphone_resampler(std::uint32_t device_rate) {
    // 10 ms up to 48 kHz; above that a fixed 960 frames, which is 10 ms at 96 kHz and 5 ms at 192
    // kHz.
    const std::size_t chunk = device_rate <= 48000 ? frames_per(device_rate, 100) : 960;
    // A rate of 0 gives an infinite ratio, which create() refuses.
    return Resampler::create(48000.0 / device_rate, 1, ResampleMode::FixedInput, chunk);
}

platform::Result<Resampler> make_voice_output_resampler(std::uint32_t device_rate) {
    // Fixed output suits a consumer that wants 10 ms at the device rate each time; the 48 kHz
    // input needed varies.
    return Resampler::create(device_rate / 48000.0, 1, ResampleMode::FixedOutput,
                             frames_per(device_rate, 100));
}

platform::Result<Resampler> make_system_sound_resampler(std::uint32_t device_rate) {
    // Stereo in 20 ms pieces: 882 frames at 44100 Hz become 960.
    return Resampler::create(48000.0 / device_rate, 2, ResampleMode::FixedInput,
                             frames_per(device_rate, 50));
}

platform::Result<Resampler> make_stream_sound_resampler(std::uint32_t device_rate) {
    // The chunk counts device frames: 960 last 20 ms at 48 kHz, but about 21.8 ms at 44100 Hz.
    return Resampler::create(device_rate / 48000.0, 2, ResampleMode::FixedOutput, 960);
}

}  // namespace audio
