#pragma once

// The sinc-interpolation sample-rate converter, with one set of settings everywhere: sinc
// length 64, cut-off 0.95 of the Nyquist frequency (of the lower of the two rates),
// oversampling factor 128 with linear interpolation between table entries, and a
// Blackman-Harris window squared. Channels are planar. In the fixed-input mode every call
// takes one chunk of input and yields what it can; in the fixed-output mode every call
// yields one chunk of output and `input_frames_next` says how much input that takes.
// The delay is a constant 32 input frames; output is never padded or burst out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace audio {

inline constexpr std::size_t kSincLength = 64;
inline constexpr double kSincCutoff = 0.95;
inline constexpr std::size_t kSincOversampling = 128;

enum class ResampleMode { FixedInput, FixedOutput };

enum class ResampleErrorKind { InputBuffer, OutputBuffer };

struct ResampleError {
    ResampleErrorKind kind;
    std::string message;
};

// Frames taken from each input channel and written to each output channel, or the error
// (then nothing was consumed or written).
struct Resampled {
    std::size_t input_frames = 0;
    std::size_t output_frames = 0;
    std::optional<ResampleError> error;

    bool ok() const { return !error.has_value(); }
};

class SincTable;

class Resampler {
  public:
    // ratio = output rate / input rate (1/256 .. 256); chunk = input frames per call in the
    // fixed-input mode, output frames per call in the fixed-output mode.
    static platform::Result<Resampler> create(double ratio, std::size_t channels, ResampleMode mode,
                                              std::size_t chunk);

    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    ~Resampler();

    double ratio() const { return ratio_; }
    std::size_t channels() const { return channels_; }
    ResampleMode mode() const { return mode_; }
    std::size_t chunk() const { return chunk_; }

    // Input frames (per channel) the next call takes.
    std::size_t input_frames_next() const;
    // Output frames (per channel) the next call writes.
    std::size_t output_frames_next() const;
    // Bounds over every call, for sizing buffers once.
    std::size_t input_frames_max() const;
    std::size_t output_frames_max() const;

    // One call: `input` holds one span per channel with at least input_frames_next() frames
    // (only that many are taken); `output` one span per channel with room for
    // output_frames_next() frames.
    Resampled process(std::span<const std::span<const float>> input,
                      std::span<const std::span<float>> output);
    // Mono convenience.
    Resampled process(std::span<const float> input, std::span<float> output);

    // Back to the state after creation (history cleared).
    void reset();

  private:
    Resampler(double ratio, std::size_t channels, ResampleMode mode, std::size_t chunk,
              std::int64_t up, std::int64_t down);
    std::size_t outputs_available(std::size_t added) const;

    double ratio_;
    std::size_t channels_;
    ResampleMode mode_;
    std::size_t chunk_;
    // The input position of the next output is whole_ + fraction_ / up_ input frames; each
    // output moves it on by down_ / up_ (= 1 / ratio, as an exact fraction).
    std::int64_t up_;
    std::int64_t down_;
    std::int64_t whole_ = 0;
    std::int64_t fraction_ = 0;
    std::shared_ptr<const SincTable> table_;
    std::vector<std::vector<float>> history_;  // per channel: kept input, then new input
    std::size_t filled_ = 0;                   // frames held in each history
};

// The converter set-ups of the four users, for a device running at `device_rate` Hz.
// Microphone: device rate to 48 kHz, mono, fixed input of 10 ms of device frames (960 for
// rates above 48 kHz).
platform::Result<Resampler> make_microphone_resampler(std::uint32_t device_rate);
// Voice playback: 48 kHz to device rate, mono, fixed output of 10 ms of device frames.
platform::Result<Resampler> make_voice_output_resampler(std::uint32_t device_rate);
// System sound: device rate to 48 kHz, stereo, fixed input of 20 ms of device frames.
platform::Result<Resampler> make_system_sound_resampler(std::uint32_t device_rate);
// Stream sound: 48 kHz to device rate, stereo, fixed output of 960 frames.
platform::Result<Resampler> make_stream_sound_resampler(std::uint32_t device_rate);

}  // namespace audio
