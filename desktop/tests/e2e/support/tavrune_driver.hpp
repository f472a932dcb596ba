#pragma once

// The real tavrune as a process on a private X server, driven through XTest and read through
// its widget dump, with its own settings, working folder (log files) and environment.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/relay_e2e.hpp"
#include "spawn/pinned.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/process.hpp"
#include "ui/testing/x_server.hpp"

struct _XDisplay;

namespace e2e {

using namespace std::chrono_literals;

struct ClientOptions {
    // The settings.json text; none starts without a settings file.
    std::optional<std::string> settings;
    // LANGUAGE for the process; none leaves the language to the settings (LANG is C.UTF-8).
    std::optional<std::string> language;
    // TAVRUNE_UPDATE_URL; none points it at a refused local port, so the check fails at once.
    std::optional<std::string> update_url;
    // More variables, over the ones above; an empty value removes one.
    std::map<std::string, std::string> environment;
    // The executable; bin/tavrune when none (an update replaces the file it runs from).
    std::optional<std::filesystem::path> program;
    // A command that starts tavrune as its child (scripts/run) instead of the program: the
    // client is that child, and wait_exit() waits for the command.
    std::vector<std::string> launcher;
    // A command that runs the program in its own place (prlimit, setpriv: they exec it), so
    // that the client keeps the command's pid.
    std::vector<std::string> wrapper;

    ClientOptions& with_settings(std::string text) {
        settings = std::move(text);
        return *this;
    }
    ClientOptions& with_language(std::string value) {
        language = std::move(value);
        return *this;
    }
    ClientOptions& with_update_url(std::string url) {
        update_url = std::move(url);
        return *this;
    }
    // The update server at `url`, its certificate's CA file, and the public update key.
    ClientOptions& with_update_server(std::string url, std::string ca, std::string key) {
        update_url = std::move(url);
        environment["TAVRUNE_UPDATE_CA"] = std::move(ca);
        environment["TAVRUNE_UPDATE_KEY"] = std::move(key);
        return *this;
    }
    ClientOptions& with_variable(const std::string& name, std::string value) {
        environment[name] = std::move(value);
        return *this;
    }
    ClientOptions& with_program(std::filesystem::path path) {
        program = std::move(path);
        return *this;
    }
    ClientOptions& with_launcher(std::vector<std::string> command) {
        launcher = std::move(command);
        return *this;
    }
    ClientOptions& with_wrapper(std::vector<std::string> command) {
        wrapper = std::move(command);
        return *this;
    }
};

// Whether the process runs; a zombie has ended.
bool alive(pid_t pid);

// The settings of a client that only knows its nickname and the server's address.
std::string basic_settings(std::string_view nickname, std::string_view address);

// A loopback TCP port that takes connections and never answers: a version check against it
// waits its whole time-out, which keeps the splash up meanwhile.
class SilentPort {
  public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    // "https://127.0.0.1:<port>", for ClientOptions::update_url.
    std::string url() const;

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The run log's text in a client's working folder ("" while none exists), and a wait until it
// contains `text`.
std::string run_log_text(const std::filesystem::path& run_folder);
bool wait_for_run_log(const std::filesystem::path& run_folder, std::string_view text,
                      std::chrono::milliseconds timeout = 20s);

// The real tavrune with a home of its own, started without waiting for it to answer: for a
// client that ends during start-up or whose UI thread is held.
class UndrivenTavrune {
  public:
    UndrivenTavrune(const ui::testing::XServer& server,
                    std::map<std::string, std::string> environment);
    ui::testing::Process& process() { return *process_; }
    std::string log_text() const { return run_log_text(run_folder_); }
    // Until the log has the text, or the client ended (or never started) without it.
    bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = 20s);

  private:
    TempFolder home_;
    std::filesystem::path run_folder_ = home_.path() / "run";
    std::optional<ui::testing::Process> process_;
};

// A widget record of the dump: type, label, tooltip, x, y, w, h, colours, active, value.
using Widget = nlohmann::json;

class TavruneClient {
  public:
    // Starts tavrune on the server's display and returns once it answers the dump signal.
    TavruneClient(const ui::testing::XServer& server, ClientOptions options = {});
    ~TavruneClient();
    TavruneClient(const TavruneClient&) = delete;
    TavruneClient& operator=(const TavruneClient&) = delete;

    // A new dump, asked for with SIGUSR1 and read once the program has renamed it into place;
    // fails the test and returns an empty object when none comes.
    nlohmann::json dump(std::chrono::milliseconds timeout = 10s);
    // Dumps until `ready` holds; that dump, or none after the timeout (then last_dump() has
    // the one seen last).
    std::optional<nlohmann::json> wait_until(
        const std::function<bool(const nlohmann::json&)>& ready,
        std::chrono::milliseconds timeout = 20s);
    const nlohmann::json& last_dump() const { return last_dump_; }

    // The first widget of any window whose label is `label`.
    static std::optional<Widget> find_widget(const nlohmann::json& dump, std::string_view label);
    // Widgets of the type (as the dump writes it, e.g. "Fl_Input"), in dump order.
    static std::vector<Widget> find_by_type(const nlohmann::json& dump, std::string_view type);
    // The window record titled `title`.
    static std::optional<nlohmann::json> find_window(const nlohmann::json& dump,
                                                     std::string_view title);
    static ui::testing::Point centre_of(const Widget& widget);

    // Waits for a widget labelled `label` and clicks its centre; false when none came.
    bool click_label(std::string_view label, std::chrono::milliseconds timeout = 20s);
    void click(ui::testing::Point at, int button = 1);
    void move_to(ui::testing::Point at);
    void type_text(std::string_view text);
    void key_combo(std::string_view combo);

    // A window the dump lists may not be drawn yet: waits until the window titled `title`
    // shows anything but the black of the empty screen (double-buffered windows appear whole).
    bool wait_until_painted(std::string_view title, std::chrono::milliseconds timeout = 20s);
    // Waits for the main window's connect form (its nickname field shown and painted); that dump.
    std::optional<nlohmann::json> wait_for_connect_screen(std::chrono::milliseconds timeout = 30s);
    // On the connect form: clicks the nickname field, replaces its text with `nickname` and
    // clicks the button labelled `connect_label`. False when the form or the button is missing.
    bool connect(std::string_view nickname, std::string_view connect_label = "Connect");

    // The whole screen as test-artifacts/<suite>.<test>-<suffix>.png; returns the path.
    std::filesystem::path screenshot(std::string_view suffix);
    // A screen pixel as 0xRRGGBB.
    std::uint32_t pixel(int x, int y);

    // A WM_DELETE_WINDOW client message to the window titled `title`; false when none.
    bool request_close(std::string_view title);
    // The X window titled `title` on this client's display, or none.
    std::optional<unsigned long> x_window(std::string_view title);
    // The client's own connection to its X server, for property and tree queries.
    _XDisplay* x_display() const { return x_; }

    // The run log's text ("" while none exists), and the settings file's (none while absent).
    std::string log_text() const;
    std::optional<std::string> settings_text() const;
    // Waits until the run log contains `text`.
    bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = 20s) const;

    // Waits for the process (or the launcher and its client, which may outlive it) to end by
    // itself; the exit status (the launcher's), or none while either still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
    bool running();
    // Sends the signal to the client while it runs; false once it has ended.
    bool signal(int number);
    pid_t pid() const { return pid_; }
    // The launcher's pid, or -1 without one.
    pid_t launcher_pid() const { return launcher_pid_; }
    // Sends the signal to the launcher (or to the process group it leads) while it runs; false
    // without one, or once it has ended.
    bool signal_launcher(int number);
    bool signal_launcher_group(int number);

    const std::filesystem::path& run_folder() const { return run_folder_; }
    const std::filesystem::path& dump_path() const { return dump_path_; }

  private:
    // Finds and holds the launcher's tavrune; its pid, or -1 while there is none.
    pid_t pin_client(pid_t launcher);

    TempFolder home_;
    std::filesystem::path run_folder_;
    std::filesystem::path config_folder_;
    std::filesystem::path dump_path_;
    std::string display_;
    _XDisplay* x_ = nullptr;
    std::optional<ui::testing::Process> process_;
    pid_t pid_ = -1;
    pid_t launcher_pid_ = -1;
    bool launched_ = false;
    // The launcher's client: not this process's child, so held by a pidfd.
    std::optional<spawn::Pinned> launched_client_;
    nlohmann::json last_dump_ = nlohmann::json::object();
};

}  // namespace e2e
