// scripts/run itself, copied into a project root of its own whose setup does nothing, whose
// cmake only notes when it runs (and counts steps as the build tool does) and whose
// build/release/bin/ links to this build's programs: clients started at once build in turn and
// share one relay, a client holds its folder and its share of the relay itself while what it
// starts holds none of the script's locks, the relay stops once the last client has quit, also
// when its script was ended or killed before it and when the client was restarted by an update,
// a relay that nobody shares blocks neither the next client nor the relay for others, which
// does not start beside a shared one, the clients' relay keeps its own settings whatever the
// host's relay for others is set to, a client whose settings name another server gets none, a
// relay whose watcher was killed gets a new one, a relay that cannot start is reported and no
// client starts, a checkout reached through a symlink knows its relay as one reached directly
// does, the build shows its progress, and none when there is nothing to build, two checkouts
// started at once share the one relay that binds until the last of their clients quits, a
// port that another program takes as the relay starts is used as one it held before, the
// wait for a relay's bind is said and ends in its time, a relay is said to have started only
// once its own socket is bound within that wait, a dovrel that no scripts/run of this user
// started is neither shared nor stopped nor written into, the relay for others names another
// checkout's relay that holds the port, which the next client here guards again, a host's
// relay for others on its network address, on all of IPv6 or on another loopback address is
// named to its own client, with the address that reaches it, instead of a room of its own,
// another program on the port is named, with its user where that is another, also to a user
// who is not root, a relay counts as a script's own only when it and its folder are both this
// user's, a run/relay/ of another user's is refused, and the relay for others names the
// machine's addresses that friends set.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "e2e/host_pair.hpp"
#include "support/tavrune_driver.hpp"
#include "test_versions.hpp"
#include "ui/testing/programs.hpp"
#include "update_archives.hpp"
#include "update_server.hpp"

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

// Whether the process has the file open.
bool has_open(pid_t pid, const fs::path& file) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (link_target(fd.path()) == file) {
            return true;
        }
    }
    return false;
}

// The process's command name and parent, from /proc/<pid>/stat ("pid (name) state ppid ...",
// where the name may hold spaces and parentheses); none once it is gone.
std::optional<std::pair<std::string, pid_t>> name_and_parent(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) {
        return std::nullopt;
    }
    return std::pair(stat.substr(open + 1, close - open - 1), parent);
}

// This process's children named `name` (any when empty), ended ones not yet reaped included.
std::vector<pid_t> own_children(std::string_view name = {}) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string number = entry.path().filename().string();
        if (number.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = std::stoi(number);
        const auto process = name_and_parent(pid);
        if (process && process->second == ::getpid() && (name.empty() || process->first == name)) {
            found.push_back(pid);
        }
    }
    return found;
}

// What the scripts leave running when they end (the relay's watcher and its relay, an opener, a
// client whose script was ended, the new version that an update started) becomes a child of the
// test process instead of init's: the test can wait for it, and signal it as its own until it
// reaps it.
class AdoptsOrphans {
  public:
    AdoptsOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~AdoptsOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    AdoptsOrphans(const AdoptsOrphans&) = delete;
    AdoptsOrphans& operator=(const AdoptsOrphans&) = delete;

    // Waits for the adopted to end by themselves (the watcher stops the relay once no client
    // runs), then kills what a failed run left; each killed watcher leaves its relay to this
    // process. Every child is adopted by then: the test's own processes have ended before.
    void end_adopted() {
        const auto reap = [] {
            std::vector<pid_t> left;
            for (const pid_t child : own_children()) {
                if (::waitpid(child, nullptr, WNOHANG) == 0) {
                    left.push_back(child);
                }
            }
            return left;
        };
        eventually([&] { return reap().empty(); }, 20s);
        for (int round = 0; round < 10; ++round) {
            for (const pid_t child : reap()) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
        }
    }
};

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

// How the project root's build/release/bin/ holds the client: a link to this build's, or a copy
// that an update may replace.
enum class ClientProgram { Linked, Copied };

// How the scripts are started: by the project root's real path, or through a symlink to it, as
// from a checkout reached through one (`ln -s src link; cd link; scripts/run`).
enum class Reached { Directly, ThroughASymlink };

constexpr Reached BOTH_WAYS[] = {Reached::Directly, Reached::ThroughASymlink};
const char* named(Reached reached) {
    return reached == Reached::Directly ? "by its real path" : "through a symlink";
}

// The build tool's output when there is nothing to build: it re-checks the globbed source
// folders first.
constexpr const char* NOTHING_TO_DO =
    "[0/2] Re-checking globbed directories...\nninja: no work to do.\n";

// The project root's cmake (below), for the root {0}.
constexpr char CMAKE_STUB[] = R"(#!/bin/sh
echo start >>'{0}/cmake.log'
flock -w 600 '{0}/builds-held' true
status=0
if [ "$1" = --build ]; then
  if [ -e '{0}/nothing-to-build' ]; then
    cat '{0}/nothing-to-build'
  else
    i=1; while [ $i -le 20 ]; do echo "[$i/20] Building object $i.o"; i=$((i + 1)); done
  fi
  [ -e '{0}/build-fails' ] && status=1
fi
echo end >>'{0}/cmake.log'
exit $status
)";

// The project root, and the programs the script finds on PATH before the real ones: a cmake
// whose runs wait until the test lets them end, whose build counts 20 steps (or prints what
// nothing-to-build holds) and fails while build-fails exists, and an xdg-open that stays, as a
// browser does, until the test ends. Their waits end a hang after ten minutes.
class ProjectRoot {
  public:
    explicit ProjectRoot(ClientProgram client = ClientProgram::Linked,
                         Reached reached = Reached::Directly)
        : root_(fs::canonical(folder_.path())),
          entry_(reached == Reached::Directly ? root_ : links_.path() / "checkout"),
          builds_held_(root_ / "builds-held"),
          opener_held_(root_ / "opener-held") {
        if (reached == Reached::ThroughASymlink) {
            fs::create_directory_symlink(root_, entry_);
        }
        fs::create_directories(root_ / "scripts");
        for (const char* script : {"run", "run-relay-watcher"}) {
            fs::copy_file(fs::path(PROJECT_SOURCE_DIR) / "scripts" / script,
                          root_ / "scripts" / script);
        }
        write_program(root_ / "scripts" / "setup", "#!/bin/sh\n");
        const fs::path bin = root_ / "build" / "release" / "bin";
        fs::create_directories(bin);
        fs::create_symlink(e2e::binary("dovrel"), bin / "dovrel");
        if (client == ClientProgram::Copied) {
            fs::copy_file(e2e::binary("tavrune"), bin / "tavrune");
        } else {
            fs::create_symlink(e2e::binary("tavrune"), bin / "tavrune");
        }
        const std::string at = root_.string();
        write_program(root_ / "stubs" / "cmake", fmt::format(CMAKE_STUB, at));
        write_program(root_ / "stubs" / "xdg-open",
                      "#!/bin/sh\necho $$ >'" + at + "/opener.tmp' && mv '" + at +
                          "/opener.tmp' '" + at + "/opener'\nexec flock -w 600 '" + at +
                          "/opener-held' true\n");
    }
    ~ProjectRoot() {
        // The opener ends once it may; what a failed run left behind must not hold the port
        // for the next one.
        opener_held_.release();
        adopts_.end_adopted();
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
    // Started through `launcher`, such as `ip netns exec NAME` for another host's network.
    e2e::ClientOptions client_through(const std::string& name,
                                      std::vector<std::string> launcher) const {
        return launched(name, std::move(launcher));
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
    // The lock files a client of the local relay holds: its folder's and its share of the relay,
    // this root's unless it shares the relay of `relay_root`.
    std::vector<fs::path> client_locks(const std::string& folder,
                                       const ProjectRoot* relay_root = nullptr) const {
        std::vector<fs::path> locks = {
            root_ / folder / ".in-use",
            (relay_root ? relay_root->root_ : root_) / "run" / "relay" / ".clients"};
        std::sort(locks.begin(), locks.end());
        return locks;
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
    // What build/release/bin/dovrel is instead of a link to this build's: a shell script given
    // with {dovrel} for this build's program and {root} for the project root.
    void use_relay_program(const std::string& script) const {
        const fs::path program = root_ / "build" / "release" / "bin" / "dovrel";
        fs::remove(program);
        write_program(program,
                      fmt::format(fmt::runtime(script), fmt::arg("dovrel", e2e::binary("dovrel")),
                                  fmt::arg("root", root_.string())));
    }
    void fail_builds() const { std::ofstream(root_ / "build-fails") << ""; }
    void find_nothing_to_build() const {
        std::ofstream(root_ / "nothing-to-build") << NOTHING_TO_DO;
    }

    // The clients' relay, which runs from run/relay/, and the relay for others from run/server/.
    std::vector<pid_t> relays() const { return relays_in(root_ / "run" / "relay"); }
    std::vector<pid_t> relays_for_others() const { return relays_in(root_ / "run" / "server"); }
    std::optional<pid_t> recorded_relay() const {
        const std::string text = read_text(root_ / "run" / "relay" / "dovrel.pid");
        return text.empty() ? std::nullopt : std::optional<pid_t>(std::stoi(text));
    }
    // Whether a watcher holds run/relay/.watcher, as it does while it watches the relay.
    bool relay_watched() const {
        const int fd = ::open(watcher_lock().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }
    // Kills the relay's watchers that this process adopted once their scripts had ended, as a
    // kill -9 or the OOM killer may: each leaves its relay to this process.
    void kill_adopted_watchers() const {
        for (const pid_t child : own_children()) {
            if (has_open(child, watcher_lock())) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
        }
    }
    std::optional<pid_t> opener_pid() const {
        const std::string text = read_text(root_ / "opener");
        return text.empty() ? std::nullopt : std::optional<pid_t>(std::stoi(text));
    }

    // `scripts/run ARGUMENTS` with its output to `output` (a file or a terminal's path), started
    // through `launcher` when one is given.
    ui::testing::Process start(const std::vector<std::string>& arguments, const std::string& output,
                               std::vector<std::string> launcher = {}) const {
        std::vector<std::string> argv = std::move(launcher);
        argv.insert(argv.end(), {"/bin/sh", "-c", "o=$1; shift; exec \"$0\" \"$@\" >\"$o\" 2>&1",
                                 script(), output});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return ui::testing::Process(argv, {{"PATH", stubs_first()}});
    }
    fs::path output_path(const std::string& name) const { return root_ / (name + ".out"); }

  private:
    fs::path watcher_lock() const { return root_ / "run" / "relay" / ".watcher"; }
    std::string script() const { return (entry_ / "scripts" / "run").string(); }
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

    AdoptsOrphans adopts_;
    e2e::TempFolder folder_;
    e2e::TempFolder links_;
    fs::path root_;
    // Where the scripts are started from: the root or a symlink to it.
    fs::path entry_;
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

// A process manager, an editor's stop button, the OOM killer or a kill may end the script alone:
// its client keeps its folder and its share of the relay as long as it runs, and the relay
// stops once it has quit, also when nothing of the script ran after the signal.
TEST(RunScript, AClientWhoseScriptWasEndedKeepsItsFolderAndTheRelay) {
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(::sigabbrev_np(signal));
        ProjectRoot root;
        root.let_builds_end();
        ui::testing::XServer one_display, two_display;
        TavruneClient one(one_display, root.client("one"));
        ASSERT_TRUE(one.connect("one"));
        ASSERT_TRUE(shows_users(one, 1)) << one.last_dump().dump(1);
        const auto relay = root.recorded_relay();
        ASSERT_TRUE(relay);

        ASSERT_TRUE(one.signal_launcher(signal));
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
        EXPECT_TRUE(eventually([&] {
            return !alive(*relay) && !ui::testing::udp_port_bound(SCRIPT_PORT);
        })) << root.output("one");
    }
}

// Ctrl+C in the terminal or its hangup reaches the client and its script alike, as a process
// manager's stop may: the client quits cleanly and the relay stops once it has.
TEST(RunScript, ASignalToTheScriptAndItsClientStopsTheRelayAfterTheClient) {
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

        ASSERT_TRUE(client.signal_launcher_group(signal));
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

// The relay for others would fail to bind the port that the clients' relay holds. Also in a
// checkout reached through a symlink.
TEST(RunScript, TheRelayForOthersDoesNotStartBesideTheClientsRelay) {
    for (const Reached reached : BOTH_WAYS) {
        SCOPED_TRACE(named(reached));
        ProjectRoot root(ClientProgram::Linked, reached);
        root.let_builds_end();
        ui::testing::XServer display;
        TavruneClient client(display, root.client("client"));
        const auto relay = root.recorded_relay();
        ASSERT_TRUE(relay);

        EXPECT_EQ(root.run_server("server"), 1);
        const std::string refused =
            "\nscripts/run: the dovrel started here for the clients of scripts/run holds port "
            "5000: quit those clients first (it stops with the last of them)\n";
        EXPECT_TRUE(root.output("server").ends_with(refused)) << root.output("server");
        EXPECT_FALSE(fs::exists(root.path() / "run" / "server" / "server.log"))
            << "no second dovrel started in run/server/";
        EXPECT_EQ(root.relays(), std::vector<pid_t>{*relay});
        ASSERT_TRUE(client.connect("one"));
        EXPECT_TRUE(shows_users(client, 1)) << client.last_dump().dump(1);
        ASSERT_TRUE(quit(client));
    }
}

// On a friend's machine the client's settings name the friend's server: no relay starts here.
// Settings that cannot be read name the default, as for the client itself.
TEST(RunScript, TheClientsSettingsDecideWhetherALocalRelayStarts) {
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

// The relay's watcher killed with its script (a kill -9 of both, the OOM killer): once the
// client has quit, nobody shares the relay and nothing guards it. The next scripts/run stops it
// and starts one of its own; `scripts/run server` stops it and goes on. Also in a checkout
// reached through a symlink, where the script knows the relay by its real working folder.
TEST(RunScript, ARelayThatNoClientSharesBlocksNeitherTheNextClientNorTheRelayForOthers) {
    const std::string stopped =
        "scripts/run: stopped the dovrel started here for the clients of scripts/run: none of "
        "them runs any more\n";
    for (const auto& [reached, next_is_server] :
         {std::pair(Reached::Directly, false), std::pair(Reached::Directly, true),
          std::pair(Reached::ThroughASymlink, false), std::pair(Reached::ThroughASymlink, true)}) {
        SCOPED_TRACE(named(reached));
        SCOPED_TRACE(next_is_server ? "scripts/run server" : "scripts/run");
        ProjectRoot root(ClientProgram::Linked, reached);
        root.let_builds_end();
        ui::testing::XServer one_display, two_display;
        std::optional<pid_t> relay;
        {
            TavruneClient one(one_display, root.client("one"));
            ASSERT_TRUE(one.connect("one"));
            ASSERT_TRUE(shows_users(one, 1)) << one.last_dump().dump(1);
            relay = root.recorded_relay();
            ASSERT_TRUE(relay);
            ASSERT_TRUE(one.signal_launcher(SIGKILL));
            ASSERT_TRUE(eventually([&] { return !alive(one.launcher_pid()); }));
            // The script's end made its watcher a child of this process.
            root.kill_adopted_watchers();
            ASSERT_FALSE(root.relay_watched());
            ASSERT_TRUE(quit(one));
        }
        ASSERT_TRUE(alive(*relay)) << "nothing stopped it yet";

        if (next_is_server) {
            auto server = root.start({"server"}, root.output_path("server").string());
            EXPECT_TRUE(eventually([&] { return root.relays_for_others().size() == 1; }))
                << root.output("server");
            EXPECT_FALSE(alive(*relay));
            EXPECT_NE(root.output("server").find(stopped), std::string::npos)
                << root.output("server");
            EXPECT_EQ(root.output("server").find("quit those clients first"), std::string::npos)
                << root.output("server");
            EXPECT_TRUE(server.running());
            continue;
        }
        TavruneClient two(two_display, root.client("two"));
        EXPECT_NE(root.output("two").find(stopped), std::string::npos) << root.output("two");
        EXPECT_FALSE(alive(*relay));
        const auto started = root.recorded_relay();
        ASSERT_TRUE(started);
        EXPECT_NE(*started, *relay);
        ASSERT_TRUE(two.connect("two"));
        EXPECT_TRUE(shows_users(two, 1)) << two.last_dump().dump(1);
        ASSERT_TRUE(quit(two));
        EXPECT_TRUE(eventually(
            [&] { return !alive(*started) && !ui::testing::udp_port_bound(SCRIPT_PORT); }));
    }
}

// The relay's watcher killed while its clients run (a kill -9 of the first script and of its
// watcher): the next script that shares the relay gives it a watcher again, so that the relay
// still stops once the last client has quit.
TEST(RunScript, AKilledWatcherIsReplacedByTheNextScriptThatSharesTheRelay) {
    ProjectRoot root;
    root.let_builds_end();
    ui::testing::XServer one_display, two_display;
    TavruneClient one(one_display, root.client("one"));
    ASSERT_TRUE(one.connect("one"));
    ASSERT_TRUE(shows_users(one, 1)) << one.last_dump().dump(1);
    const auto relay = root.recorded_relay();
    ASSERT_TRUE(relay);
    ASSERT_TRUE(one.signal_launcher(SIGKILL));
    ASSERT_TRUE(eventually([&] { return !alive(one.launcher_pid()); }));
    root.kill_adopted_watchers();
    ASSERT_FALSE(root.relay_watched());

    TavruneClient two(two_display, root.client("two"));
    EXPECT_TRUE(root.relay_watched()) << root.output("two");
    EXPECT_NE(root.output("two").find("scripts/run: the dovrel for the clients of scripts/run had "
                                      "lost its watcher: a new one stops it"),
              std::string::npos)
        << root.output("two");
    EXPECT_EQ(root.relays(), std::vector<pid_t>{*relay});
    ASSERT_TRUE(two.connect("two"));
    EXPECT_TRUE(shows_users(two, 2)) << two.last_dump().dump(1);

    ASSERT_TRUE(quit(one));
    EXPECT_TRUE(alive(*relay)) << "the second client still runs";
    ASSERT_TRUE(quit(two));
    EXPECT_TRUE(eventually([&] {
        return !alive(*relay) && !ui::testing::udp_port_bound(SCRIPT_PORT);
    })) << read_text(root.path() / "run" / "relay" / "dovrel.out");
}

// A relay that cannot start (here its log file is a folder) is reported with the end of what
// it wrote, and no client starts with nothing to connect to.
TEST(RunScript, ARelayThatCannotStartIsReportedAndNoClientStarts) {
    ProjectRoot root;
    root.let_builds_end();
    fs::create_directories(root.path() / "run" / "relay" / "server.log");
    auto run = root.start({}, root.output_path("run").string());
    EXPECT_EQ(run.wait_exit(60), 1);

    const std::string shown = root.output("run");
    const auto reported = shown.find(
        "scripts/run: the dovrel for the clients of scripts/run did not start; the end "
        "of its output (run/relay/dovrel.out):\n");
    ASSERT_NE(reported, std::string::npos) << shown;
    EXPECT_NE(shown.find("cannot open server.log: Is a directory\n", reported), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("started dovrel"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("starting the client"), std::string::npos) << shown;
    EXPECT_EQ(own_children("tavrune"), std::vector<pid_t>{});
    EXPECT_FALSE(ui::testing::udp_port_bound(SCRIPT_PORT));
}

// Whether a socket is bound to 127.0.0.1:`port`, read from the kernel's table: a bind to find
// out, as udp_port_bound does, would make a relay's bind fail that starts meanwhile.
bool udp_port_listed(int port) {
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream lines(read_text("/proc/net/udp"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string slot, address;
        if (fields >> slot >> address && address == local) {
            return true;
        }
    }
    return false;
}

// scripts/run started at the same moment in two checkouts, round after round: one relay binds
// and serves both, the other checkout's script says it shares that one, not that it started
// its own, and its client takes a share of it. So the relay stays up once the first
// checkout's clients have quit while the second's runs, and stops once none runs.
TEST(RunScript, TwoCheckoutsStartedAtOnceShareOneRelayUntilTheLastClientQuits) {
    constexpr const char* STARTED = "scripts/run: started dovrel";
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::array<ProjectRoot, 2> roots;
        ui::testing::XServer one_display, two_display;
        std::array<std::optional<TavruneClient>, 2> clients;
        std::array<std::string, 2> failed;
        {
            const auto start = [&](std::size_t i, ui::testing::XServer& display) {
                return std::jthread([&, i] {
                    try {
                        clients[i].emplace(display, roots[i].client("client"));
                    } catch (const std::exception& error) {
                        failed[i] = error.what();
                    }
                });
            };
            const auto starting_one = start(0, one_display);
            const auto starting_two = start(1, two_display);
            // Both past setup, then both on to the relay at once.
            eventually(
                [&] { return !roots[0].cmake_runs().empty() && !roots[1].cmake_runs().empty(); });
            roots[0].let_builds_end();
            roots[1].let_builds_end();
        }
        const std::string outputs = roots[0].output("client") + "\n" + roots[1].output("client");
        ASSERT_TRUE(clients[0] && clients[1]) << failed[0] << "\n" << failed[1] << "\n" << outputs;

        // The checkout whose relay serves, and the other.
        ASSERT_EQ(roots[0].relays().size() + roots[1].relays().size(), 1U) << outputs;
        const std::size_t first = roots[0].relays().empty() ? 1 : 0;
        const std::size_t second = 1 - first;
        const auto relay = roots[first].recorded_relay();
        ASSERT_TRUE(relay);
        EXPECT_EQ(roots[first].relays(), std::vector<pid_t>{*relay});
        EXPECT_NE(roots[first].output("client").find(STARTED), std::string::npos) << outputs;
        EXPECT_EQ(roots[second].output("client").find(STARTED), std::string::npos) << outputs;
        EXPECT_NE(roots[second].output("client").find(
                      "scripts/run: the client shares the dovrel on 127.0.0.1:5000 that "
                      "scripts/run started in " +
                      (roots[first].path() / "run" / "relay").string() + "/\n"),
                  std::string::npos)
            << outputs;
        EXPECT_EQ(outputs.find("did not start"), std::string::npos) << outputs;
        EXPECT_EQ(locks_held(clients[second]->pid()),
                  roots[second].client_locks("run/client", &roots[first]));

        ASSERT_TRUE(clients[0]->connect("one"));
        ASSERT_TRUE(clients[1]->connect("two"));
        EXPECT_TRUE(shows_users(*clients[0], 2)) << clients[0]->last_dump().dump(1);
        EXPECT_TRUE(shows_users(*clients[1], 2)) << clients[1]->last_dump().dump(1);

        ASSERT_TRUE(quit(*clients[first]));
        // Once the relay has seen the first client go, as the second client shows.
        EXPECT_TRUE(shows_users(*clients[second], 1)) << clients[second]->last_dump().dump(1);
        EXPECT_TRUE(alive(*relay))
            << "the other checkout's client still runs\n"
            << read_text(roots[first].path() / "run" / "relay" / "dovrel.out");
        ASSERT_TRUE(quit(*clients[second]));
        EXPECT_TRUE(eventually([&] { return !alive(*relay) && !udp_port_listed(SCRIPT_PORT); }));
    }
}

// A dovrel of the user's own on the port, from a folder of theirs, either before the script
// looks or taken the moment the clients' relay starts (here by the relay program itself, just
// before it runs): the script starts no relay of its own and does not say it did, and its
// client uses the user's. Nor does it take a share of a relay that no scripts/run started.
TEST(RunScript, APortTakenAsTheRelayStartsIsUsedAsOneTakenBefore) {
    // The relay program that first starts the user's dovrel and waits until it holds the port,
    // or fails as a relay that did not start once that dovrel has ended without.
    constexpr char TAKES_THE_PORT_FIRST[] = R"(#!/bin/sh
(cd '{root}/own' && exec '{dovrel}' --config server.yaml >dovrel.out 2>&1) &
users=$!
until grep -q ' 0100007F:1388 ' /proc/net/udp; do
  kill -0 $users 2>/dev/null || exit 1
  sleep 0.02
done
exec '{dovrel}' "$@"
)";
    const std::string open_on_loopback =
        "server:\n  host: 127.0.0.1\n  port: 5000\nauthentication:\n  secure: false\n"
        "  issuer:\n    bind: 127.0.0.1:5001\n";
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "taken before" : "taken as the relay starts");
        ProjectRoot root;
        const fs::path own = root.path() / "own";
        fs::create_directories(own);
        std::ofstream(own / "server.yaml") << open_on_loopback;
        std::optional<ui::testing::Process> users;
        if (before) {
            users.emplace(std::vector<std::string>{"/bin/sh", "-c",
                                                   "exec \"$0\" --config server.yaml "
                                                   ">dovrel.out 2>&1",
                                                   e2e::binary("dovrel")},
                          std::map<std::string, std::string>{}, own);
            ASSERT_TRUE(eventually([] { return udp_port_listed(SCRIPT_PORT); }));
        } else {
            root.use_relay_program(TAKES_THE_PORT_FIRST);
        }
        root.let_builds_end();
        {
            ui::testing::XServer display;
            TavruneClient client(display, root.client("client"));
            const std::string shown = root.output("client");
            EXPECT_EQ(shown.find("started dovrel"), std::string::npos) << shown;
            EXPECT_EQ(shown.find("did not start"), std::string::npos) << shown;
            EXPECT_EQ(shown.find("shares the dovrel"), std::string::npos) << shown;
            EXPECT_TRUE(root.relays().empty());
            const std::vector<pid_t> theirs = relays_in(own);
            ASSERT_EQ(theirs.size(), 1U);
            EXPECT_EQ(locks_held(client.pid()),
                      std::vector<fs::path>{root.path() / "run" / "client" / ".in-use"});
            ASSERT_TRUE(client.connect("one"));
            EXPECT_TRUE(shows_users(client, 1)) << client.last_dump().dump(1);
            ASSERT_TRUE(quit(client));
            if (!before) {
                // Its parent, the relay that could not bind, has ended: it is this process's.
                ASSERT_TRUE(eventually([&] {
                    const auto adopted = own_children("dovrel");
                    return std::find(adopted.begin(), adopted.end(), theirs.front()) !=
                           adopted.end();
                }));
                ::kill(theirs.front(), SIGTERM);
                ::waitpid(theirs.front(), nullptr, 0);
            }
        }
        users.reset();
    }
}

// A relay slow to bind is waited for, and the wait is said; one that never binds ends the wait
// in the time said, with the report of a relay that did not start, and no client starts.
TEST(RunScript, TheWaitForTheRelayIsSaidAndEndsInItsTime) {
    constexpr const char* WAITING =
        "scripts/run: waiting for dovrel to bind 127.0.0.1:5000 (at most 10 s)\n";
    constexpr const char* NOT_STARTED =
        "scripts/run: the dovrel for the clients of scripts/run did not start; the end of its "
        "output (run/relay/dovrel.out):\n";
    {
        SCOPED_TRACE("slow to bind");
        ProjectRoot root;
        // The relay binds once the test has seen the wait said, not after a time of its own.
        // The wait is said after 1 s of the 10 s that scripts/run gives the relay, and the go
        // follows it at once: the relay binds well within the bound, which is not raced here.
        HeldLock relay_held(root.path() / "relay-held");
        root.use_relay_program(
            "#!/bin/sh\nflock '{root}/relay-held' true\nexec '{dovrel}' \"$@\"\n");
        root.let_builds_end();
        const std::jthread go([&](const std::stop_token& stop) {
            eventually([&] {
                return stop.stop_requested() ||
                       root.output("client").find(WAITING) != std::string::npos;
            });
            relay_held.release();
        });
        ui::testing::XServer display;
        TavruneClient client(display, root.client("client"));
        const std::string shown = root.output("client");
        const auto waiting = shown.find(WAITING);
        ASSERT_NE(waiting, std::string::npos) << shown;
        EXPECT_NE(shown.find("scripts/run: started dovrel", waiting), std::string::npos) << shown;
        ASSERT_TRUE(client.connect("one"));
        EXPECT_TRUE(shows_users(client, 1)) << client.last_dump().dump(1);
        ASSERT_TRUE(quit(client));
    }
    {
        SCOPED_TRACE("never binds");
        ProjectRoot root;
        // Ends only when signalled: by its watcher, once the script has ended and no client
        // shares it.
        root.use_relay_program("#!/bin/sh\nexec sleep infinity\n");
        root.let_builds_end();
        auto run = root.start({}, root.output_path("run").string());
        EXPECT_EQ(run.wait_exit(120), 1);
        const std::string shown = root.output("run");
        const auto waiting = shown.find(WAITING);
        ASSERT_NE(waiting, std::string::npos) << shown;
        EXPECT_NE(shown.find(NOT_STARTED, waiting), std::string::npos) << shown;
        EXPECT_EQ(shown.find("started dovrel"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("starting the client"), std::string::npos) << shown;
        EXPECT_EQ(own_children("tavrune"), std::vector<pid_t>{});
    }
}

// Whether the process has a handler for `signal` (SigCgt in /proc/<pid>/status).
bool catches_signal(pid_t pid, int signal) {
    std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:")) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1U;
        }
    }
    return false;
}

// The new version that an update started in place of a client, which this process adopted once
// the old one had ended: it writes its dump where the old one did (it has the same
// environment), and is driven on the old one's display.
class RestartedClient {
  public:
    RestartedClient(TavruneClient& old, pid_t pid) : old_(old), pid_(pid) {}
    pid_t pid() const { return pid_; }

    std::optional<nlohmann::json> wait_until(
        const std::function<bool(const nlohmann::json&)>& ready,
        std::chrono::milliseconds timeout = 30s) {
        // Before its handler is installed, SIGUSR1 would end the program.
        if (!eventually([&] { return catches_signal(pid_, SIGUSR1); }, timeout)) {
            return std::nullopt;
        }
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline && alive(pid_)) {
            std::error_code ignored;
            fs::remove(old_.dump_path(), ignored);
            ::kill(pid_, SIGUSR1);
            if (eventually([&] { return fs::exists(old_.dump_path()); }, 10s)) {
                last_ = nlohmann::json::parse(read_text(old_.dump_path()), nullptr, false);
                if (!last_.is_discarded() && ready(last_)) {
                    return last_;
                }
            }
        }
        return std::nullopt;
    }
    const nlohmann::json& last_dump() const { return last_; }

    bool connect(const std::string& nickname) {
        const auto form = wait_until([](const nlohmann::json& dump) {
            return TavruneClient::find_widget(dump, "Connect") &&
                   !TavruneClient::find_by_type(dump, "Fl_Input").empty();
        });
        if (!form) {
            return false;
        }
        // Drawn once the field shows its own colour over the black of the empty screen.
        const auto field =
            TavruneClient::centre_of(TavruneClient::find_by_type(*form, "Fl_Input").front());
        if (!eventually([&] { return old_.pixel(field.x, field.y) != 0; })) {
            return false;
        }
        old_.click(
            TavruneClient::centre_of(TavruneClient::find_by_type(*form, "Fl_Input").front()));
        old_.key_combo("ctrl+a");
        old_.key_combo("BackSpace");
        old_.type_text(nickname);
        old_.click(TavruneClient::centre_of(*TavruneClient::find_widget(*form, "Connect")));
        return true;
    }
    bool shows_users(int users) {
        const std::string header = "Users: " + std::to_string(users);
        return wait_until([&](const nlohmann::json& dump) {
                   return TavruneClient::find_widget(dump, header).has_value();
               })
            .has_value();
    }
    bool quit() {
        return old_.request_close("tavrune") && eventually([&] { return !alive(pid_); }, 30s);
    }

  private:
    TavruneClient& old_;
    pid_t pid_;
    nlohmann::json last_ = nlohmann::json::object();
};

// An update installed and restarted under scripts/run: the new version is the same client, so
// it keeps the client's folder and its share of the relay, which runs on under it and stops
// once it has quit. The new version the archive carries is a small launcher of a copy of this
// build's client (the whole sanitizer build in an archive would be hundreds of megabytes); the
// update replaces the project root's copy, never this build's program.
TEST(RunScript, AClientRestartedByAnUpdateKeepsItsFolderAndTheRelay) {
    ProjectRoot root(ClientProgram::Copied);
    root.let_builds_end();
    const fs::path installed = root.path() / "build" / "release" / "bin" / "tavrune";
    const fs::path kept = root.path() / "kept" / "tavrune";
    fs::create_directories(kept.parent_path());
    fs::create_hard_link(installed, kept);
    const fs::path served = root.path() / "served";
    fs::create_directories(served);
    const std::string newer = desktop::testing::next_patch_version();
    const std::string archive = desktop::testing::archive_of(newer);
    const std::string launcher = "#!/bin/sh\nexec '" + kept.string() + "' \"$@\"\n";
    desktop::testing::make_zip(served / archive, {{"tavrune", launcher, "stored"}});
    const auto key = desktop::testing::SigningKey::make(root.path(), "release");
    key.sign(served / archive);
    desktop::testing::write_file(served / "version", newer + "\n");
    desktop::testing::UpdateServer updates({"--serve", served.string()});

    ui::testing::XServer one_display, two_display;
    TavruneClient one(one_display, root.client("one").with_update_server(
                                       updates.base_url(), updates.ca_file(), key.public_hex));
    const auto relay = root.recorded_relay();
    ASSERT_TRUE(relay);
    ASSERT_TRUE(one.wait_until([](const nlohmann::json& dump) {
        return TavruneClient::find_window(dump, "Update available").has_value();
    })) << one.log_text();
    ASSERT_TRUE(one.click_label("Update now"));
    ASSERT_TRUE(one.wait_until(
        [](const nlohmann::json& dump) {
            return TavruneClient::find_window(dump, "Update ready").has_value();
        },
        60s))
        << one.log_text();
    // The new version then finds itself up to date.
    desktop::testing::write_file(served / "version", desktop::testing::current_version() + "\n");
    const pid_t old_pid = one.pid();
    ASSERT_TRUE(one.click_label("Install && Restart"));
    EXPECT_EQ(one.wait_exit(30s), 0) << root.output("one");
    EXPECT_EQ(desktop::testing::read_file(installed), launcher);

    std::vector<pid_t> restarted;
    ASSERT_TRUE(eventually([&] {
        restarted = own_children("tavrune");
        return !restarted.empty();
    })) << one.log_text();
    ASSERT_EQ(restarted.size(), 1U);
    ASSERT_NE(restarted.front(), old_pid);
    RestartedClient again(one, restarted.front());
    ASSERT_TRUE(again.connect("again")) << again.last_dump().dump(1);
    EXPECT_TRUE(again.shows_users(1)) << again.last_dump().dump(1) << root.output("one");
    EXPECT_TRUE(alive(*relay));
    EXPECT_EQ(root.relays(), std::vector<pid_t>{*relay});
    EXPECT_EQ(locks_held(again.pid()), root.client_locks("run/client"));

    {
        TavruneClient two(two_display, root.client("two"));
        EXPECT_NE(root.output("two").find(from_folder("run/client-2")), std::string::npos)
            << root.output("two");
        ASSERT_TRUE(two.connect("two"));
        EXPECT_TRUE(shows_users(two, 2)) << two.last_dump().dump(1);
        ASSERT_TRUE(quit(two));
    }
    EXPECT_TRUE(alive(*relay)) << "the restarted client still runs";

    ASSERT_TRUE(again.quit());
    EXPECT_TRUE(
        eventually([&] { return !alive(*relay) && !ui::testing::udp_port_bound(SCRIPT_PORT); }));
}

// Whether anything listens on the TCP port, on any address.
bool tcp_listening(int port) {
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_text(table));
        for (std::string line; std::getline(lines, line);) {
            // "sl local_address rem_address st ...", 0A being LISTEN.
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            if (fields >> slot >> local >> remote >> state && local.ends_with(local_port) &&
                state == "0A") {
                return true;
            }
        }
    }
    return false;
}

// The host's relay for others set to secure mode as the README says, then the quick start:
// the clients' relay runs open on loopback whatever run/server/server.yaml holds, so the
// client, whose settings name no token URL, joins, and no token issuer listens.
TEST(RunScript, TheClientsRelayIgnoresTheHostsSecureModeSettings) {
    constexpr int ISSUER_PORT = 5001;
    ProjectRoot root;
    const fs::path hosts = root.path() / "run" / "server" / "server.yaml";
    const std::string secure =
        "server:\n  host: 0.0.0.0\n  port: 5000\n  public_address: 192.0.2.10:5000\n"
        "authentication:\n  secure: true\n  issuer:\n    bind: 0.0.0.0:5001\n"
        "    password: choose-one\n";
    fs::create_directories(hosts.parent_path());
    std::ofstream(hosts) << secure;
    root.let_builds_end();

    ui::testing::XServer display;
    TavruneClient client(display, root.client("client"));
    ASSERT_TRUE(client.connect("one"));
    EXPECT_TRUE(shows_users(client, 1))
        << client.last_dump().dump(1) << read_text(root.path() / "run" / "relay" / "dovrel.out");
    EXPECT_FALSE(tcp_listening(ISSUER_PORT));
    EXPECT_EQ(read_text(hosts), secure);
    ASSERT_TRUE(quit(client));
}

// `scripts/run ARGUMENTS` to its end on a terminal; what the terminal showed.
std::string shown_on_a_terminal(const ProjectRoot& root,
                                const std::vector<std::string>& arguments) {
    std::string shown;
    int controller = -1;
    int terminal_side = -1;
    if (::openpty(&controller, &terminal_side, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "no terminal";
        return shown;
    }
    ::fcntl(controller, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal_side, F_SETFD, FD_CLOEXEC);
    ::fcntl(controller, F_SETFL, O_NONBLOCK);
    {
        auto run = root.start(arguments, ::ttyname(terminal_side));
        std::array<char, 4096> buffer{};
        // The terminal holds only so much: read while the script writes.
        const auto drain = [&] {
            for (ssize_t n; (n = ::read(controller, buffer.data(), buffer.size())) > 0;) {
                shown.append(buffer.data(), static_cast<std::size_t>(n));
            }
        };
        EXPECT_TRUE(eventually([&] {
            drain();
            return !run.running();
        }));
        drain();
    }
    ::close(terminal_side);
    ::close(controller);
    return shown;
}

// The build's progress as it goes, from the build tool's [N/M] count: on a terminal one line
// that it rewrites, else a line for each tenth of the steps; the whole output stays in
// build/release/build.log. The build fails here, so nothing starts after it.
TEST(RunScript, TheBuildShowsItsProgress) {
    std::string steps;
    std::string rewritten;
    for (int step = 1; step <= 20; ++step) {
        const std::string line = fmt::format("[{}/20] Building object {}.o", step, step);
        steps += line + "\n";
        rewritten += "\r\033[K" + line;
    }
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "into a file");
        ProjectRoot root;
        root.let_builds_end();
        root.fail_builds();
        std::string shown;
        if (terminal) {
            shown = shown_on_a_terminal(root, {});
            EXPECT_NE(shown.find(rewritten + "\r\033[K"), std::string::npos) << shown;
        } else {
            auto run = root.start({}, root.output_path("run").string());
            EXPECT_EQ(run.wait_exit(60), 1);
            shown = root.output("run");
            std::string tenths;
            for (const int step : {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20}) {
                tenths += "scripts/run: built [" + std::to_string(step) + "/20]\n";
            }
            EXPECT_NE(shown.find(tenths), std::string::npos) << shown;
        }
        EXPECT_NE(shown.find("scripts/run: the build failed"), std::string::npos) << shown;
        EXPECT_EQ(read_text(root.path() / "build" / "release" / "build.log"), steps);
    }
}

// A build with nothing to do shows no count: the build tool's re-check of the globbed source
// folders builds nothing. The client's folder is in use here, so nothing starts after it.
TEST(RunScript, ABuildWithNothingToDoShowsNoProgress) {
    const std::vector<std::string> arguments = {"client", "busy"};
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "into a file");
        ProjectRoot root;
        root.let_builds_end();
        root.find_nothing_to_build();
        const fs::path folder = root.path() / "run" / "client-busy";
        fs::create_directories(folder);
        const HeldLock in_use(folder / ".in-use");
        std::string shown;
        if (terminal) {
            shown = shown_on_a_terminal(root, arguments);
        } else {
            auto run = root.start(arguments, root.output_path("run").string());
            EXPECT_EQ(run.wait_exit(60), 1);
            shown = root.output("run");
        }
        EXPECT_EQ(shown.find("[0/2]"), std::string::npos) << shown;
        EXPECT_NE(shown.find("scripts/run: run/client-busy are in use by other clients"),
                  std::string::npos)
            << shown;
        EXPECT_EQ(read_text(root.path() / "build" / "release" / "build.log"), NOTHING_TO_DO);
    }
}

// What the script says of the program `holder` that holds port 5000 where the client reaches
// it, which is no relay of its own.
std::string held_by(const std::string& holder) {
    return "scripts/run: port 5000 is held by " + holder +
           ", which the client will use; no local dovrel is started\n";
}

// What the script says of a relay bound at `bound`, which the client's 127.0.0.1:5000 does not
// reach, and the address `reaching` that does.
std::string out_of_reach(const std::string& bound, const std::string& reaching) {
    return "scripts/run: port 5000 is taken at " + bound +
           ", which the client's server 127.0.0.1:5000 does not reach, so no local dovrel is "
           "started beside it: to join the relay there, set Settings → General → Server address "
           "to " +
           reaching + "\n";
}

std::string dovrel_of(pid_t pid, const std::string& user = {}) {
    return "dovrel (pid " + std::to_string(pid) + ")" +
           (user.empty() ? "" : " of the user " + user);
}

// The relay in `folder`, which no scripts/run of this user started, holds 127.0.0.1:5000: the
// client uses it as another program's, which is named as `holder`. It is not said to be shared,
// it gets no share and no watcher, nothing is written into its folder, and it runs on once the
// client has quit.
void expect_left_alone(const ProjectRoot& root, const fs::path& folder, ui::testing::Process& relay,
                       const std::string& holder) {
    ui::testing::XServer display;
    TavruneClient client(display, root.client("client"));
    const std::string shown = root.output("client");
    for (const char* said : {"shares the dovrel", "started dovrel", "lost its watcher"}) {
        EXPECT_EQ(shown.find(said), std::string::npos) << shown;
    }
    EXPECT_NE(shown.find(held_by(holder)), std::string::npos) << shown;
    EXPECT_EQ(locks_held(client.pid()),
              std::vector<fs::path>{root.path() / "run" / "client" / ".in-use"});
    ASSERT_TRUE(client.connect("one"));
    EXPECT_TRUE(shows_users(client, 1)) << client.last_dump().dump(1);
    ASSERT_TRUE(quit(client));
    for (const char* file : {".clients", ".watcher", "dovrel.out"}) {
        EXPECT_FALSE(fs::exists(folder / file)) << file;
    }
    EXPECT_TRUE(relay.running());
}

constexpr char OPEN_ON_LOOPBACK[] =
    "server:\n  host: 127.0.0.1\n  port: 5000\nauthentication:\n  secure: false\n"
    "  issuer:\n    bind: 127.0.0.1:5001\n";

// A dovrel that the user started by hand from a folder that ends in run/relay, as a checkout's
// does: no scripts/run marked it as its own.
TEST(RunScript, ADovrelStartedByHandInARunRelayFolderIsNeitherSharedNorStopped) {
    ProjectRoot root;
    const fs::path folder = root.path() / "elsewhere" / "run" / "relay";
    fs::create_directories(folder);
    std::ofstream(folder / "server.yaml") << OPEN_ON_LOOPBACK;
    ui::testing::Process relay({e2e::binary("dovrel"), "--config", "server.yaml"}, {}, folder);
    // A relay that did not start ends the test now, not at the wait's end.
    ASSERT_TRUE(relay.running());
    ASSERT_TRUE(eventually([] { return udp_port_listed(SCRIPT_PORT); }));
    root.let_builds_end();
    expect_left_alone(root, folder, relay, dovrel_of(relay.pid()));
}

// Root of the machine, not only of the user namespace that a user who is not root runs these
// tests in, where no other user's id is mapped.
bool machine_root() {
    std::ifstream map("/proc/self/uid_map");
    uid_t inside = 1;
    uid_t outside = 1;
    return ::getuid() == 0 && map >> inside >> outside && inside == 0 && outside == 0;
}

// Another user's relay, marked by that user's scripts/run as its own: run as root, the script
// takes no share of it, gives it no watcher and writes nothing into that user's folder.
TEST(RunScript, AnotherUsersRelayIsNeitherSharedNorWrittenInto) {
    if (!machine_root()) {
        GTEST_SKIP() << "needs root: runs a relay as another user (uid 4242), which only root "
                        "can, and as root the script could write into that user's folder";
    }
    constexpr uid_t OTHER_USER = 4242;
    ProjectRoot root;
    const fs::path home = root.path() / "theirs";
    const fs::path folder = home / "run" / "relay";
    fs::create_directories(folder);
    std::ofstream(folder / "server.yaml") << OPEN_ON_LOOPBACK;
    for (const auto& path : {home, home / "run", folder, folder / "server.yaml"}) {
        ASSERT_EQ(::chown(path.c_str(), OTHER_USER, OTHER_USER), 0) << path;
    }
    const std::string as_them = std::to_string(OTHER_USER);
    ui::testing::Process relay({"setpriv", "--reuid=" + as_them, "--regid=" + as_them,
                                "--clear-groups", e2e::binary("dovrel"), "--config", "server.yaml"},
                               {}, folder);
    std::ofstream(folder / "dovrel.pid") << relay.pid() << "\n";
    ASSERT_EQ(::chown((folder / "dovrel.pid").c_str(), OTHER_USER, OTHER_USER), 0);
    ASSERT_TRUE(eventually([] { return udp_port_listed(SCRIPT_PORT); }));
    root.let_builds_end();
    expect_left_alone(root, folder, relay, dovrel_of(relay.pid(), as_them));
}

constexpr uid_t OTHER_USER = 4242;
constexpr const char* NEEDS_ROOT =
    "needs root: gives folders and processes to other users (uid 4242, 4243), which only root "
    "can";

void give_tree(const fs::path& tree, uid_t user) {
    ASSERT_EQ(::lchown(tree.c_str(), user, user), 0) << tree;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
    }
}

// A dovrel run as `user` from `folder`, open on 127.0.0.1:5000, which the script started
// there: dovrel.pid names it.
ui::testing::Process marked_relay_as(uid_t user, const fs::path& folder) {
    std::ofstream(folder / "server.yaml") << OPEN_ON_LOOPBACK;
    const std::string as = std::to_string(user);
    ui::testing::Process relay({"setpriv", "--reuid=" + as, "--regid=" + as, "--clear-groups",
                                e2e::binary("dovrel"), "--config", "server.yaml"},
                               {}, folder);
    std::ofstream(folder / "dovrel.pid") << relay.pid() << "\n";
    return relay;
}

// A relay is a scripts/run's own only when both the relay and its folder are this user's:
// another user's relay in a folder of this user's, and this user's relay in a folder of
// another user's, each marked as a scripts/run's, are used as another program's.
TEST(RunScript, ARelayIsAScriptsOwnOnlyWhenItAndItsFolderAreBothThisUsers) {
    if (!machine_root()) {
        GTEST_SKIP() << NEEDS_ROOT;
    }
    struct Case {
        const char* what;
        uid_t relay_user;
        uid_t folder_owner;
    };
    for (const auto& [what, relay_user, folder_owner] :
         {Case{"another user's relay in a folder of this user's", OTHER_USER, 0},
          Case{"this user's relay in a folder of another user's", 0, OTHER_USER}}) {
        SCOPED_TRACE(what);
        ProjectRoot root;
        const fs::path home = root.path() / "shared";
        const fs::path folder = home / "run" / "relay";
        fs::create_directories(folder);
        // Open to both, as a checkout shared by two users is.
        for (const auto& path : {home, home / "run", folder}) {
            ASSERT_EQ(::chown(path.c_str(), folder_owner, folder_owner), 0) << path;
            fs::permissions(path, fs::perms::all);
        }
        auto relay = marked_relay_as(relay_user, folder);
        ASSERT_TRUE(eventually([] { return udp_port_listed(SCRIPT_PORT); }));
        root.let_builds_end();
        expect_left_alone(
            root, folder, relay,
            dovrel_of(relay.pid(), relay_user == 0 ? "" : std::to_string(relay_user)));
    }
}

// A checkout's run/relay/ that another user owns, open to all: the script refuses it before
// its build, writes nothing there and starts nothing.
TEST(RunScript, ARelayFolderOfAnotherUsersIsRefused) {
    if (!machine_root()) {
        GTEST_SKIP() << NEEDS_ROOT;
    }
    ProjectRoot root;
    const fs::path folder = root.path() / "run" / "relay";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), OTHER_USER, OTHER_USER), 0);
    fs::permissions(folder, fs::perms::all);
    root.let_builds_end();
    auto run = root.start({}, root.output_path("run").string());
    EXPECT_EQ(run.wait_exit(60), 1);
    EXPECT_EQ(root.output("run"),
              "scripts/run: run/relay/, where the relay for the clients runs, belongs to the user "
              "4242, not to root: use a checkout of your own\n");
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(root.cmake_runs(), "") << "refused before the build";
    EXPECT_FALSE(udp_port_listed(SCRIPT_PORT));
}

// Runs a program as a user who is not uid 0, root of the machine or not: this user under
// another uid, in a user namespace of its own, where what this user owns is that uid's.
const std::vector<std::string> NOT_ROOT = {"unshare", "--user", "--map-user=4243",
                                           "--map-group=4243"};

// `scripts/run` to its end through `launcher`, with no display, so that the client it starts
// ends at once; what it said.
std::string run_without_display(const ProjectRoot& root, std::vector<std::string> launcher) {
    launcher.insert(launcher.end(), {"env", "-u", "DISPLAY"});
    auto run = root.start({}, root.output_path("run").string(), launcher);
    EXPECT_EQ(run.wait_exit(60), 1) << "the client cannot open a display";
    return root.output("run");
}

// A program that holds 127.0.0.1:5000 and is no scripts/run's relay, named to a user who is
// not root: by its name and pid where the user may see them, else by its user. The client
// starts and uses it; no relay starts beside it.
TEST(RunScript, AProgramOnThePortIsNamedToAUserWhoIsNotRoot) {
    {
        SCOPED_TRACE("a program of this user");
        ProjectRoot root;
        const fs::path own = root.path() / "own";
        fs::create_directories(own);
        std::ofstream(own / "server.yaml") << OPEN_ON_LOOPBACK;
        root.let_builds_end();
        // Started beside the script in its user namespace, as a program of this user that it
        // may look into: one of this process's, which holds capabilities, it may not.
        std::vector<std::string> launcher = NOT_ROOT;
        launcher.insert(launcher.end(),
                        {"sh", "-c",
                         "(cd \"$1\" && exec \"$2\" --config server.yaml >dovrel.out 2>&1) &\n"
                         "until grep -q ' 0100007F:1388 ' /proc/net/udp; do\n"
                         "  kill -0 $! 2>/dev/null || exit 1\n"
                         "  sleep 0.02\n"
                         "done\n"
                         "shift 2\n"
                         "exec \"$@\"\n",
                         "sh", own.string(), e2e::binary("dovrel")});
        const std::string shown = run_without_display(root, launcher);
        const auto holders = relays_in(own);
        ASSERT_EQ(holders.size(), 1U) << shown;
        EXPECT_NE(shown.find(held_by(dovrel_of(holders.front()))), std::string::npos) << shown;
        EXPECT_NE(shown.find("starting the client"), std::string::npos) << shown;
        EXPECT_TRUE(root.relays().empty());
        // Its starter has ended: it is this process's.
        ASSERT_TRUE(eventually([&] {
            const auto adopted = own_children("dovrel");
            return std::find(adopted.begin(), adopted.end(), holders.front()) != adopted.end();
        }));
        ::kill(holders.front(), SIGTERM);
        ::waitpid(holders.front(), nullptr, 0);
    }
    if (machine_root()) {
        SCOPED_TRACE("a program of root, to another user of the machine");
        ProjectRoot root;
        const fs::path own = root.path() / "own";
        fs::create_directories(own);
        std::ofstream(own / "server.yaml") << OPEN_ON_LOOPBACK;
        ui::testing::Process holder({e2e::binary("dovrel"), "--config", "server.yaml"}, {}, own);
        ASSERT_TRUE(holder.running());
        ASSERT_TRUE(eventually([] { return udp_port_listed(SCRIPT_PORT); }));
        // The other user's checkout.
        give_tree(root.path(), OTHER_USER + 1);
        root.let_builds_end();
        const std::string shown = run_without_display(
            root, {"setpriv", "--reuid=4243", "--regid=4243", "--clear-groups"});
        EXPECT_NE(shown.find(held_by("a program of the user root")), std::string::npos) << shown;
        EXPECT_NE(shown.find("starting the client"), std::string::npos) << shown;
        EXPECT_TRUE(root.relays().empty());
        EXPECT_TRUE(holder.running());
    }
}

// The host's relay for others bound where 127.0.0.1 does not reach it: all of IPv6, which
// takes no IPv4 packets, or another loopback address. The host's client is told the address
// that reaches it and starts no relay of its own; with that address it joins the relay.
TEST(RunScript, ARelayForOthersOutOfTheClientsReachIsNamedWithTheAddressThatReachesIt) {
    struct Case {
        std::string host;
        std::string bound;
        std::string reaching;
    };
    const Case cases[] = {{"\"[::]\"", "[::]:5000", "[::1]:5000"},
                          {"127.0.0.2", "127.0.0.2:5000", "127.0.0.2:5000"}};
    for (const auto& [host, bound, reaching] : cases) {
        SCOPED_TRACE(host);
        ProjectRoot root;
        root.let_builds_end();
        const fs::path settings = root.path() / "run" / "server" / "server.yaml";
        fs::create_directories(settings.parent_path());
        std::ofstream(settings) << "server:\n  host: " << host << "\n  port: 5000\n";
        auto server = root.start({"server"}, root.output_path("server").string());
        ASSERT_TRUE(eventually([&] {
            return root.output("server").find("Press Ctrl+C to stop") != std::string::npos;
        })) << root.output("server");

        ui::testing::XServer display;
        {
            TavruneClient own(display, root.client("own"));
            ASSERT_TRUE(own.wait_for_connect_screen());
            const std::string shown = root.output("own");
            EXPECT_NE(shown.find(out_of_reach(bound, reaching)), std::string::npos) << shown;
            EXPECT_TRUE(root.relays().empty());
            ASSERT_TRUE(quit(own));
        }
        root.write_settings("run/client", e2e::basic_settings("", reaching));
        TavruneClient own(display, root.client("own"));
        ASSERT_TRUE(own.connect("host"));
        EXPECT_TRUE(shows_users(own, 1)) << own.last_dump().dump(1);
        ASSERT_TRUE(quit(own));
    }
}

// The relay for others in open mode on every address, of IPv4 by default or of IPv6 ("[::]"),
// names the machine's addresses of that family, at which a friend joins it.
TEST(RunScript, TheRelayForOthersNamesTheAddressesThatFriendsSet) {
    auto made = e2e::HostPair::make();
    if (auto* why = std::get_if<std::string>(&made)) {
        GTEST_SKIP() << *why;
    }
    auto& pair = *std::get<std::unique_ptr<e2e::HostPair>>(made);
    ASSERT_EQ(pair.add_ipv6_address(pair.host(), "2001:db8::45/64"), std::nullopt);
    ASSERT_EQ(pair.add_ipv6_address(pair.friend_host(), "2001:db8::46/64"), std::nullopt);
    struct Case {
        std::string settings;
        std::string named;
    };
    const Case cases[] = {{"", pair.host().address + ":5000"},
                          {"server:\n  host: \"[::]\"\n", "[2001:db8::45]:5000"}};
    for (const auto& [settings, named] : cases) {
        SCOPED_TRACE(named);
        ProjectRoot host, friends;
        host.let_builds_end();
        friends.let_builds_end();
        if (!settings.empty()) {
            const fs::path file = host.path() / "run" / "server" / "server.yaml";
            fs::create_directories(file.parent_path());
            std::ofstream(file) << settings;
        }
        auto server =
            host.start({"server"}, host.output_path("server").string(), pair.host().launcher);
        const std::string told =
            "scripts/run: friends set Settings → General → Server address to " + named + "\n";
        ASSERT_TRUE(eventually([&] {
            return host.output("server").find(told) != std::string::npos;
        })) << host.output("server");

        friends.write_settings("run/client", e2e::basic_settings("", named));
        ui::testing::XServer display;
        TavruneClient visitor(display,
                              friends.client_through("visitor", pair.friend_host().launcher));
        ASSERT_TRUE(visitor.connect("friend"));
        EXPECT_TRUE(shows_users(visitor, 1)) << visitor.last_dump().dump(1);
        ASSERT_TRUE(quit(visitor));
    }
}

// With its watcher killed and its client still running, another checkout's relay keeps this
// checkout's relay for others out, which says whose relay holds the port, and the next client
// here that shares it gives it a watcher again, so that it stops after the last client.
TEST(RunScript, AnotherCheckoutsRelayIsNamedByTheRelayForOthersAndGetsANewWatcher) {
    ProjectRoot theirs, here;
    theirs.let_builds_end();
    here.let_builds_end();
    ui::testing::XServer one_display, two_display;
    TavruneClient one(one_display, theirs.client("one"));
    ASSERT_TRUE(one.connect("one"));
    const auto relay = theirs.recorded_relay();
    ASSERT_TRUE(relay);
    ASSERT_TRUE(one.signal_launcher(SIGKILL));
    ASSERT_TRUE(eventually([&] { return !alive(one.launcher_pid()); }));
    theirs.kill_adopted_watchers();
    ASSERT_FALSE(theirs.relay_watched());
    const std::string relay_folder = (theirs.path() / "run" / "relay").string() + "/";

    EXPECT_EQ(here.run_server("server"), 1);
    EXPECT_TRUE(here.output("server").ends_with(
        "\nscripts/run: the dovrel that scripts/run started in " + relay_folder +
        " for its clients holds port 5000: quit those clients first (it stops with the last of "
        "them)\n"))
        << here.output("server");
    EXPECT_FALSE(fs::exists(here.path() / "run" / "server" / "server.log"));

    TavruneClient two(two_display, here.client("two"));
    const std::string shown = here.output("two");
    EXPECT_NE(shown.find("scripts/run: the client shares the dovrel on 127.0.0.1:5000 that "
                         "scripts/run started in " +
                         relay_folder + "\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("scripts/run: the dovrel for the clients of scripts/run had lost its "
                         "watcher: a new one stops it"),
              std::string::npos)
        << shown;
    EXPECT_TRUE(theirs.relay_watched());
    ASSERT_TRUE(two.connect("two"));
    EXPECT_TRUE(shows_users(two, 2)) << two.last_dump().dump(1);

    ASSERT_TRUE(quit(one));
    EXPECT_TRUE(alive(*relay)) << "the other checkout's client still runs";
    ASSERT_TRUE(quit(two));
    EXPECT_TRUE(eventually([&] { return !alive(*relay) && !udp_port_listed(SCRIPT_PORT); }));
}

// The relay is said to have started only once its own socket holds 127.0.0.1:5000 within the
// wait said: not when another program took the port as it started, while it has not bound
// (the client then uses that program's), nor when it binds only well after the wait.
TEST(RunScript, TheRelayIsSaidToHaveStartedOnlyOnceItsOwnSocketIsBoundWithinTheWait) {
    constexpr const char* WAITING =
        "scripts/run: waiting for dovrel to bind 127.0.0.1:5000 (at most 10 s)\n";
    // The relay program, which says it runs, then binds once the test lets it.
    constexpr char BINDS_WHEN_LET[] =
        "#!/bin/sh\ntouch '{root}/relay-runs'\nflock '{root}/relay-held' true\n"
        "exec '{dovrel}' \"$@\"\n";
    {
        SCOPED_TRACE("another program takes the port as the relay starts");
        ProjectRoot root;
        HeldLock relay_held(root.path() / "relay-held");
        root.use_relay_program(BINDS_WHEN_LET);
        const fs::path own = root.path() / "own";
        fs::create_directories(own);
        std::ofstream(own / "server.yaml") << OPEN_ON_LOOPBACK;
        root.let_builds_end();
        std::optional<ui::testing::Process> users;
        const std::jthread take([&](const std::stop_token& stop) {
            if (!eventually([&] {
                    return stop.stop_requested() || fs::exists(root.path() / "relay-runs");
                })) {
                return;
            }
            users.emplace(
                std::vector<std::string>{e2e::binary("dovrel"), "--config", "server.yaml"},
                std::map<std::string, std::string>{}, own);
            // The relay, let go once the client starts, fails to bind the taken port.
            eventually([&] {
                return stop.stop_requested() ||
                       root.output("client").find("starting the client") != std::string::npos;
            });
            relay_held.release();
        });
        ui::testing::XServer display;
        TavruneClient client(display, root.client("client"));
        const std::string shown = root.output("client");
        EXPECT_NE(shown.find(WAITING), std::string::npos) << shown;
        EXPECT_EQ(shown.find("started dovrel"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("did not start"), std::string::npos) << shown;
        EXPECT_EQ(locks_held(client.pid()),
                  std::vector<fs::path>{root.path() / "run" / "client" / ".in-use"});
        ASSERT_TRUE(client.connect("one"));
        EXPECT_TRUE(shows_users(client, 1)) << client.last_dump().dump(1);
        ASSERT_TRUE(quit(client));
    }
    {
        SCOPED_TRACE("the relay binds only well after the wait");
        ProjectRoot root;
        HeldLock relay_held(root.path() / "relay-held");
        root.use_relay_program(BINDS_WHEN_LET);
        root.let_builds_end();
        // Let go once the script has given up, or three times the wait said after the start.
        const std::jthread late([&](const std::stop_token& stop) {
            eventually(
                [&] {
                    return stop.stop_requested() ||
                           root.output("run").find("did not start") != std::string::npos;
                },
                30s);
            relay_held.release();
        });
        auto run = root.start({}, root.output_path("run").string());
        EXPECT_EQ(run.wait_exit(120), 1);
        const std::string shown = root.output("run");
        const auto waiting = shown.find(WAITING);
        ASSERT_NE(waiting, std::string::npos) << shown;
        EXPECT_NE(shown.find("the dovrel for the clients of scripts/run did not start", waiting),
                  std::string::npos)
            << shown;
        EXPECT_EQ(shown.find("started dovrel"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("starting the client"), std::string::npos) << shown;
    }
}

// The host's relay for others bound to its address on the local network, as step 1 of hosting
// a group with `host` set to that address, and the host's own scripts/run on that machine:
// 127.0.0.1 does not reach that relay, so the script starts no relay of its own, which would
// be a room of its own, and says which address to set. With that address in its settings, the
// host's client joins the friend's in the relay for others.
TEST(RunScript, AHostsRelayOnItsNetworkAddressIsNamedToItsOwnClientInsteadOfARoomOfItsOwn) {
    auto made = e2e::HostPair::make();
    if (auto* why = std::get_if<std::string>(&made)) {
        GTEST_SKIP() << *why;
    }
    const auto& pair = *std::get<std::unique_ptr<e2e::HostPair>>(made);
    const std::string address = pair.host().address + ":5000";
    ProjectRoot host, friends;
    host.let_builds_end();
    friends.let_builds_end();
    const fs::path hosts_settings = host.path() / "run" / "server" / "server.yaml";
    fs::create_directories(hosts_settings.parent_path());
    std::ofstream(hosts_settings) << "server:\n  host: " << pair.host().address
                                  << "\n  port: 5000\n";
    auto server = host.start({"server"}, host.output_path("server").string(), pair.host().launcher);
    ASSERT_TRUE(eventually([&] {
        return host.output("server").find("Press Ctrl+C to stop") != std::string::npos;
    })) << host.output("server");

    ui::testing::XServer host_display, friend_display;
    {
        TavruneClient own(host_display, host.client_through("own", pair.host().launcher));
        ASSERT_TRUE(own.wait_for_connect_screen());
        const std::string shown = host.output("own");
        EXPECT_NE(shown.find(out_of_reach(address, address)), std::string::npos) << shown;
        EXPECT_EQ(shown.find("started dovrel"), std::string::npos) << shown;
        EXPECT_TRUE(host.relays().empty());
        ASSERT_TRUE(quit(own));
    }

    host.write_settings("run/client", e2e::basic_settings("", address));
    friends.write_settings("run/client", e2e::basic_settings("", address));
    TavruneClient own(host_display, host.client_through("own", pair.host().launcher));
    TavruneClient visitor(friend_display,
                          friends.client_through("visitor", pair.friend_host().launcher));
    ASSERT_TRUE(own.connect("host"));
    ASSERT_TRUE(visitor.connect("friend"));
    EXPECT_TRUE(shows_users(own, 2)) << own.last_dump().dump(1);
    EXPECT_TRUE(shows_users(visitor, 2)) << visitor.last_dump().dump(1);
    EXPECT_TRUE(host.relays().empty());
    ASSERT_TRUE(quit(own));
    ASSERT_TRUE(quit(visitor));
}

}  // namespace
