// client-probe: a headless client built of the client session's own workers, for tests and
// benchmarks. The App's part is played by a script on standard input.

#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "input.hpp"
#include "probe.hpp"
#include "script.hpp"

// Reads the command line into Options, checks the combinations CLI11 cannot check by itself, and
// sets up logging before run_probe starts any thread. Its return value is the probe's exit status.
int main(int argc, char** argv) {
    client_probe::Options options;
    // Options are parsed into plain locals where the target in Options has another type. They are
    // copied over after parsing, and only if given, so that unset stays distinct from a value.
    std::uint64_t connect_timeout_ms = 5000;
    std::string level = "info";
    CLI::App app{
        "Runs the client's network thread, plays the App from a script on standard input and "
        "prints every event as one JSON object per line.",
        "client-probe"};
    app.add_option("--seconds", options.seconds, "Run this long, whatever the input does")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--connect-timeout-ms", connect_timeout_ms,
                   "Give up when a connect has not connected after this long")
        ->default_val(5000);
    app.add_flag("--stay-after-loss", options.stay_after_loss,
                 "Keep running after a lost connection, so the script may connect again");
    app.add_option("--log-level", level, "trace, debug, info, warn, error or off")
        ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error", "critical", "off"}));
    std::string watch;
    std::string read_stamp;
    std::string dump_last;
    app.add_flag("--screen", options.screen.enabled,
                 "Run the real screen thread: share a monitor and decode watched shares");
    app.add_option("--watch", watch, "Subscribe to USER's share when it starts (with --screen)");
    app.add_option("--read-stamp", read_stamp,
                   "X,Y,BLOCK,SCREEN_W,SCREEN_H: read screen-stamp's time from every decoded "
                   "picture, as painted on the sharer's screen of that size");
    app.add_option("--dump-last", dump_last,
                   "Write the newest decoded picture to this PNG at exit");
    bool voice = false;
    client_probe::VoiceOptions voice_options;
    std::string input_device;
    std::string output_device;
    std::uint64_t meters_ms = 0;
    app.add_flag("--voice", voice,
                 "Run the real voice thread on the audio host; the probe plays the App for it");
    app.add_option("--input-device", input_device, "Microphone by name (default: the system's)");
    app.add_option("--output-device", output_device,
                   "Playback device by name (default: the system's)");
    app.add_option("--input-gain", voice_options.input_gain, "Microphone gain")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--output-gain", voice_options.output_gain, "Master playback volume")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--gate", voice_options.gate, "Noise gate threshold (RMS)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--meters-ms", meters_ms, "Print a voice_meters line this often")
        ->check(CLI::PositiveNumber);
    // The list of commands in the help text comes from script_commands().
    std::string footer = "Script commands, one per line on standard input:\n";
    for (const auto& command : client_probe::script_commands()) {
        footer += "  " + std::string(command.usage) + "\n";
    }
    footer +=
        "USER is a display name or #ID. Without --seconds the probe leaves one second after "
        "its input ends.\nExit status: 0 clean run, 1 no connection, 2 bad command line or "
        "script line, 3 connection lost, 4 wait-for timed out.";
    app.footer(footer);
    // CLI11 reports --help as an exception too. app.exit prints the help or the error and returns
    // 0 for help; any other value becomes kExitBadInput, so CLI11's own error codes do not mix
    // with the probe's statuses.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : client_probe::kExitBadInput;
    }
    options.connect_timeout = std::chrono::milliseconds(connect_timeout_ms);
    if (!watch.empty()) {
        options.screen.watch = watch;
    }
    if (!dump_last.empty()) {
        options.screen.dump_last = dump_last;
    }
    if (!read_stamp.empty()) {
        // Parsed here and not by a CLI11 check, so a malformed value gets its own message and ends
        // the run before anything is started.
        options.screen.read_stamp = client_probe::parse_stamp_reading(read_stamp);
        if (!options.screen.read_stamp) {
            std::cerr << "client-probe: --read-stamp wants X,Y,BLOCK,SCREEN_W,SCREEN_H\n";
            return client_probe::kExitBadInput;
        }
    }
    // These three act on decoded pictures or watched shares, which exist only with the real screen
    // thread. Refusing them here is better than a run that silently prints no result.
    if ((options.screen.watch || options.screen.read_stamp || options.screen.dump_last) &&
        !options.screen.enabled) {
        std::cerr << "client-probe: --watch, --read-stamp and --dump-last need --screen\n";
        return client_probe::kExitBadInput;
    }
    // The presence of options.voice is what makes run_probe start the voice thread. Without
    // --voice the device, gain, gate and meter options are accepted but have no effect.
    if (voice) {
        if (!input_device.empty()) {
            voice_options.input_device = input_device;
        }
        if (!output_device.empty()) {
            voice_options.output_device = output_device;
        }
        // Zero means the option was not given, since the check on --meters-ms refuses zero from
        // the user.
        if (meters_ms > 0) {
            voice_options.meters_ms = meters_ms;
        }
        options.voice = voice_options;
    }
    // Log lines go to standard error in the default format; JSON alone to standard output.
    auto logger = spdlog::stderr_color_mt("client-probe");
    // Set before run_probe so that the threads it starts log through this logger and at this level
    // from their first line.
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::from_str(level));

    // Reads the descriptor directly, so nothing else in the program should take input from
    // std::cin.
    relay_probe::LineReader input(STDIN_FILENO);
    return client_probe::run_probe(options, input, std::cout);
}
