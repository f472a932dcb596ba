/*
 * Runs a server as a child process with its own scratch folder and reads its CPU time and memory
 * from /proc. The constructor's order matters: the config file needs the folder and the port, and
 * the child needs the finished file. The destructor goes the other way, stopping the child before
 * its folder is removed.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "transport/socket.hpp"

namespace bench_relay {
namespace {

// The link names the running binary, so the result does not depend on the current directory.
std::filesystem::path own_folder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// Port 0 lets the kernel choose. The socket goes away on return, which frees the port for the
// server to bind.
int free_udp_port() {
    auto socket = transport::UdpSocket::bind(transport::Address::parse("127.0.0.1:0").value());
    if (!socket) {
        throw std::runtime_error(socket.error().message);
    }
    return socket->local_address().value().port();
}

}  // namespace

ServerProcess::ServerProcess() {
    // mkdtemp() replaces the X's in place, so `pattern` holds the real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-relay-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    folder_ = pattern;
    port_ = free_udp_port();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child starts.
    std::ofstream(folder_ / "server.yaml")
        << "server:\n  name: Bench\n  host: 127.0.0.1\n  port: " << port_
        << "\nlimits:\n  max_sharers: 2\n  max_viewers_per_stream: 8\n"
           "logging:\n  level: warn\n  stats_interval_secs: 3600\n";

    auto started = spawn::Child::start(
        {.argv = {(own_folder() / "dovrel").string()},
         .folder = folder_,
         .opened_files = {{STDERR_FILENO, folder_ / "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC}}});
    if (!started) {
        throw std::runtime_error(started.error().message);
    }
    child_.emplace(std::move(started).value());
}

ServerProcess::~ServerProcess() {
    // A constructor that throws runs no destructor, so a child is present here.
    child_->stop(std::chrono::seconds(10));
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

double ServerProcess::cpu_seconds() const {
    std::ifstream file("/proc/" + std::to_string(child_->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // The cut text starts at field 3. Fields 14 and 15 are user and system time in clock ticks:
    // 250 ticks at 100 per second are 2.5 s.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uint64_t ServerProcess::resident_bytes() const {
    std::ifstream file("/proc/" + std::to_string(child_->pid()) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        // stoull skips the blanks and stops at the unit: "VmRSS:  5120 kB" gives 5,242,880 bytes.
        // Without such a line the result is 0.
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;  // the kernel gives kB
        }
    }
    return 0;
}

}  // namespace bench_relay
