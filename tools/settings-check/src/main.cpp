// settings-check defaults | read FILE | load [--save]
//
// Prints the written form of a settings record: the defaults, one file's record, or what
// the client would load from the locations the environment gives. A password is shown only
// sealed, and only when a key exists already.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "client/config/settings_file.hpp"

namespace {

namespace config = client::config;

constexpr std::string_view USAGE = "usage: settings-check defaults | read FILE | load [--save]\n";

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

int print(const platform::Result<std::string>& text) {
    if (!text) {
        std::cerr << "cannot write the record: " << text.error().message << "\n";
        return 1;
    }
    std::cout << *text << std::flush;
    return 0;
}

int run(const std::vector<std::string_view>& args) {
    if (args.size() == 1 && args[0] == "defaults") {
        return print(config::write_settings_text(config::default_settings()));
    }
    if (args.size() == 2 && args[0] == "read") {
        const std::filesystem::path file(args[1]);
        const auto settings = config::parse_settings(file);
        if (!settings) {
            std::cerr << "rejected\n";
            return 1;
        }
        return print(config::settings_file_text(*settings, folder_of(file), false));
    }
    if ((args.size() == 1 || (args.size() == 2 && args[1] == "--save")) && args[0] == "load") {
        const config::Settings settings = config::load_settings();
        const int status =
            print(config::settings_file_text(settings, folder_of(config::settings_path()), false));
        if (args.size() == 2) {
            config::save_settings(settings);
        }
        return status;
    }
    std::cerr << USAGE;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_default_logger(spdlog::stderr_logger_st("settings-check"));
    return run(std::vector<std::string_view>(argv + 1, argv + argc));
}
