// What the desktop shell costs: the real tavrune started again and again on this display,
// timed from the start to the splash being mapped and to the main window with the connect form
// being mapped, its RSS at the connect screen, and one loop pass over 256 network events.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <FL/Fl.H>

#include "bench_support/stats.hpp"
#include "desktop/app.hpp"
#include "desktop/loop.hpp"
#include "sections.hpp"
#include "spawn/child.hpp"

// Last: the Xlib macros would clash with the names above.
#include <FL/x.H>

// Walked in time_one_start to find the TAVRUNE_ variables this process was started with.
extern char** environ;

namespace bench_ui {

namespace {

using Clock = std::chrono::steady_clock;

// Starts behind the percentiles. One failed start ends the series, so a printed percentile rests
// on all ten.
constexpr int STARTS = 10;

// The link names the running binary, so tavrune is looked for beside the bench whatever the
// working directory is.
std::filesystem::path program_folder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// A loopback TCP port bound but not listening: connections to it are refused.
class RefusedPort {
  public:
    // sin_port stays 0, which asks the kernel for a free port. getsockname then reads back which
    // one was given.
    RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters: || stops at the first failure, so bind never gets a bad descriptor
        // and getsockname runs only on a bound socket.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no free TCP port");
        }
        port_ = ntohs(address.sin_port);
    }
    // Closing gives the port back, and another process could then listen on it. The object must
    // therefore outlive each start that uses its number.
    ~RefusedPort() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

// Both times count from the same moment just before the child is started, so connect_screen_ms
// includes the time to the splash.
struct StartFigures {
    double splash_ms = 0;
    double connect_screen_ms = 0;
    long rss_kib = 0;
};

// Takes the figure from the kernel's status text. From "VmRSS:   51200 kB" substr(6) leaves the
// part after the colon; stol skips the blanks and stops at the unit, giving 51200. The result is 0
// when the file can't be opened or has no such line.
long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// One start in a folder of its own; the maps are seen on the root window.
std::optional<StartFigures> time_one_start(Display* display,
                                           const std::optional<std::string>& update_url) {
    // A writable array, since mkdtemp puts the final name over the X characters.
    char pattern[] = "/tmp/bench-shell-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return std::nullopt;
    }
    const std::filesystem::path home = pattern;
    // The same config folder goes into XDG_CONFIG_HOME below, so the child is pointed at these
    // settings and not at the user's own.
    std::filesystem::create_directories(home / "config" / "tavrune");
    std::filesystem::create_directories(home / "run");
    std::ofstream(home / "config" / "tavrune" / "settings.json")
        << R"({"user":{"nickname":"bench"},"server":{"address":"127.0.0.1:9"}})";

    spawn::Options options{.argv = {(program_folder() / "tavrune").string()},
                           .folder = home / "run"};
    // Enters each TAVRUNE_ variable of this process without a value: "TAVRUNE_X=1" gives the key
    // TAVRUNE_X. The loop must run before the update variables are set below, or it would blank
    // them again.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("TAVRUNE_", 0) == 0) {
            options.environment[text.substr(0, text.find('='))] = std::nullopt;
        }
    }
    options.environment["XDG_CONFIG_HOME"] = (home / "config").string();
    if (update_url) {
        options.environment["TAVRUNE_UPDATE_URL"] = *update_url;
        // A keyless build never asks the server; with a key it checks as a release does.
        options.environment["TAVRUNE_UPDATE_KEY"] = std::string(64, '0');
    }

    const Window root = DefaultRootWindow(display);
    // Selecting on the root window reports top-level windows of other clients as they are created
    // and mapped. It is done before the child starts so that no creation is missed, and XSync with
    // True throws away events left from an earlier start.
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, True);

    // Taken before the spawn, so creating the process is part of both times.
    const auto started = Clock::now();
    auto client = spawn::Child::start(options);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message.c_str());
    }

    std::optional<StartFigures> figures;
    if (client) {
        StartFigures seen;
        bool splash = false;
        std::map<Window, std::pair<int, int>> sizes;
        // A client that never shows the main window ends the loop here after 60 s, with figures
        // still empty.
        const auto deadline = started + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            // XNextEvent would block on an empty queue and the deadline would go unchecked. The
            // 200 microsecond sleep also sets how late a map can be noticed, small beside times
            // printed to 0.1 ms.
            if (XPending(display) == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            XEvent event;
            XNextEvent(display, &event);
            // The size comes with the creation: the splash may be gone before it could be asked.
            if (event.type == CreateNotify) {
                sizes[event.xcreatewindow.window] = {event.xcreatewindow.width,
                                                     event.xcreatewindow.height};
                continue;
            }
            // A window whose creation was not seen has no known size, so its mapping can't be told
            // apart and is passed over.
            if (event.type != MapNotify || !sizes.contains(event.xmap.window)) {
                continue;
            }
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            const auto [width, height] = sizes[event.xmap.window];
            // Windows are recognised by size alone: 400x200 is the splash and 1000x700 the main
            // window. If either size changes in the client, these numbers must follow, or each
            // start will seem to fail. The flag keeps the time of the first splash mapping.
            if (width == 400 && height == 200 && !splash) {
                seen.splash_ms = ms;
                splash = true;
            } else if (width == 1000 && height == 700) {
                seen.connect_screen_ms = ms;
                seen.rss_kib = rss_kib(client->pid());
                // A main window without a splash before it leaves figures empty, so the caller
                // treats it as a failed start.
                if (splash) {
                    figures = seen;
                }
                break;
            }
        }
        // Reached after success and after the deadline alike. The client is stopped before its
        // folder is removed, so that it is not still working in it.
        client->stop(std::chrono::seconds(10));
    }
    // The connection is the toolkit's own, so the root events are switched off again once the
    // start has been timed.
    XSelectInput(display, root, NoEventMask);
    std::error_code ignored;
    // The error_code overload reports a failed removal there instead of throwing, so a leftover
    // folder doesn't cost the measurement.
    std::filesystem::remove_all(home, ignored);
    return figures;
}

void time_starts(Display* display) {
    // Declared outside the loop to hold the port through all the starts.
    const RefusedPort refused;
    const std::string url = "https://127.0.0.1:" + std::to_string(refused.port());
    std::vector<double> splash, connect_screen, rss;
    for (int i = 0; i < STARTS; ++i) {
        const auto figures = time_one_start(display, url);
        if (!figures) {
            std::printf(
                "tavrune start: no splash or no connect screen seen (is bin/tavrune built?)\n");
            return;
        }
        splash.push_back(figures->splash_ms);
        connect_screen.push_back(figures->connect_screen_ms);
        rss.push_back(double(figures->rss_kib));
    }
    using bench_support::percentile;
    std::printf("tavrune start to splash mapped (refused update port): p50 %.1f ms, p95 %.1f ms\n",
                percentile(splash, 0.5), percentile(splash, 0.95));
    std::printf(
        "tavrune start to connect screen mapped (refused update port): p50 %.1f ms, "
        "p95 %.1f ms\n",
        percentile(connect_screen, 0.5), percentile(connect_screen, 0.95));
    std::printf("RSS at the connect screen: p50 %.1f MiB\n", percentile(rss, 0.5) / 1024);

    // A single start without the address override, so there are no percentiles, and nothing is
    // printed when it fails.
    if (const auto builtin = time_one_start(display, std::nullopt)) {
        std::printf(
            "tavrune start with the built-in update address: splash %.1f ms, connect "
            "screen %.1f ms\n",
            builtin->splash_ms, builtin->connect_screen_ms);
    }
}

// Workers that keep their channel ends, so the bench feeds the events itself.
struct HeldWorkers {
    // The three are empty until the functions from starter() have run. drop_commands dereferences
    // them unchecked, so it may be called only after create_app has succeeded.
    std::optional<desktop::VoiceWorkerEnds> voice;
    std::optional<desktop::ScreenWorkerEnds> screen;
    std::optional<desktop::NetworkWorkerEnds> network;

    // The functions capture this, so the object must stay where it is for as long as they may be
    // called.
    desktop::WorkerStarter starter() {
        desktop::WorkerStarter start;
        start.voice = [this](desktop::VoiceWorkerEnds ends) -> platform::Result<std::thread> {
            voice.emplace(std::move(ends));
            // The app expects a thread from each starter; this one returns at once, and the
            // channel ends stay with the bench.
            return std::thread([] {});
        };
        start.screen = [this](desktop::ScreenWorkerEnds ends) -> platform::Result<std::thread> {
            screen.emplace(std::move(ends));
            return std::thread([] {});
        };
        start.network = [this](desktop::NetworkWorkerEnds ends) -> platform::Result<std::thread> {
            network.emplace(std::move(ends));
            return std::thread([] {});
        };
        return start;
    }
    // No worker reads the commands here, so they are emptied between passes to keep them from
    // piling up.
    void drop_commands() {
        while (voice->commands.try_recv()) {
        }
        while (screen->commands.try_recv()) {
        }
        while (network->commands.try_recv()) {
        }
    }
};

// After a welcome with 16 users, each pass takes 256 speaking changes of those users.
void time_pass() {
    char pattern[] = "/tmp/bench-shell-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return;
    }
    ::setenv("XDG_CONFIG_HOME", pattern, 1);
    // Declared before the app, so that it is destroyed after it and the channel ends last as long
    // as the app does.
    HeldWorkers workers;
    auto created = desktop::create_app(workers.starter());
    if (!created) {
        std::printf("loop pass: %s\n", created.error().message.c_str());
        return;
    }
    desktop::App& app = *created.value();
    // The thread bodies are empty, so the joins return quickly and no worker thread is left beside
    // the timed passes. An entry without a thread is skipped.
    for (auto* thread : {&app.voice_thread, &app.screen_thread, &app.network_thread}) {
        if (*thread && (*thread)->joinable()) {
            (*thread)->join();
        }
    }
    constexpr std::uint64_t USERS = 16;
    client::NetEvent::Welcome welcome{"Bench", "hi", {}, 1};
    // Ids run from 1 to 16, the same range that 1 + i % USERS gives below, so each speaking change
    // names a known user.
    for (std::uint64_t id = 1; id <= USERS; ++id) {
        welcome.users[id] = "user" + std::to_string(id);
    }
    workers.network->events.send(client::NetEvent{std::move(welcome)});
    // Handles the welcome outside the timing; the commands and drawing it causes are cleared away
    // as well before the first sample.
    desktop::run_pass(app);
    workers.drop_commands();
    Fl::flush();

    std::vector<double> passes;
    for (int round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < desktop::NET_EVENTS_PER_PASS; ++i) {
            // With 256 events each user gets 16. USERS is even, so i has the same parity in all
            // 16: user 1 (i = 0, 16, 32...) is speaking throughout round 0 and silent throughout
            // round 1. The state changes between rounds, not within one.
            workers.network->events.send(client::NetEvent{
                client::NetEvent::PeerSpeaking{1 + i % USERS, (i + round) % 2 == 0}});
        }
        // Sending the events stays outside the clock, and so does the Fl::flush after the sample.
        const auto start = Clock::now();
        const desktop::PassResult result = desktop::run_pass(app);
        passes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // A pass that took fewer events would look too fast, so the figure is given up.
        if (result.net_events != desktop::NET_EVENTS_PER_PASS) {
            std::printf("loop pass: took %zu events\n", result.net_events);
            return;
        }
        workers.drop_commands();
        Fl::flush();
    }
    std::printf(
        "one loop pass of 256 network events (session screen, 16 users): p50 %.3f ms, "
        "p95 %.3f ms\n",
        bench_support::percentile(passes, 0.5), bench_support::percentile(passes, 0.95));
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

}  // namespace

// Needs FLTK's display connection to be open already, since the root window is read from it. The
// starts come first; time_pass then changes XDG_CONFIG_HOME for this whole process.
void shell() {
    Display* display = fl_display;
    time_starts(display);
    time_pass();
}

}  // namespace bench_ui
