/*
 * Runs relay-probe as a child process against a test server: the constructor builds the command
 * line and hands it to the JsonProcess base, with the server's folder as second argument.
 */
#pragma once

// relay-probe processes talking to the shared end-to-end dovrel.

#include <string>
#include <vector>

#include "e2e/relay_e2e.hpp"

namespace relay_probe::testing {

using e2e::binary;
using e2e::ChildProcess;
using e2e::Dovrel;
using e2e::free_tcp_port;
using e2e::Json;
using e2e::ServerSettings;
using e2e::TempFolder;
using namespace std::chrono_literals;

class Probe : public e2e::JsonProcess {
  public:
    // The base is initialised before name_, so the command line is built by a static function from
    // the parameters and not from members.
    Probe(const Dovrel& server, const std::string& name, std::vector<std::string> extra = {})
        : e2e::JsonProcess(arguments(server, name, std::move(extra)), server.folder().string()),
          name_(name) {}

    const std::string& name() const { return name_; }

  private:
    static std::vector<std::string> arguments(const Dovrel& server, const std::string& name,
                                              std::vector<std::string> extra) {
        std::vector<std::string> argv = {binary("relay-probe"), "--server", server.address(),
                                         "--name", name};
        // Extra options such as --id go after the fixed ones.
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    std::string name_;
};

}  // namespace relay_probe::testing
