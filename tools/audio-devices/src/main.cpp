// audio-devices: prints the input and output device lists with the defaults marked; with
// --loopback-level SECONDS records the default output's loopback and prints its level and
// the overrun count.

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "audio/devices.hpp"
#include "listing.hpp"
#include "loopback_level.hpp"
#include "platform/audio/host.hpp"

// Exits with 0 on success, 1 when an audio call fails and 2 on a bad command line. Results go to
// standard output and errors to standard error.
int main(int argc, char** argv) {
    CLI::App app{"Lists audio devices and measures the default output's loopback level"};
    double seconds = 0.0;
    auto* loopback = app.add_option("--loopback-level", seconds,
                                    "Record the default output's loopback for SECONDS")
                         ->check(CLI::Range(0.01, 3600.0));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help as a ParseError too, with exit code 0; its various non-zero codes
        // are folded into 2.
        return app.exit(error) == 0 ? 0 : 2;
    }

    // The option tests true when it was given on the command line, so no special value of seconds
    // is needed.
    if (*loopback) {
        auto host = platform::audio::default_host();
        // Fractions of a millisecond are cut off: 0.5 becomes 500 ms, 0.0125 becomes 12 ms.
        auto level = audio_devices::measure_loopback(
            *host, std::chrono::milliseconds(static_cast<long>(seconds * 1000.0)));
        if (!level) {
            fmt::print(stderr, "Error: {}\n", level.error().message);
            return 1;
        }
        fmt::print("{}", audio_devices::format_level(*level));
        return 0;
    }

    // Both lists are fetched before anything is printed, so a failure leaves no half report on
    // standard output.
    auto inputs = audio::list_input_devices();
    if (!inputs) {
        fmt::print(stderr, "Error: {}\n", inputs.error().message);
        return 1;
    }
    auto outputs = audio::list_output_devices();
    if (!outputs) {
        fmt::print(stderr, "Error: {}\n", outputs.error().message);
        return 1;
    }
    fmt::print("{}", audio_devices::format_lists(*inputs, *outputs));
    return 0;
}
