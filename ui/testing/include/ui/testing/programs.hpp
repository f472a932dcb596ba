#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "ui/testing/process.hpp"

// The project's own programs for end-to-end tests, each in its own folder.
namespace ui::testing {

struct RunningServer {
    Process process;
    int port = 0;
};

// dovrel on 127.0.0.1 and a free UDP port, working in `work_dir` (its server.yaml, log and
// key land there); returns once the port is bound.
RunningServer start_dovrel(const std::filesystem::path& work_dir);

// tavrune on `display`, with XDG_CONFIG_HOME = home/config and working in home/run, and the
// variables of `more` over those.
Process start_tavrune(const std::string& display, const std::filesystem::path& home,
                      const std::map<std::string, std::string>& more = {});

// Whether something has bound the UDP port on 127.0.0.1.
bool udp_port_bound(int port);

}  // namespace ui::testing
