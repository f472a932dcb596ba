/*
 * Wraps a spawned child program for tests and stops it when the wrapper is destroyed. A failed
 * start is recorded as a gtest failure and leaves child_ empty, and the other calls then answer
 * false or 127 instead of touching a child.
 */
#include "ui/testing/process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace ui::testing {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 std::filesystem::path working_dir) {
    spawn::Options options{.argv = std::move(argv), .folder = std::move(working_dir)};
    for (auto& [name, value] : env) {
        // An empty value is handed on as nullopt, so callers cannot pass a variable that is set
        // but empty.
        options.environment[name] =
            value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
    }
    auto started = spawn::Child::start(options);
    if (!started) {
        ADD_FAILURE() << started.error().message;
        return;
    }
    child_.emplace(std::move(started).value());
}

Process::Process(Process&& other) noexcept = default;

Process::~Process() {
    stop();
}

bool Process::running() {
    return child_ && child_->running();
}

bool Process::signal(int number) {
    return running() && child_->signal(number).ok();
}

bool Process::signal_group(int number) {
    return running() && child_->signal_group(number).ok();
}

// Gives 127 when the program never started and -1 when no exit status came within the time. The
// time is cut to whole milliseconds: 0.0015 seconds waits 1 ms.
int Process::wait_exit(double seconds) {
    if (!child_) {
        return 127;
    }
    const auto status = child_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(seconds)));
    return status.value_or(-1);
}

int Process::stop() {
    return child_ ? child_->stop(std::chrono::seconds(3)) : 127;
}

// Binding with port 0 makes the kernel choose a free port, which getsockname() then reads back.
// The socket is closed before returning, so the port is not reserved and should be used promptly.
int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("no free UDP port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace ui::testing
