#pragma once

// Two hosts on one machine: two fresh network namespaces joined by a veth pair, for what
// loopback never tries (a wildcard bind, the address a server announces, an issuer reached
// from another host). Everything started inside is ended and both namespaces are removed,
// with the hosts files given to them, when the object goes away.

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "child_process.hpp"
#include "relay_e2e.hpp"

namespace e2e {

class HostPair {
  public:
    struct Host {
        std::string name;                   // of the namespace
        std::string address;                // its end of the veth pair, without the prefix length
        std::vector<std::string> launcher;  // runs a program on this host's network
    };

    // The pair, or why it cannot be made here (no root, no ip binary, no namespaces).
    static std::variant<std::unique_ptr<HostPair>, std::string> make() {
        if (::geteuid() != 0) {
            return std::string("network namespaces need root, and this test runs as uid ") +
                   std::to_string(::geteuid());
        }
        const auto ip = find_ip();
        if (!ip) {
            return std::string("no ip binary (iproute2) in PATH, /usr/sbin or /sbin");
        }
        std::unique_ptr<HostPair> pair(new HostPair(*ip));
        if (auto failed = pair->build()) {
            return *failed;
        }
        return pair;
    }

    HostPair(const HostPair&) = delete;
    HostPair& operator=(const HostPair&) = delete;
    ~HostPair() {
        for (const auto& name : created_) {
            end_processes_in(name);
            ip({"netns", "delete", name});
        }
        remove_hosts_files();
    }

    const Host& host() const { return host_; }
    const Host& friend_host() const { return friend_; }

    // Gives the host a hosts file of its own, which `ip netns exec` mounts over /etc/hosts for
    // what runs there. What went wrong, or nothing.
    std::optional<std::string> use_hosts_file(const Host& host, const std::string& text) {
        const std::filesystem::path netns = "/etc/netns";
        std::error_code error;
        if (!std::filesystem::exists(netns, error)) {
            if (!std::filesystem::create_directory(netns, error)) {
                return "cannot create " + netns.string() + ": " + error.message();
            }
            made_netns_folder_ = true;
        }
        const auto folder = netns / host.name;
        if (!std::filesystem::create_directory(folder, error)) {
            return "cannot create " + folder.string() + ": " +
                   (error ? error.message() : "it exists already");
        }
        hosts_folders_.push_back(folder);
        std::ofstream file(folder / "hosts");
        if (!(file << text).flush()) {
            return "cannot write " + (folder / "hosts").string();
        }
        return std::nullopt;
    }

    // Adds an IPv6 address ("2001:db8::45/64") to the host's end of the veth pair, usable at
    // once (no duplicate detection). What went wrong, or nothing.
    std::optional<std::string> add_ipv6_address(const Host& host, const std::string& address) {
        const std::string device = &host == &host_ ? "veth-host" : "veth-friend";
        if (auto failed =
                ip({"-n", host.name, "-6", "addr", "add", address, "dev", device, "nodad"})) {
            return "ip addr add " + address + " failed: " + *failed;
        }
        return std::nullopt;
    }

  private:
    explicit HostPair(std::string ip) : ip_(std::move(ip)) {
        // The pid keeps parallel test processes apart; inside, names and addresses are free.
        const std::string suffix = std::to_string(::getpid());
        host_ = {"tavrune-host-" + suffix, "10.231.7.1", {}};
        friend_ = {"tavrune-friend-" + suffix, "10.231.7.2", {}};
        for (Host* each : {&host_, &friend_}) {
            each->launcher = {ip_, "netns", "exec", each->name};
        }
    }

    static std::optional<std::string> find_ip() {
        std::string dirs = "/usr/sbin:/sbin";
        if (const char* path = std::getenv("PATH")) {
            dirs = std::string(path) + ":" + dirs;
        }
        std::stringstream list(dirs);
        for (std::string dir; std::getline(list, dir, ':');) {
            const std::string candidate = dir + "/ip";
            if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        return std::nullopt;
    }

    // What went wrong, or nothing.
    std::optional<std::string> build() {
        for (const Host* each : {&host_, &friend_}) {
            if (auto failed = ip({"netns", "add", each->name})) {
                return "ip netns add " + each->name + " failed: " + *failed;
            }
            created_.push_back(each->name);
        }
        const std::vector<std::vector<std::string>> steps = {
            {"-n", host_.name, "link", "add", "veth-host", "type", "veth", "peer", "name",
             "veth-friend", "netns", friend_.name},
            {"-n", host_.name, "addr", "add", host_.address + "/24", "dev", "veth-host"},
            {"-n", friend_.name, "addr", "add", friend_.address + "/24", "dev", "veth-friend"},
            {"-n", host_.name, "link", "set", "lo", "up"},
            {"-n", friend_.name, "link", "set", "lo", "up"},
            {"-n", host_.name, "link", "set", "veth-host", "up"},
            {"-n", friend_.name, "link", "set", "veth-friend", "up"},
        };
        for (const auto& step : steps) {
            if (auto failed = ip(step)) {
                std::string command = "ip";
                for (const auto& word : step) {
                    command += " " + word;
                }
                return command + " failed: " + *failed;
            }
        }
        return std::nullopt;
    }

    // Kills by pid whatever still runs in the namespace (only this test starts anything
    // there) and waits until it is gone, so that the namespace and its veth end go with it.
    void end_processes_in(const std::string& name) const {
        const auto deadline = ChildProcess::Clock::now() + std::chrono::seconds(10);
        while (ChildProcess::Clock::now() < deadline) {
            std::string output;
            if (ip({"netns", "pids", name}, &output)) {
                return;
            }
            std::stringstream pids(output);
            bool any = false;
            for (pid_t pid = 0; pids >> pid;) {
                any = true;
                ::kill(pid, SIGKILL);
            }
            if (!any) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Only what use_hosts_file made: /etc/netns itself only when it was not there before.
    void remove_hosts_files() const {
        std::error_code ignored;
        for (const auto& folder : hosts_folders_) {
            std::filesystem::remove_all(folder, ignored);
        }
        if (made_netns_folder_) {
            std::filesystem::remove("/etc/netns", ignored);  // left when another pair uses it
        }
    }

    // Runs ip with the arguments: nothing when it succeeded, else what it said.
    std::optional<std::string> ip(const std::vector<std::string>& arguments,
                                  std::string* output = nullptr) const {
        TempFolder folder;
        const auto errors = folder.path() / "stderr";
        std::vector<std::string> argv = {ip_};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::optional<int> status;
        try {
            ChildProcess child(argv, folder.path().string(), errors.string());
            const auto deadline = ChildProcess::Clock::now() + std::chrono::seconds(10);
            while (auto line = child.read_line(deadline)) {
                if (output != nullptr) {
                    *output += *line + "\n";
                }
            }
            status = child.wait_exit(deadline);
        } catch (const std::exception& e) {
            return e.what();
        }
        if (status == 0) {
            return std::nullopt;
        }
        std::ifstream file(errors);
        std::stringstream text;
        text << file.rdbuf();
        std::string said = text.str();
        while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) {
            said.pop_back();
        }
        return (status ? "status " + std::to_string(*status) : std::string("no exit in 10 s")) +
               ": " + said;
    }

    std::string ip_;
    Host host_;
    Host friend_;
    std::vector<std::string> created_;
    std::vector<std::filesystem::path> hosts_folders_;
    bool made_netns_folder_ = false;
};

}  // namespace e2e
