// bench-abuse: a real dovrel under the floods a hostile peer can send without a password, with
// the figures a server operator would look at: whether correct requests still get through, and
// how far memory and the log grow.
//
//   bench-abuse [path/to/dovrel]    (default: the dovrel beside this program)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/channels.hpp"
#include "protocol/messages.hpp"
#include "protocol/user_data.hpp"
#include "spawn/child.hpp"
#include "transport/client.hpp"
#include "transport/socket.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a fresh server process for each load, drives it over loopback and prints a line of
// figures. The loads run in turn: half-sent requests held open while correct ones are timed,
// endless headers or body while memory is sampled, and chat from a connected client while log
// growth is measured. Each builds its own server object, which writes the configuration, starts
// the process and waits for its ready line, so no load inherits memory or log from an earlier one.
// This path must be set before the first of them is built.
std::string dovrel_path;

// Binds to port 0, which makes the kernel choose a free port, then reads the choice back and
// releases the socket. `type` matters because UDP and TCP ports are separate sets.
int free_port(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class Dovrel {
  public:
    // Returns only once the server has logged that it is ready, and throws if that takes more than
    // 20 s.
    explicit Dovrel(bool secure) {
        // mkdtemp writes the final name over the X's in place, so it needs a string it can change.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "bench-abuse-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        folder_ = pattern;
        udp_port_ = free_port(SOCK_DGRAM);
        http_port_ = free_port(SOCK_STREAM);
        // The temporary stream closes at the end of the statement, so the configuration is
        // complete before the child starts in this folder.
        std::ofstream(folder_ / "server.yaml")
            << "server:\n  host: 127.0.0.1\n  port: " << udp_port_
            << "\nauthentication:\n  secure: " << (secure ? "true" : "false")
            << "\n  issuer:\n    bind: 127.0.0.1:" << http_port_
            << "\n    password: pw\nlogging:\n  stats_interval_secs: 3600\n";
        auto started =
            spawn::Child::start({.argv = {dovrel_path},
                                 .folder = folder_,
                                 .opened_files = {{STDERR_FILENO, "/dev/null", O_WRONLY}}});
        if (!started) {
            throw std::runtime_error(started.error().message);
        }
        child_.emplace(std::move(started).value());
        const auto deadline = Clock::now() + 20s;
        // Reads the whole log again each time. A log that does not exist yet reads as empty, so
        // the loop simply keeps waiting.
        while (log().find("Press Ctrl+C to stop") == std::string::npos) {
            if (Clock::now() > deadline) {
                throw std::runtime_error("dovrel did not start");
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Dovrel() {
        // The child has to go first: a server still running could write into the folder while it
        // is being removed.
        child_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    int http_port() const { return http_port_; }
    std::string udp_address() const { return "127.0.0.1:" + std::to_string(udp_port_); }
    std::string log() const {
        std::ifstream in(folder_ / "server.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Both log files together.
    std::uintmax_t log_bytes() const {
        std::uintmax_t total = 0;
        for (const char* name : {"server.log", "server.log.1"}) {
            // A file that is missing, such as server.log.1 before the log has rotated, sets the
            // error and counts as zero bytes.
            std::error_code ignored;
            const auto size = std::filesystem::file_size(folder_ / name, ignored);
            total += ignored ? 0 : size;
        }
        return total;
    }
    double rss_mb() const {
        std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) {
                // The figure is in kB: "VmRSS:   20480 kB" gives 20.0. stod skips the blanks in
                // front and stops at the unit.
                return std::stod(line.substr(6)) / 1024.0;
            }
        }
        // Reached when the process has ended and has no such line left.
        return 0.0;
    }
    bool alive() { return child_->running(); }

  private:
    std::filesystem::path folder_;
    // Killed and reaped as the object goes.
    std::optional<spawn::Child> child_;
    int udp_port_ = 0;
    int http_port_ = 0;
};

int connect_from(int port, const std::string& source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// False once the peer no longer takes bytes; `counted` grows by what it did take.
bool send_all(int fd, const std::string& bytes, std::size_t* counted = nullptr) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return; without it SIGPIPE would end the whole program.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
        if (counted) {
            *counted += static_cast<std::size_t>(n);
        }
    }
    return true;
}

// Milliseconds until a correct token request has its 200, absent after 5 s or on failure.
std::optional<double> token_request(int port) {
    const auto start = Clock::now();
    const int fd = connect_from(port, "127.0.0.1");
    if (fd < 0) {
        return std::nullopt;
    }
    // The result is not needed: if sending fails, no proper reply arrives and the request counts
    // as failed. The password is the one written to server.yaml.
    send_all(fd,
             "POST /token HTTP/1.1\r\nx-tavrune-pass: pw\r\nContent-Length: 5\r\n"
             "Connection: close\r\n\r\nGuest");
    std::string reply;
    char buffer[4096];
    pollfd one{fd, POLLIN, 0};
    // poll returns after at most 100 ms, so the 5 s limit is checked even when the server stays
    // silent; revents is then 0.
    while (Clock::now() - start < 5s && ::poll(&one, 1, 100) >= 0) {
        if (one.revents == 0) {
            continue;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(got));
        // Stops as soon as a 200 with at least 2048 bytes is in, without waiting for the close. A
        // shorter reply counts as a failure below, even with status 200.
        if (reply.size() >= 2048 && reply.starts_with("HTTP/1.1 200")) {
            break;
        }
    }
    ::close(fd);
    if (!reply.starts_with("HTTP/1.1 200") || reply.size() < 2048) {
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void slow_connections(std::size_t count) {
    Dovrel dovrel(true);
    std::vector<int> slow;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = connect_from(dovrel.http_port(), "127.0.0." + std::to_string(2 + i % 20));
        if (fd >= 0 && send_all(fd, "POST /token HTTP/1.1\r\n")) {
            slow.push_back(fd);
        }
    }
    std::atomic<bool> stop{false};
    // Only the trickle thread touches this until it is joined, so it needs no lock; reading it
    // earlier would be a data race.
    std::vector<bool> closed(slow.size(), false);
    std::jthread trickle([&] {
        while (!stop) {
            for (std::size_t i = 0; i < slow.size(); ++i) {
                // The X's never end the header line, so the request stays unfinished. A close by
                // the server can show up a round late, because the first send after it may still
                // succeed.
                if (!closed[i] && ::send(slow[i], "X", 1, MSG_NOSIGNAL) != 1) {
                    closed[i] = true;
                }
            }
            std::this_thread::sleep_for(1s);
        }
    });
    std::this_thread::sleep_for(1s);
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < 10; ++i) {
        if (auto took = token_request(dovrel.http_port())) {
            times.push_back(*took);
        } else {
            ++failed;
        }
        std::this_thread::sleep_for(300ms);
    }
    std::this_thread::sleep_for(8s);  // past any whole-request deadline
    stop = true;
    trickle.join();
    // The wait adds up to 1 s, ten pauses of 0.3 s and 8 s, which is 12 s plus the time of the
    // requests themselves.
    const auto closed_count = std::count(closed.begin(), closed.end(), true);
    // Sorting puts the worst time last and the median in the middle; with ten times it is the
    // sixth.
    std::sort(times.begin(), times.end());
    std::printf(
        "%zu slow connections (1 byte/s): token requests ok %zu/10 (median %.1f ms, worst %.1f "
        "ms); slow ones closed by the server after ~13 s: %ld/%zu\n",
        slow.size(), times.size(), times.empty() ? 0.0 : times[times.size() / 2],
        times.empty() ? 0.0 : times.back(), closed_count, slow.size());
    for (int fd : slow) {
        ::close(fd);
    }
}

// Streams `unit` on `connections` connections until `bytes_each` or the server stops taking it.
void flood(const char* label, const std::string& head, const std::string& unit,
           std::size_t connections, std::size_t bytes_each) {
    Dovrel dovrel(true);
    const double before = dovrel.rss_mb();
    std::atomic<std::size_t> taken{0};
    std::atomic<double> peak{before};
    {
        std::vector<std::jthread> senders;
        for (std::size_t c = 0; c < connections; ++c) {
            senders.emplace_back([&, c] {
                const int fd = connect_from(dovrel.http_port(), "127.0.0." + std::to_string(2 + c));
                std::size_t sent = 0;
                if (fd >= 0 && send_all(fd, head)) {
                    // The limit is checked between units, so a connection can pass bytes_each by
                    // less than one unit. A unit cut short by the server still counts for the part
                    // it took.
                    while (sent < bytes_each && send_all(fd, unit, &sent)) {
                    }
                }
                taken += sent;
                ::close(fd);
            });
        }
        std::jthread watch([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // This thread is the only writer, so the separate load and store lose nothing.
                // Peaks shorter than the 50 ms between samples can be missed.
                peak = std::max(peak.load(), dovrel.rss_mb());
                std::this_thread::sleep_for(50ms);
            }
        });
        // Destroying the jthreads joins them. The watcher stops only at the end of the block, so
        // it samples for as long as anything is being sent.
        senders.clear();
    }
    std::this_thread::sleep_for(1s);
    const double after = dovrel.rss_mb();
    // Asks the same process that took the flood, to show whether it still serves correct requests.
    const auto ok = token_request(dovrel.http_port());
    std::printf(
        "%s: %zu x %.0f MB offered, %.1f MB taken; RSS %.1f MB before, peak %.1f, %.1f after "
        "(+%.1f); then a token request %s\n",
        label, connections, static_cast<double>(bytes_each) / 1e6,
        static_cast<double>(taken.load()) / 1e6, before, peak.load(), after, after - before,
        ok ? "succeeds" : "FAILS");
}

// One connected client that sends chat as fast as its control channel takes it.
void chat_flood(std::chrono::seconds length) {
    Dovrel dovrel(false);
    auto socket = transport::UdpSocket::bind(transport::Address::parse("127.0.0.1:0").value());
    transport::OpenConnect connect;
    connect.server = transport::Address::parse(dovrel.udp_address()).value();
    connect.client_id = 4242;
    const auto user_data = protocol::encode_user_data("flooder");
    std::copy(user_data.begin(), user_data.end(), connect.user_data.begin());
    connect.protocol_id = protocol::PROTOCOL_ID;
    // The connection starts from wall-clock time since the epoch; later updates pass only the
    // steady-clock time since the previous one.
    connect.current_time =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    auto client = transport::Client::open(
        connect, protocol::channel_table(protocol::CLIENT_BYTES_PER_TICK), std::move(*socket));
    if (!client) {
        throw std::runtime_error(client.error().message);
    }
    // Encoded once, outside the loop, so the time goes into sending and not into building
    // 200-character messages.
    const auto chat = transport::share(
        *protocol::encode_client_message(protocol::client::Chat{std::string(200, 'c')}));
    const std::uintmax_t log_before = dovrel.log_bytes();
    auto last = Clock::now();
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    // The first 2 s are left for connecting and nothing is sent in them, so `length` is the
    // sending time: 15 s means a loop of 17 s. A client that the server drops ends the loop early.
    while (Clock::now() - start < length + 2s && !(*client)->is_disconnected()) {
        const auto now = Clock::now();
        (*client)->update(std::chrono::duration<double>(now - last));
        last = now;
        (void)(*client)->receive_packets();
        // Control messages from the server are taken and thrown away so that they do not pile up.
        while ((*client)->receive_message(protocol::CHANNEL_CONTROL)) {
        }
        if ((*client)->is_connected() && now - start >= 2s) {
            // At most 50 messages a pass, and only while more than 64 KiB of channel memory is
            // left, so the sender slows to the pace of the channel. `sent` counts messages handed
            // to the channel.
            for (int i = 0; i < 50 && (*client)->channel_available_memory(
                                          protocol::CHANNEL_CONTROL) > 64 * 1024;
                 ++i) {
                (*client)->send_message(protocol::CHANNEL_CONTROL, chat);
                ++sent;
            }
        }
        (*client)->send_packets();
        std::this_thread::sleep_for(1ms);
    }
    // Gives the server time to work through what is under way. The client disconnects only after
    // the log is measured, so that is not in the figure.
    std::this_thread::sleep_for(1500ms);
    const std::uintmax_t log_after = dovrel.log_bytes();
    std::printf(
        "chat flood, one client, %lld s: %llu messages sent, %.2f MB of log written (both "
        "files), %.0f bytes per message\n",
        static_cast<long long>(length.count()), static_cast<unsigned long long>(sent),
        static_cast<double>(log_after - log_before) / 1e6,
        sent ? static_cast<double>(log_after - log_before) / static_cast<double>(sent) : 0.0);
    (*client)->disconnect();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // sodium_init returns 1 when the library is already set up, so only a negative value is a
        // failure.
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium could not be initialised");
        }
        // The link names the running program itself, so the default does not depend on the current
        // folder.
        dovrel_path =
            argc > 1 ? argv[1]
                     : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "dovrel")
                           .string();
        std::printf("dovrel: %s\n", dovrel_path.c_str());
        // Output to a pipe or file is held in a buffer; flushing between loads shows each result
        // before the next long run.
        std::fflush(stdout);
        slow_connections(500);
        std::fflush(stdout);
        std::string lines;
        // Each line is 8 bytes, so a unit is 8000 bytes. Every connection sends up to 4,000,000
        // bytes, or 500 units, and no blank line ever ends the headers.
        for (int i = 0; i < 1000; ++i) {
            lines += "X-A: b\r\n";
        }
        flood("header lines, no password", "POST /token HTTP/1.1\r\n", lines, 8, 500'000 * 8);
        std::fflush(stdout);
        // The size line is hexadecimal and must match the body: 100000 is 0x100000, or 1,048,576
        // bytes. No chunk of size 0 follows, so the body never ends; the 300 MB limit is reached
        // within 287 chunks.
        const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
        flood("chunked body, no password",
              "POST /token HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 1, 300'000'000);
        std::fflush(stdout);
        chat_flood(15s);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-abuse: %s\n", error.what());
        return 1;
    }
    return 0;
}
