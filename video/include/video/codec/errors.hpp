#pragma once

// The two error types of the video library and the result types of its operations.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace video::codec {

class CodecError {
  public:
    enum class Kind {
        EncoderInit,
        DecoderInit,
        Encode,
        Decode,
        ColorConversion,
        NoEncoder,
    };

    CodecError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // "encode failed: <detail>", "no usable H.264 encoder (tried: <detail>)", ...
    std::string text() const;

  private:
    Kind kind_;
    std::string detail_;
};

class CaptureError {
  public:
    enum class Kind {
        EnumerateMonitors,
        MonitorNotFound,
        Capture,
    };

    static CaptureError enumerate_monitors(std::string detail) {
        return {Kind::EnumerateMonitors, std::move(detail), 0};
    }
    static CaptureError monitor_not_found(std::size_t index) {
        return {Kind::MonitorNotFound, {}, index};
    }
    static CaptureError capture(std::string detail) {
        return {Kind::Capture, std::move(detail), 0};
    }

    Kind kind() const { return kind_; }
    std::size_t monitor_index() const { return monitor_index_; }
    // "failed to enumerate monitors: <detail>", "monitor index <n> not found",
    // "capture failed: <detail>".
    std::string text() const;

  private:
    CaptureError(Kind kind, std::string detail, std::size_t index)
        : kind_(kind), detail_(std::move(detail)), monitor_index_(index) {}

    Kind kind_;
    std::string detail_;
    std::size_t monitor_index_;
};

// A value or an error of the video library.
template <typename T, typename E>
class [[nodiscard]] VideoResult {
  public:
    VideoResult(T value) : state_(std::move(value)) {}
    VideoResult(E error) : state_(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<T>(state_); }
    const T& value() const& { return std::get<T>(state_); }
    T value() && { return std::get<T>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { return std::get<E>(state_); }

  private:
    std::variant<T, E> state_;
};

template <typename T>
using CodecResult = VideoResult<T, CodecError>;
template <typename T>
using CaptureResult = VideoResult<T, CaptureError>;

}  // namespace video::codec
