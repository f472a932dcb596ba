#pragma once

// A headless client: the real network thread, with the App's part played by a script.

#include <chrono>
#include <optional>
#include <ostream>

#include "client/channels.hpp"
#include "event_log.hpp"
#include "input.hpp"
#include "screen_role.hpp"
#include "voice_app.hpp"

namespace client_probe {

struct Options {
    std::optional<double> seconds;  // the whole run; absent: one second after the input ends
    std::chrono::milliseconds connect_timeout{5000};
    bool stay_after_loss = false;  // a lost connection leaves the script to connect again
    ScreenOptions screen;
    // The real voice thread, with the App's part for it played by the probe.
    std::optional<VoiceOptions> voice;
};

// Runs until the script quits, the input has ended (and a second passed), the time is up
// or the run failed; returns the exit status.
int run_probe(const Options& options, relay_probe::LineReader& input, std::ostream& out);

}  // namespace client_probe
