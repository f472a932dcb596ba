/*
 * Starts the project's own programs for tests, with their directories and environment prepared.
 * start_dovrel() picks a port and returns once udp_port_bound() sees it taken, while
 * start_tavrune() returns straight after the launch.
 */
#include "ui/testing/programs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ui::testing {

namespace {

std::filesystem::path program(const char* name) {
    return std::filesystem::path(PROJECT_BIN_DIR) / name;
}

}  // namespace

// Probes by trying to bind the port itself on loopback. Only EADDRINUSE counts as taken; other
// errors read as not bound. errno is evaluated before close(), which could change it.
bool udp_port_bound(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    const bool taken =
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

RunningServer start_dovrel(const std::filesystem::path& work_dir) {
    std::filesystem::create_directories(work_dir);
    const int port = free_udp_port();
    RunningServer server{
        Process({program("dovrel").string(), "--host", "127.0.0.1", "--port", std::to_string(port)},
                {}, work_dir),
        port};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!udp_port_bound(port)) {
        // A server that exits early ends the wait at once instead of using up the 20 seconds. The
        // throw destroys `server`, whose Process then stops a child that is still running.
        if (!server.process.running() || std::chrono::steady_clock::now() > end) {
            throw std::runtime_error("dovrel did not bind its port");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return server;
}

Process start_tavrune(const std::string& display, const std::filesystem::path& home,
                      const std::map<std::string, std::string>& more) {
    std::filesystem::create_directories(home / "config");
    std::filesystem::create_directories(home / "run");
    std::map<std::string, std::string> environment = {
        {"DISPLAY", display}, {"XDG_CONFIG_HOME", (home / "config").string()}};
    // Applied after the defaults, so `more` can replace DISPLAY or XDG_CONFIG_HOME.
    for (const auto& [name, value] : more) {
        environment[name] = value;
    }
    return Process({program("tavrune").string()}, environment, home / "run");
}

}  // namespace ui::testing
