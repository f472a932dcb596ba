#pragma once

// A real dovrel on a free loopback port in a folder of its own, and probe processes talking
// to it that print one JSON event per line.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "test_support/temp_folder.hpp"

namespace e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string binary(const std::string& name) {
    return std::string(PROJECT_BIN_DIR) + "/" + name;
}

class TempFolder : public test_support::TempFolder {
  public:
    TempFolder() : test_support::TempFolder("relay-e2e-") {}
};

struct ServerSettings {
    std::string host = "127.0.0.1";  // or "[::1]"
    std::size_t max_sharers = 2;
    std::size_t max_viewers_per_stream = 8;
    std::size_t max_images_per_minute = 12;
    std::string level = "info";
    std::uint64_t stats_interval_secs = 30;
    // Secure mode: the token issuer's address and its password.
    std::optional<std::string> issuer_bind;
    std::optional<std::string> issuer_password;
    // The address tokens name; without it a secure server announces the one it bound.
    std::optional<std::string> public_address;
    int port = 0;  // 0: a free one
    // The command the server runs under, such as {"/usr/sbin/ip", "netns", "exec", "NAME"}
    // to put it on another host's network.
    std::vector<std::string> launcher;
};

// A TCP port that was free a moment ago (the issuer logs its configured address only).
inline int free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free TCP port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

class Dovrel {
  public:
    explicit Dovrel(const ServerSettings& settings = {}) {
        std::ofstream(folder_.path() / "server.yaml")
            << "server:\n  name: E2E Relay\n  host: 127.0.0.1\n  port: 0\n"
            // Quoted: an IPv6 address in brackets would read as a list.
            << (settings.public_address ? "  public_address: \"" + *settings.public_address + "\"\n"
                                        : "")
            << "  greeting_message: hi\nnetwork:\n  max_clients: 64\n  bytes_per_tick: 4194304\n"
               "limits:\n  max_sharers: "
            << settings.max_sharers
            << "\n  max_viewers_per_stream: " << settings.max_viewers_per_stream
            << "\n  max_chat_bytes: 2000\n  max_images_per_minute: "
            << settings.max_images_per_minute
            << "\nauthentication:\n  secure: " << (settings.issuer_bind ? "true" : "false")
            << "\n  issuer:\n    bind: " << settings.issuer_bind.value_or("127.0.0.1:5001")
            << "\n    password: " << settings.issuer_password.value_or("null")
            << "\nlogging:\n  level: " << settings.level
            << "\n  stats_interval_secs: " << settings.stats_interval_secs << "\n";
        std::vector<std::string> argv = settings.launcher;
        for (const auto& arg : {binary("dovrel"), std::string("--host"), settings.host,
                                std::string("--port"), std::to_string(settings.port)}) {
            argv.push_back(arg);
        }
        process_ = std::make_unique<ChildProcess>(argv, folder_.path().string(),
                                                  (folder_.path() / "stderr.txt").string());
        host_ = settings.host;
        // The first address listed: the bound one, or in secure mode the public one.
        const std::string listed = "]   ";
        const auto deadline = ChildProcess::Clock::now() + 10s;
        while (port_ == 0 && ChildProcess::Clock::now() < deadline) {
            const auto log = this->log();
            const auto marker = log.find("Server listening on:\n");
            if (marker != std::string::npos) {
                const auto line = log.find(listed, marker);
                const auto end = log.find('\n', line);
                if (line != std::string::npos && end != std::string::npos) {
                    listed_ = log.substr(line + listed.size(), end - line - listed.size());
                    port_ = std::stoi(listed_.substr(listed_.rfind(':') + 1));
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        if (port_ == 0) {
            throw std::runtime_error("dovrel did not start: " + log());
        }
    }

    std::string address() const { return host_ + ":" + std::to_string(port_); }
    // The address the server said it listens on, as it wrote it.
    const std::string& listed_address() const { return listed_; }
    // Ends the server at once, as a crash would.
    void kill() { process_.reset(); }
    const std::filesystem::path& folder() const { return folder_.path(); }

    std::string log() const {
        std::ifstream file(folder_.path() / "server.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Waits until a log line contains the text.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 15s) const {
        const auto deadline = ChildProcess::Clock::now() + timeout;
        while (ChildProcess::Clock::now() < deadline) {
            if (log().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::size_t count_in_log(const std::string& text) const {
        const auto log = this->log();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

  private:
    TempFolder folder_;
    std::unique_ptr<ChildProcess> process_;
    std::string host_;
    std::string listed_;
    int port_ = 0;
};

// A probe program: script lines to its standard input, JSON events from its output. Its
// output is read all the time, also while the test does something else: a probe whose pipe
// fills blocks where it prints, which in a client probe is the thread that passes the voice
// and the network events on.
class JsonProcess {
  public:
    JsonProcess(const std::vector<std::string>& argv, const std::string& cwd,
                const std::string& stderr_path = {},
                const std::vector<std::string>& environment = {})
        : output_(std::make_unique<Output>(
              std::make_unique<ChildProcess>(argv, cwd, stderr_path, environment))),
          reader_([output = output_.get()](std::stop_token stop) { output->read(stop); }) {}
    JsonProcess(JsonProcess&&) = default;
    JsonProcess& operator=(JsonProcess&&) = delete;  // the old reader would outlive its output

    void run(const std::string& line) { output_->process->write_line(line); }
    // Ends the script; the probe leaves a second later.
    void end_input() { output_->process->close_stdin(); }

    // The first event not yet taken that has the type and passes the test; events skipped on
    // the way stay available to later calls.
    std::optional<Json> expect(const std::string& type,
                               const std::function<bool(const Json&)>& test = {},
                               std::chrono::milliseconds timeout = 15s) {
        const auto deadline = ChildProcess::Clock::now() + timeout;
        while (true) {
            for (std::size_t i = 0; i < events_.size(); ++i) {
                if (!taken_[i] && events_[i]["type"] == type && (!test || test(events_[i]))) {
                    taken_[i] = true;
                    return events_[i];
                }
            }
            if (!read_one(deadline)) {
                return std::nullopt;
            }
        }
    }
    // Every event that arrives before the output ends or the timeout passes.
    const std::vector<Json>& drain(std::chrono::milliseconds timeout) {
        const auto deadline = ChildProcess::Clock::now() + timeout;
        while (read_one(deadline)) {
        }
        return events_;
    }
    // Every event read so far, in order.
    const std::vector<Json>& events() const { return events_; }
    std::vector<Json> of_type(const std::string& type) const {
        std::vector<Json> out;
        for (const auto& event : events_) {
            if (event["type"] == type) {
                out.push_back(event);
            }
        }
        return out;
    }
    // The own id from the welcome, waiting for it if needed; 0 when none came.
    std::uint64_t id(std::chrono::milliseconds timeout = 15s) {
        const auto deadline = ChildProcess::Clock::now() + timeout;
        while (id_ == 0 && read_one(deadline)) {
        }
        return id_;
    }
    std::optional<int> finish(std::chrono::milliseconds timeout = 10s) {
        output_->process->close_stdin();
        drain(timeout);
        return output_->process->wait_exit(ChildProcess::Clock::now() + timeout);
    }

  private:
    // The child and the lines its output gave that the test has not taken yet; the reader
    // thread is the only one that reads the child's output.
    struct Output {
        explicit Output(std::unique_ptr<ChildProcess> child) : process(std::move(child)) {}

        void read(std::stop_token stop) {
            while (!stop.stop_requested()) {
                auto line = process->read_line(ChildProcess::Clock::now() + 50ms);
                std::lock_guard lock(mutex);
                if (line) {
                    lines.push_back(std::move(*line));
                } else if (process->output_ended()) {
                    ended = true;
                } else {
                    continue;
                }
                arrived.notify_all();
                if (ended) {
                    return;
                }
            }
        }
        // The next line, or none when none came before the deadline or output ended.
        std::optional<std::string> next(ChildProcess::Clock::time_point deadline) {
            std::unique_lock lock(mutex);
            arrived.wait_until(lock, deadline, [this] { return !lines.empty() || ended; });
            if (lines.empty()) {
                return std::nullopt;
            }
            std::string line = std::move(lines.front());
            lines.pop_front();
            return line;
        }

        std::unique_ptr<ChildProcess> process;
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<std::string> lines;
        bool ended = false;
    };

    bool read_one(ChildProcess::Clock::time_point deadline) {
        const auto line = output_->next(deadline);
        if (!line) {
            return false;
        }
        auto event = Json::parse(*line);
        if (event["type"] == "welcome") {
            id_ = event["own_id"].get<std::uint64_t>();
        }
        events_.push_back(std::move(event));
        taken_.push_back(false);
        return true;
    }

    std::unique_ptr<Output> output_;
    std::vector<Json> events_;
    std::vector<bool> taken_;
    std::uint64_t id_ = 0;
    std::jthread reader_;  // last: stopped and joined before the output goes
};

}  // namespace e2e
