#pragma once

// A PulseAudio daemon of the test's own, in a folder of its own, holding one null sink "test"
// and no source; clients reach it at unix:FOLDER/pulse/native.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "spawn/child.hpp"

namespace e2e {

// In the foreground, as the test's child: it ends with the test however that ends. None, with
// the test failed, when it cannot be started.
inline std::optional<spawn::Child> start_private_pulse(const std::filesystem::path& folder) {
    const std::string dir = folder.string();
    // The log's folder must exist before the daemon starts, or it logs to the test's output.
    std::error_code failed;
    std::filesystem::create_directories(folder, failed);
    if (failed) {
        ADD_FAILURE() << "cannot make " << dir << ": " << failed.message();
        return std::nullopt;
    }
    // Its log at info: debug lines are written by the sinks' own threads at every underrun.
    auto started = spawn::Child::start(
        {.argv = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
                  "--log-target=file:" + dir + "/pulse.log", "--log-level=info",
                  "--load=module-null-sink sink_name=test rate=48000",
                  "--load=module-native-protocol-unix auth-anonymous=1"},
         .environment = {{"HOME", dir},
                         {"XDG_RUNTIME_DIR", dir},
                         {"PULSE_RUNTIME_PATH", dir + "/pulse"},
                         {"PULSE_SERVER", std::nullopt}}});
    if (!started) {
        ADD_FAILURE() << started.error().message;
        return std::nullopt;
    }
    return std::move(started).value();
}

}  // namespace e2e
