#pragma once

// One connection to the PulseAudio server with its own threaded main loop (and so its own
// thread). Enumeration uses a short-lived one; every stream owns one.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio/format.hpp"
#include "platform/result.hpp"

namespace platform::audio::pulse {

class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Disconnects and stops the main loop thread; no callback of it runs afterwards.
    ~Connection();

    // Starts the main loop thread and connects; the text of the failure otherwise.
    Result<void> open(const std::string& client_name);

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    // The server's text for the context's last error.
    std::string last_error() const;

    // With the loop locked: waits until the operation finished, then releases it.
    void wait(pa_operation* operation);

  private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
};

// Holds the main loop's lock for a scope.
class LoopLock {
  public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

// What enumeration learns of one sink or source.
struct DeviceRecord {
    bool is_sink = false;
    std::string pa_name;         // the server's unique name
    std::string description;     // the name shown to people
    std::string monitor_source;  // sinks: the source that records what the sink plays
    bool is_monitor = false;     // sources: a sink's monitor
    pa_sample_spec spec{};
};

struct Snapshot {
    std::string default_sink;
    std::string default_source;
    std::vector<DeviceRecord> sinks;
    std::vector<DeviceRecord> sources;
};

// Reads the server's defaults, sinks and sources in one go.
Result<Snapshot> read_snapshot();

// The format a device offers its streams. The server converts between a stream and its
// device, so a device of 16 bits or fewer offers I16 (exact, and half the bytes), and any
// other (24- or 32-bit integer, float) offers F32, which the callbacks take and which keeps
// every bit a 16-bit path would lose.
SampleFormat offered_format(pa_sample_format_t own);
// None for formats the server cannot take.
bool pulse_format_of(SampleFormat format, pa_sample_format_t& out);

}  // namespace platform::audio::pulse
