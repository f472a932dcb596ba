#pragma once

// Speech played into a microphone feed and looked for in a hearer's output with voice-delay,
// and what counts as heard.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/relay_e2e.hpp"
#include "tool_output.hpp"

namespace voice_e2e {

// Every utterance must be found in the output with its envelope at least this well
// correlated with what was played (noise suppression, gain control and Opus change the
// waveform itself too much for its own correlation to tell). Peaks seen: 0.44 to 0.93.
constexpr double kMinPeak = 0.3;
// How far voice-delay looks for each utterance: one arriving later is not found, which the
// count of heard utterances shows; speed itself is the voice-delay bench's.
constexpr double kMaxDelayMs = 800.0;
// The hearer's output level while speech plays: it is played at about -20 dBFS.
constexpr double kMinHeardDb = -45.0;
constexpr double kMaxHeardDb = -3.0;

struct Delays {
    std::vector<e2e::Json> utterances;
    e2e::Json summary;
    std::string output;  // voice-delay's own, whole
    // When it ran, on the probes' clock (their events' mono_ms).
    double begin_ms = 0.0;
    double end_ms = 0.0;
};

inline double monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Plays `wav` into the sink `feed` while recording `source`. `environment` (e.g.
// "PULSE_SERVER=...") goes before the command; empty: the daemon of PULSE_SERVER.
inline Delays measure_speech(const std::string& environment, const std::filesystem::path& wav,
                             const std::string& feed, const std::string& source) {
    const double begin_ms = monotonic_ms();
    const pulse_test::CommandRun measured =
        pulse_test::run(environment + " " + e2e::binary("voice-delay") + " --wav '" + wav.string() +
                        "' --sink " + feed + " --source " + source + " --max-delay-ms " +
                        std::to_string(static_cast<int>(kMaxDelayMs)));
    Delays delays;
    delays.begin_ms = begin_ms;
    delays.end_ms = monotonic_ms();
    delays.output = measured.output;
    std::istringstream lines(measured.output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() == '{') {
            e2e::Json parsed = e2e::Json::parse(line);
            (parsed.contains("utterances") ? delays.summary : delays.utterances.emplace_back()) =
                parsed;
        }
    }
    EXPECT_FALSE(delays.summary.is_null()) << measured.output;
    return delays;
}

// Each of the `utterances` spoken was heard, in time, at a plausible level; false when not.
inline bool expect_heard(const Delays& delays, std::size_t utterances = 3) {
    bool heard = delays.utterances.size() == utterances;
    EXPECT_EQ(delays.utterances.size(), utterances);
    for (const e2e::Json& u : delays.utterances) {
        const bool found = u["peak"].get<double>() >= kMinPeak && u["delay_ms"].get<double>() >= 0;
        EXPECT_GE(u["peak"].get<double>(), kMinPeak) << u.dump();
        EXPECT_GE(u["delay_ms"].get<double>(), 0.0) << u.dump();
        heard = heard && found;
    }
    const double level =
        delays.summary.is_object() ? delays.summary.value("level_db", -200.0) : -200.0;
    EXPECT_GE(level, kMinHeardDb);
    EXPECT_LE(level, kMaxHeardDb);
    return heard && level >= kMinHeardDb && level <= kMaxHeardDb;
}

// What a probe's meters showed from `from_ms` to `to_ms` (its events' clock): the loudest
// levels, the deepest playout buffer and the losses counted meanwhile. For a failure's text.
inline std::string meters_between(const e2e::JsonProcess& probe, double from_ms, double to_ms) {
    double input = 0.0, output = 0.0;
    std::uint64_t depth = 0, lines = 0;
    std::optional<e2e::Json> first, last;
    for (const e2e::Json& m : probe.of_type("voice_meters")) {
        const double at = m["mono_ms"].get<double>();
        if (at < from_ms || at > to_ms) {
            continue;
        }
        ++lines;
        input = std::max(input, m["input_level"].get<double>());
        output = std::max(output, m["output_level"].get<double>());
        depth = std::max(depth, m["buffer_depth_ms"].get<std::uint64_t>());
        if (!first) {
            first = m;
        }
        last = m;
    }
    std::ostringstream text;
    text << lines << " meter lines, loudest input_level " << input << ", output_level " << output
         << ", deepest buffer_depth_ms " << depth;
    for (const char* count : {"input_overruns", "output_underrun_frames", "frames_dropped"}) {
        if (first && first->contains(count)) {
            text << ", " << count << " " << (*first)[count] << " to " << (*last)[count];
        }
    }
    return text.str();
}

// Waits until the probe's output has played something and then been silent for half a
// second: the join sounds are over.
inline void wait_for_quiet(e2e::JsonProcess& probe) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(probe.expect(
        "voice_meters", [](const e2e::Json& e) { return e["output_level"] > 0.0; }, 10s));
    for (int quiet = 0; quiet < 5;) {
        const auto meters = probe.expect("voice_meters", {}, 10s);
        ASSERT_TRUE(meters);
        quiet = meters->at("output_level") == 0.0 ? quiet + 1 : 0;
    }
}

}  // namespace voice_e2e
