// scripts/run itself, copied into a project root of its own whose setup does nothing, whose
// cmake only notes when it runs and whose build/release/bin/ links to this build's programs:
// clients started at once build in turn and share one relay, a client holds its folder and its
// share of the relay itself while what it starts holds none of the script's locks, the last
// client to quit stops the relay, also when its script was ended before it, the relay for
// others does not start beside it, and a client whose settings name another server gets none.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/tavrune_driver.hpp"
#include "ui/testing/programs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::TavruneClient;
using Clock = std::chrono::steady_clock;

// Fixed in the script.
constexpr int SCRIPT_PORT = 5000;
constexpr const char* WAITED = "waiting for the other scripts/run's build to finish";

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_program(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

// The deadline only ends a hang.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    while (!holds()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

using e2e::alive;

fs::path link_target(const fs::path& link) {
    std::error_code error;
    return fs::read_symlink(link, error);
}

// The running dovrel processes whose working folder is `folder`.
std::vector<pid_t> relays_in(const fs::path& folder) {
    const fs::path program = fs::canonical(e2e::binary("dovrel"));
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            link_target(entry.path() / "exe") != program ||
            link_target(entry.path() / "cwd") != folder || !alive(std::stoi(name))) {
            continue;
        }
        found.push_back(std::stoi(name));
    }
    return found;
}

// The script's lock files that the process has open, in order.
std::vector<fs::path> locks_held(pid_t pid) {
    std::vector<fs::path> held;
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto name = link_target(fd.path()).filename().string();
        if (name == ".in-use" || name == ".clients" || name == ".starting" || name == ".building") {
            held.push_back(link_target(fd.path()));
        }
    }
    std::sort(held.begin(), held.end());
    return held;
}

// Whether the first build ran alone: each cmake run ended before the next started.
bool builds_in_turn(const std::string& runs) {
    int building = 0;
    std::istringstream lines(runs);
    for (std::string line; std::getline(lines, line);) {
        building += line == "start" ? 1 : -1;
        if (building > 1) {
            return false;
        }
    }
    return building == 0;
}

// A lock the test holds on a file until it lets go, for stub programs that wait on it with
// flock(1). Not inherited: only this process holds it.
class HeldLock {
  public:
    explicit HeldLock(const fs::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
            throw std::runtime_error("cannot hold " + path.string());
        }
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void release() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

// The project root, and the programs the script finds on PATH before the real ones: a cmake
// whose runs wait until the test lets them end, and an xdg-open that stays, as a browser does,
// until the test ends. Their waits end a hang after ten minutes.
class ProjectRoot {
  public:
    ProjectRoot()
        : root_(fs::canonical(folder_.path())),
          builds_held_(root_ / "builds-held"),
          opener_held_(root_ / "opener-held") {
        fs::create_directories(root_ / "scripts");
        fs::copy_file(fs::path(PROJECT_SOURCE_DIR) / "scripts" / "run", root_ / "scripts" / "run");
        write_program(root_ / "scripts" / "setup", "#!/bin/sh\n");
        fs::create_directories(root_ / "build" / "release" / "bin");
        for (const char* program : {"tavrune", "dovrel"}) {
            fs::create_symlink(e2e::binary(program), root_ / "build" / "release" / "bin" / program);
        }
        const std::string at = root_.string();
        write_program(root_ / "stubs" / "cmake",
                      "#!/bin/sh\necho start >>'" + at + "/cmake.log'\nflock -w 600 '" + at +
                          "/builds-held' true\necho end >>'" + at + "/cmake.log'\n");
        write_program(root_ / "stubs" / "xdg-open",
                      "#!/bin/sh\necho $$ >'" + at + "/opener.tmp' && mv '" + at +
                          "/opener.tmp' '" + at + "/opener'\nexec flock -w 600 '" + at +
                          "/opener-held' true\n");
    }
    ~ProjectRoot() {
        opener_held_.release();
        // What a failed run left behind must not hold the port for the next one.
        if (const auto opener = opener_pid(); opener && alive(*opener)) {
            ::kill(*opener, SIGKILL);
        }
        for (const pid_t relay : relays()) {
            ::kill(relay, SIGKILL);
        }
        eventually([&] { return relays().empty(); });
    }
    ProjectRoot(const ProjectRoot&) = delete;
    ProjectRoot& operator=(const ProjectRoot&) = delete;

    // A client started by the script, whose output goes to output(name).
    e2e::ClientOptions client(const std::string& name) const { return launched(name, {}); }
    // Started as from a terminal, in a process group of its own that a signal reaches whole:
    // the script and its client alike. setsid needs no fork there (it is no group leader), so
    // the script keeps the launcher's pid.
    e2e::ClientOptions client_in_own_group(const std::string& name) const {
        return launched(name, {"setsid"});
    }
    std::string output(const std::string& name) const { return read_text(output_path(name)); }
    // `scripts/run server` to its end, with its output in output(name); its exit status.
    int run_server(const std::string& name) const {
        ui::testing::Process server({"/bin/sh", "-c", "exec \"$0\" server >\"$1\" 2>&1", script(),
                                     output_path(name).string()},
                                    {{"PATH", stubs_first()}});
        return server.wait_exit(60);
    }
    const fs::path& path() const { return root_; }
    // A client folder's settings before its script first runs there.
    void write_settings(const std::string& folder, const std::string& text) const {
        const fs::path settings = root_ / folder / "config" / "tavrune" / "settings.json";
        fs::create_directories(settings.parent_path());
        std::ofstream(settings) << text;
    }
    // The lock files a client of the local relay holds: its folder's and its share of the relay.
    std::vector<fs::path> client_locks(const std::string& folder) const {
        return {root_ / folder / ".in-use", root_ / "run" / "server" / ".clients"};
    }

    std::string cmake_runs() const { return read_text(root_ / "cmake.log"); }
    // Once the second script has reached the build too, waiting or building at once.
    void let_builds_end_once_both_started(const std::vector<std::string>& names) {
        eventually([&] {
            const std::string runs = cmake_runs();
            bool waited = false;
            for (const auto& name : names) {
                waited = waited || output(name).find(WAITED) != std::string::npos;
            }
            return waited || runs.find("start\nstart\n") != std::string::npos;
        });
        builds_held_.release();
    }
    void let_builds_end() { builds_held_.release(); }

    std::vector<pid_t> relays() const { return relays_in(root_ / "run" / "server"); }
    std::optional<pid_t> recorded_relay() const {
        const std::string text = read_text(root_ / "run" / "server" / "dovrel.pid");
        return text.empty() ? std::nullopt : std::optional<pid_t>(std::stoi(text));
    }
    std::optional<pid_t> opener_pid() const {
        const std::string text = read_text(root_ / "opener");
        return text.empty() ? std::nullopt : std::optional<pid_t>(std::stoi(text));
    }

  private:
    fs::path output_path(const std::string& name) const { return root_ / (name + ".out"); }
    std::string script() const { return (root_ / "scripts" / "run").string(); }
    std::string stubs_first() const {
        return (root_ / "stubs").string() + ":" + std::getenv("PATH");
    }
    e2e::ClientOptions launched(const std::string& name, std::vector<std::string> launcher) const {
        launcher.insert(launcher.end(), {"/bin/sh", "-c", "exec \"$0\" >\"$1\" 2>&1", script(),
                                         output_path(name).string()});
        return e2e::ClientOptions()
            .with_launcher(std::move(launcher))
            .with_variable("PATH", stubs_first());
    }

    e2e::TempFolder folder_;
    fs::path root_;
    HeldLock builds_held_;
    HeldLock opener_held_;
};

bool shows_users(TavruneClient& client, int users) {
    const std::string header = "Users: " + std::to_string(users);
    return client
        .wait_until([&](const nlohmann::json& dump) {
            return TavruneClient::find_widget(dump, header).has_value();
        })
        .has_value();
}

bool quit(TavruneClient& client) {
    return client.request_close("tavrune") && client.wait_exit(30s).has_value();
}

std::string from_folder(const std::string& folder) {
    return "starting the client from " + folder + "/ (";
}

TEST(RunScript, ClientsStartedTogetherBuildInTurnShareOneRelayAndLeaveNoLockBehind) {
    if (ui::testing::udp_port_bound(SCRIPT_PORT)) {
        GTEST_SKIP() << "another relay holds 127.0.0.1:" << SCRIPT_PORT;
    }
    ProjectRoot root;
    ui::testing::XServer one_display, two_display, three_display;
    std::optional<TavruneClient> one, two;
    std::string one_failed, two_failed;
    {
        const auto start = [&](std::optional<TavruneClient>& client, ui::testing::XServer& display,
                               const std::string& name, std::string& failed) {
            return std::jthread([&, name] {
                try {
                    client.emplace(display, root.client(name));
                } catch (const std::exception& error) {
                    failed = error.what();
                }
            });
        };
        const auto starting_one = start(one, one_display, "one", one_failed);
        const auto starting_two = start(two, two_display, "two", two_failed);
        root.let_builds_end_once_both_started({"one", "two"});
    }
    const std::string outputs = root.output("one") + "\n" + root.output("two");
    ASSERT_TRUE(one && two) << one_failed << "\n" << two_failed << "\n" << outputs;

    EXPECT_TRUE(builds_in_turn(root.cmake_runs())) << root.cmake_runs();
    const auto waited = [&](const char* name) {
        return root.output(name).find(WAITED) != std::string::npos;
    };
    EXPECT_NE(waited("one"), waited("two")) << "one of them, not both, waits: " << outputs;

    // Which of them took run/client/.
    const bool one_first = root.output("one").find(from_folder("run/client")) != std::string::npos;
    TavruneClient& first = one_first ? *one : *two;
    TavruneClient& second = one_first ? *two : *one;
    ASSERT_NE(root.output(one_first ? "two" : "one").find(from_folder("run/client-2")),
              std::string::npos)
        << outputs;
    EXPECT_EQ(locks_held(first.pid()), root.client_locks("run/client"));
    EXPECT_EQ(locks_held(second.pid()), root.client_locks("run/client-2"));

    // A browser opened from the client, which stays after it.
    ASSERT_TRUE(first.click_label("Settings"));
    ASSERT_TRUE(first.click_label("About"));
    ASSERT_TRUE(first.click_label("https://tavrune.example.org"));
    ASSERT_TRUE(eventually([&] { return root.opener_pid().has_value(); }));
    EXPECT_EQ(locks_held(*root.opener_pid()), std::vector<fs::path>{});
    ASSERT_TRUE(first.click_label("Save and close"));

    ASSERT_TRUE(first.connect("first"));
    ASSERT_TRUE(second.connect("second"));
    EXPECT_TRUE(shows_users(first, 2)) << first.last_dump().dump(1);
    EXPECT_TRUE(shows_users(second, 2)) << second.last_dump().dump(1);
    const auto relay = root.recorded_relay();
    ASSERT_TRUE(relay);
    EXPECT_EQ(root.relays(), std::vector<pid_t>{*relay});

    ASSERT_TRUE(quit(first));
    ASSERT_TRUE(alive(*root.opener_pid()));
    EXPECT_TRUE(alive(*relay)) << "the second client still runs";

    {
        TavruneClient third(three_display, root.client("three"));
        ASSERT_TRUE(third.wait_for_connect_screen());
        EXPECT_NE(root.output("three").find(from_folder("run/client")), std::string::npos)
            << root.output("three");
        ASSERT_TRUE(quit(third));
    }
    EXPECT_TRUE(alive(*relay)) << "the second client still runs";

    ASSERT_TRUE(quit(second));
    EXPECT_TRUE(
        eventually([&] { return !alive(*relay) && !ui::testing::udp_port_bound(SCRIPT_PORT); }));
    EXPECT_TRUE(root.relays().empty());
}

// A process manager, an editor's stop button or a kill may end the script alone: its client
// keeps its folder and its share of the relay as long as it runs.
TEST(RunScript, AClientWhoseScriptWasEndedKeepsItsFolderAndTheRelay) {
    if (ui::testing::udp_port_bound(SCRIPT_PORT)) {
        GTEST_SKIP() << "another relay holds 127.0.0.1:" << SCRIPT_PORT;
    }
    struct Case {
        int signal;
        // A killed script leaves nothing behind to stop the relay after its client.
        bool relay_stops_with_the_client;
    };
    for (const auto& [signal, relay_stops_with_the_client] :
         {Case{SIGTERM, true}, Case{SIGKILL, false}}) {
        SCOPED_TRACE(::sigabbrev_np(signal));
        ProjectRoot root;
        root.let_builds_end();
        ui::testing::XServer one_display, two_display;
        TavruneClient one(one_display, root.client("one"));
        ASSERT_TRUE(one.connect("one"));
        ASSERT_TRUE(shows_users(one, 1)) << one.last_dump().dump(1);
        const auto relay = root.recorded_relay();
        ASSERT_TRUE(relay);

        ASSERT_GT(one.launcher_pid(), 0);
        ASSERT_EQ(::kill(one.launcher_pid(), signal), 0);
        ASSERT_TRUE(eventually([&] { return !alive(one.launcher_pid()); }));
        ASSERT_TRUE(one.running());
        EXPECT_TRUE(alive(*relay)) << root.output("one");
        EXPECT_EQ(locks_held(one.pid()), root.client_locks("run/client"));

        TavruneClient two(two_display, root.client("two"));
        EXPECT_NE(root.output("two").find(from_folder("run/client-2")), std::string::npos)
            << root.output("two");
        ASSERT_TRUE(two.connect("two"));
        EXPECT_TRUE(shows_users(one, 2)) << one.last_dump().dump(1);
        EXPECT_TRUE(shows_users(two, 2)) << two.last_dump().dump(1);
        EXPECT_EQ(root.relays(), std::vector<pid_t>{*relay});

        // The client without a script is the last to quit.
        ASSERT_TRUE(quit(two));
        EXPECT_TRUE(alive(*relay)) << "the first client still runs";
        ASSERT_TRUE(quit(one));
        if (relay_stops_with_the_client) {
            EXPECT_TRUE(eventually(
                [&] { return !alive(*relay) && !ui::testing::udp_port_bound(SCRIPT_PORT); }));
        }
    }
}

// Ctrl+C in the terminal or its hangup reaches the client and its script alike, as a process
// manager's stop may: the client quits cleanly and the relay stops once it has.
TEST(RunScript, ASignalToTheScriptAndItsClientStopsTheRelayAfterTheClient) {
    if (ui::testing::udp_port_bound(SCRIPT_PORT)) {
        GTEST_SKIP() << "another relay holds 127.0.0.1:" << SCRIPT_PORT;
    }
    for (const int signal : {SIGINT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(::sigabbrev_np(signal));
        ProjectRoot root;
        root.let_builds_end();
        ui::testing::XServer display;
        TavruneClient client(display, root.client_in_own_group("client"));
        ASSERT_TRUE(client.connect("one"));
        ASSERT_TRUE(shows_users(client, 1)) << client.last_dump().dump(1);
        const auto relay = root.recorded_relay();
        ASSERT_TRUE(relay);

        // Its group, which -1 would widen to every process there is.
        ASSERT_GT(client.launcher_pid(), 1);
        ASSERT_EQ(::kill(-client.launcher_pid(), signal), 0);
        ASSERT_TRUE(client.wait_exit(30s));
        const fs::path folder = root.path() / "run" / "client";
        EXPECT_TRUE(
            e2e::wait_for_run_log(folder, std::string(::strsignal(signal)) + " received, quitting"))
            << e2e::run_log_text(folder);
        EXPECT_TRUE(eventually([&] {
            return !alive(*relay) && !ui::testing::udp_port_bound(SCRIPT_PORT);
        })) << root.output("client");
    }
}

// The relay for others would fail to bind the port that the clients' relay holds.
TEST(RunScript, TheRelayForOthersDoesNotStartBesideTheClientsRelay) {
    if (ui::testing::udp_port_bound(SCRIPT_PORT)) {
        GTEST_SKIP() << "another relay holds 127.0.0.1:" << SCRIPT_PORT;
    }
    ProjectRoot root;
    root.let_builds_end();
    ui::testing::XServer display;
    TavruneClient client(display, root.client("client"));
    const auto relay = root.recorded_relay();
    ASSERT_TRUE(relay);
    const fs::path relay_log = root.path() / "run" / "server" / "server.log";
    const std::string logged = read_text(relay_log);

    EXPECT_EQ(root.run_server("server"), 1);
    const std::string refused =
        "\nscripts/run: the dovrel started here for the clients of scripts/run holds port 5000: "
        "quit those clients first (it stops with the last of them)\n";
    EXPECT_TRUE(root.output("server").ends_with(refused)) << root.output("server");
    EXPECT_EQ(read_text(relay_log), logged) << "no second dovrel started in run/server/";
    EXPECT_EQ(root.relays(), std::vector<pid_t>{*relay});
    ASSERT_TRUE(client.connect("one"));
    EXPECT_TRUE(shows_users(client, 1)) << client.last_dump().dump(1);
}

// On a friend's machine the client's settings name the friend's server: no relay starts here.
// Settings that cannot be read name the default, as for the client itself.
TEST(RunScript, TheClientsSettingsDecideWhetherALocalRelayStarts) {
    if (ui::testing::udp_port_bound(SCRIPT_PORT)) {
        GTEST_SKIP() << "another relay holds 127.0.0.1:" << SCRIPT_PORT;
    }
    struct Case {
        std::string settings;
        bool relay;
        std::string said;
    };
    // 192.0.2.0/24 is for documentation: nothing answers there.
    const Case cases[] = {
        {e2e::basic_settings("", "192.0.2.7:5000"), false,
         "scripts/run: the client will use the server 192.0.2.7:5000 that its settings name; "
         "no local dovrel is started\n"},
        {"{\"server\": ", true, "scripts/run: started dovrel on 127.0.0.1:5000"},
    };
    for (const auto& [settings, relay, said] : cases) {
        SCOPED_TRACE(settings);
        ProjectRoot root;
        root.write_settings("run/client", settings);
        root.let_builds_end();
        ui::testing::XServer display;
        TavruneClient client(display, root.client("client"));
        EXPECT_TRUE(client.wait_for_connect_screen());
        EXPECT_NE(root.output("client").find(said), std::string::npos) << root.output("client");
        EXPECT_EQ(root.relays().size(), relay ? 1U : 0U);
        EXPECT_EQ(ui::testing::udp_port_bound(SCRIPT_PORT), relay);
        const auto locks = root.client_locks("run/client");
        EXPECT_EQ(locks_held(client.pid()),
                  relay ? locks : std::vector<fs::path>(locks.begin(), locks.begin() + 1));
        ASSERT_TRUE(quit(client));
    }
}

}  // namespace
