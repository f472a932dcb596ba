#pragma once

// client-probe processes talking to the shared end-to-end dovrel.

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/relay_e2e.hpp"

namespace client_probe::testing {

using e2e::binary;
using e2e::Dovrel;
using e2e::free_tcp_port;
using e2e::Json;
using e2e::ServerSettings;
using namespace std::chrono_literals;

class ClientProbe : public e2e::JsonProcess {
  public:
    // The launcher is the command the probe runs under, as ServerSettings::launcher.
    ClientProbe(const Dovrel& server, const std::string& name, std::vector<std::string> extra = {},
                const std::vector<std::string>& environment = {},
                std::vector<std::string> launcher = {})
        : e2e::JsonProcess(arguments(std::move(launcher), std::move(extra)),
                           server.folder().string(),
                           (server.folder() / (name + ".stderr")).string(), environment),
          stderr_path_(server.folder() / (name + ".stderr")) {}

    // What the probe wrote to standard error: its log lines and complaints.
    std::string errors() const {
        std::ifstream file(stderr_path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Waits until the probe's standard error holds the text.
    bool wait_for_error(const std::string& text, std::chrono::milliseconds timeout = 15s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (errors().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

  private:
    static std::vector<std::string> arguments(std::vector<std::string> launcher,
                                              std::vector<std::string> extra) {
        std::vector<std::string> argv = std::move(launcher);
        argv.push_back(binary("client-probe"));
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    std::filesystem::path stderr_path_;
};

inline auto field_is(const char* key, Json value) {
    return [key, value](const Json& event) { return event[key] == value; };
}

}  // namespace client_probe::testing
