// relay-probe: a headless client of the relay server for tests and benchmarks.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "input.hpp"
#include "probe.hpp"

// The client is opened before the LineReader starts, so a setup failure leaves standard input
// unread. From then on Probe::run decides the exit status.
int main(int argc, char** argv) {
    relay_probe::Options options;
    std::uint64_t connect_timeout_ms = 5000;
    CLI::App app{
        "Connects to a relay server, runs a script from standard input and prints "
        "every event as one JSON object per line.",
        "relay-probe"};
    app.add_option("--server", options.server, "Server address HOST:PORT")->required();
    app.add_option("--name", options.name, "Display name")->required();
    app.add_option("--token-url", options.token_url,
                   "Fetch a connect token from this URL (secure mode)");
    // A password without a token URL is rejected at parsing, because only the token request uses
    // it.
    app.add_option("--password", options.password, "Token issuer password")->needs("--token-url");
    app.add_option("--seconds", options.seconds, "Stay connected this long")
        ->check(CLI::NonNegativeNumber);
    // Id 0 is refused, in line with random_client_id, which never returns it either.
    app.add_option("--id", options.id, "Client id to connect with (open mode)")
        ->excludes("--token-url")
        ->check(CLI::Range(std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()));
    app.add_option("--connect-timeout-ms", connect_timeout_ms,
                   "Give up when not connected after this long")
        ->default_val(5000);
    app.footer(
        "Script commands, one per line on standard input:\n"
        "  chat TEXT | speaking on|off | voice-state MUTED DEAFENED | share WIDTH HEIGHT |\n"
        "  unshare | subscribe NAME | unsubscribe NAME | keyframe NAME | image FILE |\n"
        "  voice COUNT [BYTES] | video-frame BYTES [key] | stream-sound COUNT | wait MS |\n"
        "  raw CHANNEL HEXBYTES|- | quit\n"
        "Without --seconds the probe leaves one second after its input ends.\n"
        "Exit status: 0 clean run, 1 could not connect, 2 bad command line, 3 connection lost.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // The library's exit() prints the help or the error and returns 0 for help. Its other
        // codes are folded into 2, so they cannot be mistaken for statuses 1 and 3 of a run.
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }
    options.connect_timeout = std::chrono::milliseconds(connect_timeout_ms);

    auto client = relay_probe::open_client(options);
    if (!client) {
        std::cerr << "relay-probe: " << client.error().message << '\n';
        // Standard output gets an event as well, so a program reading only the JSON lines still
        // learns how the run ended.
        std::cout << R"({"type":"disconnected","reason":"could not connect"})" << std::endl;
        return relay_probe::kCouldNotConnect;
    }
    relay_probe::LineReader input(STDIN_FILENO);
    // open_client only borrowed the options, so they are still whole and can be moved here.
    relay_probe::Probe probe(std::move(options), std::move(*client), std::cout);
    return probe.run(input);
}
