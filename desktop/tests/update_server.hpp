#pragma once

// The local HTTPS update server of tools/update-test-server, with a certificate of its own,
// as a child process for the length of a test; the tool's options say how it answers, e.g.
// {"--body", "0.1.37"}.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/version.hpp"
#include "ui/testing/process.hpp"

namespace desktop::testing {

class UpdateServer {
  public:
    explicit UpdateServer(std::vector<std::string> options) {
        static int servers = 0;
        folder_ = std::filesystem::temp_directory_path() /
                  ("desktop-update-server-" + std::to_string(::getpid()) + "-" +
                   std::to_string(++servers));
        const std::filesystem::path& folder = folder_;
        const std::filesystem::path port_file = folder / "port";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::filesystem::remove(port_file);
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

    ~UpdateServer() {
        process_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    UpdateSource source() const { return UpdateSource{base_url(), ca_}; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::string& ca_file() const { return ca_; }

  private:
    std::filesystem::path folder_;
    std::optional<ui::testing::Process> process_;
    int port_ = 0;
    std::string ca_;
};

}  // namespace desktop::testing
