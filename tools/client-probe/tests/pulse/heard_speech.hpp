#pragma once

// Speech played into a microphone feed and looked for in a hearer's output with voice-delay,
// and what counts as heard.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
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
};

// Plays `wav` into the sink `feed` while recording `source`. `environment` (e.g.
// "PULSE_SERVER=...") goes before the command; empty: the daemon of PULSE_SERVER.
inline Delays measure_speech(const std::string& environment, const std::filesystem::path& wav,
                             const std::string& feed, const std::string& source) {
    const pulse_test::CommandRun measured =
        pulse_test::run(environment + " " + e2e::binary("voice-delay") + " --wav '" + wav.string() +
                        "' --sink " + feed + " --source " + source + " --max-delay-ms " +
                        std::to_string(static_cast<int>(kMaxDelayMs)));
    Delays delays;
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

// Each of the `utterances` spoken was heard, in time, at a plausible level.
inline void expect_heard(const Delays& delays, std::size_t utterances = 3) {
    EXPECT_EQ(delays.utterances.size(), utterances);
    for (const e2e::Json& u : delays.utterances) {
        EXPECT_GE(u["peak"].get<double>(), kMinPeak) << u.dump();
        EXPECT_GE(u["delay_ms"].get<double>(), 0.0) << u.dump();
    }
    const double level = delays.summary.value("level_db", -200.0);
    EXPECT_GE(level, kMinHeardDb);
    EXPECT_LE(level, kMaxHeardDb);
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
