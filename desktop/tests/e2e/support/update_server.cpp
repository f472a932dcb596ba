/*
 * Starts the update server tool as a child process and learns its port through a file in a shared
 * temporary folder; url() and ca_file() then tell a client where to connect and which certificate
 * to accept.
 */
#include "update_server.hpp"

#include <fstream>
#include <stdexcept>
#include <thread>

namespace e2e {

UpdateTestServer::UpdateTestServer(std::vector<std::string> options) {
    const auto port_file = folder_.path() / "port";
    std::vector<std::string> argv = {
        std::string(PROJECT_SOURCE_DIR) + "/tools/update-test-server/update-test-server", "--dir",
        folder_.path().string(), "--port-file", port_file.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    process_.emplace(std::move(argv));
    // Making the certificate takes a while on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(port_file)) {
        // A child that exits before writing its port ends the wait at the next 20 ms poll, not
        // after the full minute.
        if (std::chrono::steady_clock::now() > deadline || !process_->running()) {
            throw std::runtime_error("the update test server did not start");
        }
        std::this_thread::sleep_for(20ms);
    }
    std::ifstream(port_file) >> port_;
}

std::string UpdateTestServer::url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::string UpdateTestServer::ca_file() const {
    return (folder_.path() / "cert.pem").string();
}

}  // namespace e2e
