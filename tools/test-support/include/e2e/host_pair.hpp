#pragma once

// Two hosts on one machine: two fresh network namespaces joined by a veth pair, for what
// loopback never tries (a wildcard bind, the address a server announces, an issuer reached
// from another host). Everything started inside is ended and both namespaces are removed when
// the object goes away; what the test starts there dies with it however it ends, and the
// namespaces of a test that was killed are removed by the next one. As a user who is not root
// the test program runs under cmake/own-network, as root of a user namespace of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "child_process.hpp"
#include "find_program.hpp"
#include "relay_e2e.hpp"
#include "spawn/pinned.hpp"

namespace e2e {

class HostPair {
  public:
    struct Host {
        std::string name;                   // of the namespace
        std::string address;                // its end of the veth pair, without the prefix length
        std::vector<std::string> launcher;  // runs a program on this host's network
    };

    // Why no pair can be made here (no root, no ip binary), or nothing.
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) {
            return "network namespaces need root, or a user namespace of the program's own "
                   "(cmake/own-network), and this test runs as uid " +
                   std::to_string(::geteuid());
        }
        if (!find_program("ip")) {
            return "no ip binary (iproute2) in PATH, /usr/sbin or /sbin";
        }
        return std::nullopt;
    }

    // The pair, or why not. Where one can be made, a namespace that cannot be is also the
    // test's failure, so that a skip never hides it.
    static std::variant<std::unique_ptr<HostPair>, std::string> make() {
        if (auto why = unavailable()) {
            return *why;
        }
        std::unique_ptr<HostPair> pair(new HostPair(*find_program("ip")));
        pair->remove_stale();
        if (auto failed = pair->build()) {
            ADD_FAILURE() << *failed;
            return *failed;
        }
        return pair;
    }

    // The namespace names of the test process `pid`.
    static std::vector<std::string> names_of(pid_t pid) {
        return {"tavrune-host-" + std::to_string(pid), "tavrune-friend-" + std::to_string(pid)};
    }

    HostPair(const HostPair&) = delete;
    HostPair& operator=(const HostPair&) = delete;
    ~HostPair() {
        for (const auto& name : created_) {
            end_processes_in(name);
            // ip may fail to start for a moment (a fork refused under load): it is tried
            // again, and what is still left the next two-host test removes.
            for (int tries = 0; tries < 3 && remove_namespace(name); ++tries) {
            }
        }
    }

    const Host& host() const { return host_; }
    const Host& friend_host() const { return friend_; }

    // Gives the host a hosts file of its own, which what runs there sees as /etc/hosts: its
    // launcher mounts it there in the private mount namespace that `ip netns exec` gives each
    // program, so that nothing is written into the machine's /etc. Call it before the host's
    // launcher is taken. What went wrong, or nothing.
    std::optional<std::string> use_hosts_file(const Host& host, const std::string& text) {
        Host& changed = &host == &host_ ? host_ : friend_;
        const auto file = hosts_files_.path() / (changed.name + ".hosts");
        if (!(std::ofstream(file) << text).flush()) {
            return "cannot write " + file.string();
        }
        for (const std::string word :
             {"sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", file.c_str()}) {
            changed.launcher.push_back(word);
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
        const auto names = names_of(::getpid());
        host_ = {names[0], "10.231.7.1", {}};
        friend_ = {names[1], "10.231.7.2", {}};
        for (Host* each : {&host_, &friend_}) {
            each->launcher = {ip_, "netns", "exec", each->name};
        }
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

    // Removes the namespaces of test processes that no longer run: killed, they could not
    // remove their own. A name with this process's pid is another's that had it before.
    void remove_stale() const {
        std::set<std::string> names;
        std::error_code listed;
        for (const auto& entry : std::filesystem::directory_iterator("/run/netns", listed)) {
            names.insert(entry.path().filename().string());
        }
        for (const auto& name : names) {
            const auto dash = name.rfind('-');
            const auto digits = dash == std::string::npos ? "" : name.substr(dash + 1);
            if (digits.empty() || digits.size() > 9 ||
                digits.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const pid_t owner = static_cast<pid_t>(std::stol(digits));
            const auto owners = names_of(owner);
            if (name != owners[0] && name != owners[1]) {
                continue;
            }
            if (owner != ::getpid() && std::filesystem::exists("/proc/" + std::to_string(owner))) {
                continue;
            }
            end_processes_in(name);
            if (auto failed = remove_namespace(name)) {
                ADD_FAILURE() << "cannot remove the stale namespace " << name << ": " << *failed;
            }
        }
    }

    // Nothing when the namespace is gone, also when another test's removal came first; else
    // what ip said.
    std::optional<std::string> remove_namespace(const std::string& name) const {
        auto failed = ip({"netns", "delete", name});
        std::error_code error;
        if (failed && !std::filesystem::exists("/run/netns/" + name, error) && !error) {
            return std::nullopt;
        }
        return failed;
    }

    // Kills whatever still runs in the namespace and waits until it is gone, so that the
    // namespace and its veth end go with it. Each is held by a pidfd and checked to be in
    // the namespace before it is signalled: a pid listed a moment ago may be another's now.
    void end_processes_in(const std::string& name) const {
        struct stat namespace_file {};
        if (::stat(("/run/netns/" + name).c_str(), &namespace_file) != 0) {
            return;
        }
        const std::string inside = "net:[" + std::to_string(namespace_file.st_ino) + "]";
        const auto deadline = ChildProcess::Clock::now() + std::chrono::seconds(10);
        while (ChildProcess::Clock::now() < deadline) {
            std::string output;
            if (ip({"netns", "pids", name}, &output)) {
                return;
            }
            std::stringstream pids(output);
            bool any = false;
            for (pid_t pid = 0; pids >> pid;) {
                auto process = spawn::Pinned::open(pid);
                if (process && process->link("ns/net") == inside) {
                    any = true;
                    // Refused only when it ended meanwhile: then it is gone anyway.
                    static_cast<void>(process->signal(SIGKILL));
                }
            }
            if (!any) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    TempFolder hosts_files_;
};

}  // namespace e2e
