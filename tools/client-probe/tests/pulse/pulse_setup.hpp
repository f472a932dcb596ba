#pragma once

// Devices on the tests' private PulseAudio daemon (PULSE_SERVER), loaded and unloaded with
// pactl, and espeak-ng speech made for them with sox.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/private_pulse.hpp"
#include "spawn/child.hpp"
#include "tool_output.hpp"

namespace voice_e2e {

using pulse_test::CommandRun;
using pulse_test::run;

// Modules loaded for one test, unloaded when it ends. The device layer names devices by
// description, so each gets its own. `environment` (e.g. "PULSE_SERVER=...") goes before
// each pactl; empty: the daemon of PULSE_SERVER.
class PulseDevices {
  public:
    explicit PulseDevices(std::string environment = {}) : environment_(std::move(environment)) {}
    ~PulseDevices() {
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
            run(environment_ + " pactl unload-module " + *it);
        }
    }
    PulseDevices(const PulseDevices&) = delete;
    PulseDevices& operator=(const PulseDevices&) = delete;

    bool load(const std::string& arguments) {
        const CommandRun loaded = run(environment_ + " pactl load-module " + arguments);
        if (loaded.status != 0) {
            ADD_FAILURE() << "pactl load-module " << arguments << ": " << loaded.output;
            return false;
        }
        modules_.push_back(loaded.output.substr(0, loaded.output.find_first_of("\r\n")));
        return true;
    }
    bool null_sink(const std::string& name) {
        return load("module-null-sink rate=48000 sink_name=" + name +
                    " sink_properties=device.description=" + name);
    }
    // A sink's monitor is not offered as a microphone: a normal source over the monitor,
    // clocked by that sink, is.
    bool microphone_over(const std::string& sink, const std::string& name) {
        return load("module-remap-source channels=1 master=" + sink + ".monitor source_name=" +
                    name + " source_properties=device.description=" + name);
    }
    bool silent_source(const std::string& name) {
        // This module takes its description as an argument of its own.
        return load("module-null-source rate=48000 channels=1 source_name=" + name +
                    " description=" + name);
    }

  private:
    std::string environment_;
    std::vector<std::string> modules_;
};

// A PulseAudio daemon of the test's own holding one null sink "test" and no source: a
// machine without a microphone. Stopped when the test ends.
class PrivatePulse {
  public:
    explicit PrivatePulse(const std::filesystem::path& dir) {
        const std::string d = dir.string();
        server_ = "PULSE_SERVER=unix:" + d + "/pulse/native";
        daemon_ = e2e::start_private_pulse(dir);
        if (!daemon_) {
            return;
        }
        // Starting takes a moment; the daemon answers once it is up.
        for (int i = 0; i < 200 && daemon_->running() && !ready(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~PrivatePulse() {
        if (daemon_) {
            daemon_->stop(std::chrono::seconds(5));
        }
    }
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    bool ready() const { return run(server_ + " pactl info").status == 0; }
    // "PULSE_SERVER=..." for a command or a child's environment.
    const std::string& server() const { return server_; }
    CommandRun pactl(const std::string& arguments) const {
        return run(server_ + " pactl " + arguments);
    }

  private:
    std::string server_;
    std::optional<spawn::Child> daemon_;
};

// Phrases spoken by espeak-ng at 48 kHz mono, each followed by `gap_seconds` of silence.
inline bool make_speech(const std::filesystem::path& wav, const std::vector<std::string>& phrases,
                        double gap_seconds) {
    std::string parts;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        const auto part = wav.parent_path() / ("phrase" + std::to_string(i) + ".wav");
        const CommandRun made = run("espeak-ng -v en -s 160 --stdout '" + phrases[i] +
                                    "' | sox -t wav - -r 48000 -c 1 -b 16 '" + part.string() +
                                    "' pad 0 " + std::to_string(gap_seconds));
        if (made.status != 0) {
            ADD_FAILURE() << made.output;
            return false;
        }
        parts += " '" + part.string() + "'";
    }
    const CommandRun joined = run("sox" + parts + " '" + wav.string() + "'");
    EXPECT_EQ(joined.status, 0) << joined.output;
    return joined.status == 0;
}

inline bool have_tools() {
    return run("command -v espeak-ng && command -v sox && command -v pactl && pactl info").status ==
           0;
}

}  // namespace voice_e2e
