#pragma once

// tools/update-test-server as a child process: a local HTTPS update server with a self-signed
// certificate of its own, answering every GET as its options say.

#include <optional>
#include <string>
#include <vector>

#include "e2e/relay_e2e.hpp"
#include "ui/testing/process.hpp"

namespace e2e {

class UpdateTestServer {
  public:
    // The tool's options, e.g. {"--body", "0.1.37"}; returns once it listens.
    explicit UpdateTestServer(std::vector<std::string> options);

    // For ClientOptions::update_url, and TAVRUNE_UPDATE_CA.
    std::string url() const;
    std::string ca_file() const;

  private:
    TempFolder folder_;
    std::optional<ui::testing::Process> process_;
    int port_ = 0;
};

}  // namespace e2e
