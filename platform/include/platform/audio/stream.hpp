#pragma once

// Device streams: one device buffer per data callback, errors through an error callback.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/audio/format.hpp"
#include "platform/result.hpp"

namespace platform::audio {

// One captured device buffer: interleaved frames in the stream's sample format.
class InputData {
  public:
    InputData(SampleFormat format, const void* data, std::size_t samples)
        : format_(format), data_(data), samples_(samples) {}

    SampleFormat format() const { return format_; }
    std::size_t samples() const { return samples_; }
    // The samples as T; T must match the format (float for F32, int16_t for I16, ...).
    template <typename T>
    std::span<const T> as() const {
        return {static_cast<const T*>(data_), samples_};
    }

  private:
    SampleFormat format_;
    const void* data_;
    std::size_t samples_;
};

// One device buffer to fill for playback: interleaved frames in the stream's sample format.
class OutputData {
  public:
    OutputData(SampleFormat format, void* data, std::size_t samples)
        : format_(format), data_(data), samples_(samples) {}

    SampleFormat format() const { return format_; }
    std::size_t samples() const { return samples_; }
    template <typename T>
    std::span<T> as() const {
        return {static_cast<T*>(data_), samples_};
    }

  private:
    SampleFormat format_;
    void* data_;
    std::size_t samples_;
};

struct StreamError {
    std::string message;
};

using InputCallback = std::function<void(const InputData&)>;
using OutputCallback = std::function<void(OutputData&)>;
using ErrorCallback = std::function<void(const StreamError&)>;

// An open device stream. Its callbacks run on one thread of the layer, one call per device
// buffer. Destroying the stream stops it: once the destructor returns no callback runs, and
// the callbacks (with everything they hold) have been released.
class Stream {
  public:
    virtual ~Stream() = default;
    // Starts (or resumes) the flow of device buffers.
    virtual Result<void> play() = 0;
    virtual Result<void> pause() = 0;
};

}  // namespace platform::audio
