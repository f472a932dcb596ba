/*
 * Turns the command line into Args, or into ExitNow when the process should end. Host and port are
 * collected as text and copied only if their option appeared, so an absent option stays empty and
 * apply_overrides leaves the configured value alone. The overrides therefore have to be applied
 * after the configuration is loaded.
 */
#include "cli.hpp"

#include <charconv>

#include <CLI/CLI.hpp>

namespace server {
namespace {

constexpr const char* kVersion = "0.3.0";

// Decimal digits only: the command-line library's own conversion would read 010 as octal.
std::optional<std::uint16_t> parse_port(const std::string& text) {
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The 16-bit target makes from_chars do the range check: 65535 passes and 65536 sets error.
    // For "80x" the end pointer stops at the x, which refuses trailing text.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::variant<Args, ExitNow> parse_command_line(int argc, const char* const* argv) {
    Args args;
    std::string host;
    std::string port;

    CLI::App app{"", "server"};
    app.set_version_flag("-V,--version", kVersion);
    app.add_option("-c,--config", args.config, "Path to configuration file")
        ->type_name("CONFIG")
        ->capture_default_str();
    auto* host_option =
        app.add_option("--host", host, "Override host from config")->type_name("HOST");
    auto* port_option = app.add_option("--port", port, "Override port from config")
                            ->type_name("PORT")
                            ->check(CLI::Validator(
                                [](std::string& value) {
                                    // A CLI11 validator accepts by returning an empty string;
                                    // other text is the error shown.
                                    return parse_port(value)
                                               ? std::string{}
                                               : "Value " + value + " not in range 0 to 65535";
                                },
                                "INT in [0 - 65535]"));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int printed = app.exit(error);
        // CLI11 throws for help and version too, with exit code 0; its various error codes all
        // become 2.
        return ExitNow{printed == 0 ? 0 : 2};
    }
    if (host_option->count() > 0) {
        args.host = host;
    }
    if (port_option->count() > 0) {
        args.port = parse_port(port);
    }
    return args;
}

void apply_overrides(Config& config, const Args& args) {
    if (args.host) {
        config.server.host = *args.host;
    }
    if (args.port) {
        config.server.port = *args.port;
    }
}

}  // namespace server
