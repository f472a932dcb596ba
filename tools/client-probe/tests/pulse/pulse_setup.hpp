#pragma once

// Devices on the tests' private PulseAudio daemon (PULSE_SERVER), loaded and unloaded with
// pactl, and espeak-ng speech made for them with sox.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_output.hpp"

namespace voice_e2e {

using pulse_test::CommandRun;
using pulse_test::run;

// Modules loaded for one test, unloaded when it ends. The device layer names devices by
// description, so each gets its own.
class PulseDevices {
  public:
    PulseDevices() = default;
    ~PulseDevices() {
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
            run("pactl unload-module " + *it);
        }
    }
    PulseDevices(const PulseDevices&) = delete;
    PulseDevices& operator=(const PulseDevices&) = delete;

    bool load(const std::string& arguments) {
        const CommandRun loaded = run("pactl load-module " + arguments);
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
    std::vector<std::string> modules_;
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
