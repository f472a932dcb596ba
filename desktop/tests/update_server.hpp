#pragma once

// The local HTTPS update server of tools/update-test-server, with a certificate of its own,
// as a child process for the length of a test; the tool's options say how it answers, e.g.
// {"--body", "0.1.37"}.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/version.hpp"
#include "test_support/temp_folder.hpp"
#include "ui/testing/process.hpp"

namespace desktop::testing {

class UpdateServer {
  public:
    explicit UpdateServer(std::vector<std::string> options) {
        const std::filesystem::path& folder = folder_.path();
        const std::filesystem::path port_file = folder / "port";
        std::vector<std::string> argv = {
            std::string(PROJECT_SOURCE_DIR) + "/tools/update-test-server/update-test-server",
            "--dir", folder.string(), "--port-file", port_file.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        process_.emplace(argv);
        // Making the certificate takes a while on a loaded machine.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(port_file)) {
            if (std::chrono::steady_clock::now() > end || !process_->running()) {
                throw std::runtime_error("the update test server did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream(port_file) >> port_;
        ca_ = (folder / "cert.pem").string();
    }

    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    UpdateSource source() const { return UpdateSource{base_url(), ca_}; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::string& ca_file() const { return ca_; }

  private:
    // Removed also when the server does not start (the constructor throws), and only once the
    // server, which writes into it, has ended.
    test_support::TempFolder folder_{"desktop-update-server-"};
    std::optional<ui::testing::Process> process_;
    int port_ = 0;
    std::string ca_;
};

}  // namespace desktop::testing
