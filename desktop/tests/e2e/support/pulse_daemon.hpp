#pragma once

// A private PulseAudio daemon for one client of an end-to-end test. Its default output is a
// null sink whose monitor is recorded from the start; its default input is a pipe source fed
// at real-time pace with silence, or with the speech handed to `say`.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/testing/process.hpp"

namespace e2e {

inline constexpr int PULSE_RATE = 48000;

// Mono 16-bit samples at PULSE_RATE.
using Samples = std::vector<std::int16_t>;

// espeak-ng's speech of `text`, resampled by sox; empty (and a test failure) when either
// tool fails. `scratch` holds the intermediate file.
Samples speech(const std::string& text, const std::filesystem::path& scratch);

class PulseDaemon {
  public:
    enum class Start { Now, Later };
    // Everything (sockets, log, the pipe) lives in `folder`, which is created. With
    // Start::Later the server's address is known, but nothing answers on it until start().
    explicit PulseDaemon(const std::filesystem::path& folder, Start when = Start::Now);
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // Starts the daemon with its sinks and sources, the microphone feed and the recording;
    // ready() tells whether they did.
    bool start();
    // Ends the daemon by its pid, as a sound server's restart does; the recording pauses and
    // the count of samples recorded stays.
    void stop();

    // False when the daemon, the microphone feed or the recording did not start.
    bool ready() const { return ready_; }
    // "unix:<folder>/runtime/native".
    const std::string& server() const { return server_; }
    // PULSE_SERVER for a program that should use this daemon.
    std::map<std::string, std::string> environment() const;

    // Queues speech for the microphone; silence goes on around it.
    void say(const Samples& samples);
    // Whether queued speech is still waiting to be fed.
    bool saying() const;

    // Samples recorded from the speaker's monitor so far.
    std::size_t recorded() const;
    // Waits until `count` samples have been recorded (at most `limit_seconds` of real time).
    bool wait_recorded(std::size_t count, double limit_seconds = 30.0) const;
    // The loudest 100 ms of the recording in [from, to), as RMS of full scale 1.0.
    double loudest(std::size_t from, std::size_t to) const;

    // The daemon's process, -1 once it has ended.
    pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }
    // Sends the signal (to stop and continue it) while it runs; false once it has ended.
    bool signal(int number) { return daemon_ && daemon_->signal(number); }

    // pactl on this daemon; its output, or nullopt (with a test failure) when it fails.
    std::optional<std::string> pactl(const std::string& arguments) const;

  private:
    void feed(std::stop_token stop);
    void record(std::stop_token stop);

    std::filesystem::path folder_;
    std::string server_;
    std::filesystem::path pipe_;
    std::optional<ui::testing::Process> daemon_;
    bool ready_ = false;

    mutable std::mutex mutex_;
    std::deque<std::int16_t> queued_;
    Samples recording_;
    std::jthread feeder_;
    std::jthread recorder_;
};

}  // namespace e2e
