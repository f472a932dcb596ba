/*
 * Starts the tavrune client in a folder of its own, drives it with X input and learns its state
 * from widget dumps that it writes on SIGUSR1. The constructor returns only once the client
 * handles that signal; from then on dump() asks for one dump at a time, wait_until() repeats it
 * until a condition holds, and the find functions pick widgets whose centres are then clicked. The
 * client is either the started process itself or a launcher's child, and signals, running() and
 * wait_exit() tell the two cases apart by launched_.
 */
#include "tavrune_driver.hpp"

// gtest (through relay_e2e.hpp) before the X headers: they define None, Bool and Status.
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "ui/testing/close_request.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/programs.hpp"
#include "ui/testing/target_display.hpp"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// A file that is missing or cannot be opened reads as an empty string, which the callers here
// treat as not there yet or gone.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Whether the process has a handler for `signal` (SigCgt in /proc/<pid>/status).
bool catches_signal(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            // The mask is hexadecimal, with signal n at bit n - 1: a mask of 200 has bit 9 set,
            // which is signal 10, SIGUSR1 on x86 Linux.
            const auto mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signal - 1)) & 1U;
        }
    }
    // Reached when the process has gone as well, since its status file then gives no lines.
    return false;
}

// The child of `parent` whose command name is `name`, or -1.
pid_t child_named(pid_t parent, std::string_view name) {
    // With an error code an unreadable /proc gives an empty walk instead of an exception. Entries
    // that are not processes have no stat file inside and drop out below for want of parentheses.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        // "pid (name) state ppid ...", where the name may hold spaces and parentheses.
        const std::string stat = read_file(entry.path() / "stat");
        // The first opening and the last closing parenthesis enclose the name: in "42 (a (b) c) S
        // 7" that is "a (b) c". Linux cuts this name to 15 characters, so a longer `name` would
        // never match.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            std::string_view(stat).substr(open + 1, close - open - 1) != name) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) {
            // The text begins with the pid, and stoi stops at the space after it.
            return std::stoi(stat);
        }
    }
    return -1;
}

std::map<std::string, std::string> environment_of(const ClientOptions& options,
                                                  const std::string& display,
                                                  const std::filesystem::path& config,
                                                  const std::filesystem::path& dump) {
    std::map<std::string, std::string> env{
        {"DISPLAY", display},
        {"XDG_CONFIG_HOME", config.string()},
        {"TAVRUNE_UI_DUMP", dump.string()},
        {"TAVRUNE_UPDATE_URL",
         options.update_url.value_or("https://127.0.0.1:" + std::to_string(free_tcp_port()))},
        {"TAVRUNE_UPDATE_CA", ""},
        // A key that nothing is signed with: the client checks for updates as a release
        // build does; a test that needs a keyless build sets it empty.
        {"TAVRUNE_UPDATE_KEY", std::string(64, '0')},
        {"LANGUAGE", options.language.value_or("")},
        {"LC_ALL", ""},
        {"LC_MESSAGES", ""},
        {"LANG", "C.UTF-8"},
    };
    // Goes last, so a variable that a test sets wins over the defaults above.
    for (const auto& [name, value] : options.environment) {
        env[name] = value;
    }
    return env;
}

}  // namespace

// Listens but never accepts: the kernel completes a connection into the queue, and the client then
// waits for an answer that does not come.
SilentPort::SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel choose a free one; getsockname() then tells which it
    // was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // A constructor that throws gets no destructor call, so the socket is closed here.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("no listening TCP port");
    }
    port_ = ntohs(address.sin_port);
}

SilentPort::~SilentPort() {
    ::close(fd_);
}

std::string SilentPort::url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

// Returns the first log that the walk meets, in no particular order, so a run folder should hold
// just one. Without a log, or without the folder, the text is empty.
std::string run_log_text(const std::filesystem::path& run_folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(run_folder, error)) {
        const auto name = entry.path().filename().string();
        if (name.rfind("tavrune-", 0) == 0 && entry.path().extension() == ".log") {
            return read_file(entry.path());
        }
    }
    return {};
}

// Reads the whole log anew each time, so text written before the call counts too. The look comes
// before the clock, so even a timeout of 0 looks once.
bool wait_for_run_log(const std::filesystem::path& run_folder, std::string_view text,
                      std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (run_log_text(run_folder).find(text) == std::string::npos) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// try_emplace adds the address only when the caller gave none, so a test can still name its own
// update server.
UndrivenTavrune::UndrivenTavrune(const ui::testing::XServer& server,
                                 std::map<std::string, std::string> environment) {
    // No update server: the check fails at once.
    environment.try_emplace("TAVRUNE_UPDATE_URL", "https://127.0.0.1:9");
    process_.emplace(ui::testing::start_tavrune(server.display(), home_.path(), environment));
}

bool UndrivenTavrune::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // Read after the check: a client that ended has written all it will.
        const bool ended = !process_->running();
        if (log_text().find(text) != std::string::npos) {
            return true;
        }
        // No more text can come from an ended client, so the rest of the timeout is not waited
        // out.
        if (ended) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A process that has ended but is not yet reaped (state Z) counts as dead. The state letter stands
// two places after the last parenthesis: in "42 (x) S 1" that is at index 7. For a pid that does
// not exist the text is empty and the answer false.
bool alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Built as JSON rather than pasted together, so quotes or backslashes in a nickname come out
// escaped.
std::string basic_settings(std::string_view nickname, std::string_view address) {
    return nlohmann::json{{"user", {{"nickname", nickname}}}, {"server", {{"address", address}}}}
        .dump();
}

// Folders and settings must be in place before the process starts, as the client may read them
// right away. The throwing checks make a constructed object mean that a client is up and ready to
// be asked for dumps.
TavruneClient::TavruneClient(const ui::testing::XServer& server, ClientOptions options)
    : run_folder_(home_.path() / "run"),
      config_folder_(home_.path() / "config"),
      dump_path_(home_.path() / "dump.json"),
      display_(server.display()) {
    std::filesystem::create_directories(run_folder_);
    std::filesystem::create_directories(config_folder_ / "tavrune");
    if (options.settings) {
        std::ofstream(config_folder_ / "tavrune" / "settings.json") << *options.settings;
    }
    x_ = XOpenDisplay(display_.c_str());
    if (x_ == nullptr) {
        throw std::runtime_error("cannot open display " + display_);
    }
    launched_ = !options.launcher.empty();
    std::vector<std::string> argv = options.launcher;
    // A launcher's command is used as it stands, without `program` or `wrapper`. A wrapper's
    // process is taken for the client itself, so it has to turn into the program by exec.
    if (!launched_) {
        argv = options.wrapper;
        argv.push_back(options.program ? options.program->string() : binary("tavrune"));
    }
    process_.emplace(std::move(argv), environment_of(options, display_, config_folder_, dump_path_),
                     run_folder_);
    const pid_t started = process_->pid();
    // With a launcher the client's pid is not known yet; -1 makes the loop below look for it.
    pid_ = launched_ ? -1 : started;
    launcher_pid_ = launched_ ? started : -1;
    // Before its handler is installed, SIGUSR1 would end the program. A launcher may first
    // build or wait for others.
    const auto deadline = Clock::now() + (launched_ ? 60s : 30s);
    while (pid_ < 0 || !catches_signal(pid_, SIGUSR1)) {
        // A started process that ends or takes too long fails here, with the log as the reason,
        // instead of in the first dump.
        if (!process_->running() || Clock::now() > deadline) {
            throw std::runtime_error("tavrune did not come up: " + log_text());
        }
        if (pid_ < 0) {
            pid_ = pin_client(started);
        }
        std::this_thread::sleep_for(5ms);
    }
}

// Finds the client among the launcher's direct children and keeps a hold on it in
// launched_client_, through which later signals go. Either miss gives -1, and the constructor's
// loop tries again 5 ms later.
pid_t TavruneClient::pin_client(pid_t launcher) {
    const pid_t found = child_named(launcher, "tavrune");
    if (found < 0) {
        return -1;
    }
    // Held before it is signalled: the launcher's child may end and its pid go to another.
    auto pinned = spawn::Pinned::open(found, "tavrune", launcher);
    if (!pinned) {
        return -1;
    }
    launched_client_.emplace(std::move(pinned).value());
    return found;
}

TavruneClient::~TavruneClient() {
    // A launcher ends by itself once its client has, and tidies up after it then.
    if (launched_ && running() && signal(SIGTERM)) {
        // Waits for both the client and its launcher, so that process_.reset() below does not cut
        // the launcher's tidying short.
        wait_exit(30s);
    }
    process_.reset();
    if (x_) {
        XCloseDisplay(x_);
    }
}

// One request and its answer: remove the old file, send the signal, wait for a new file, parse it.
// Each failure is added to the test and gives an empty object, so a missing "windows" key tells
// callers that no dump came.
nlohmann::json TavruneClient::dump(std::chrono::milliseconds timeout) {
    std::error_code ignored;
    // A file left from the dump before would be taken for the answer to this request.
    std::filesystem::remove(dump_path_, ignored);
    if (!signal(SIGUSR1)) {
        ADD_FAILURE() << "tavrune is not running; no dump";
        return nlohmann::json::object();
    }
    const auto deadline = Clock::now() + timeout;
    // The file is read as soon as it exists, so the client has to put it in place complete.
    while (!std::filesystem::exists(dump_path_)) {
        if (Clock::now() > deadline || !running()) {
            ADD_FAILURE() << "no widget dump came";
            return nlohmann::json::object();
        }
        std::this_thread::sleep_for(5ms);
    }
    const std::string text = read_file(dump_path_);
    // The false turns exceptions off; broken text gives a discarded value, which is checked next.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("windows")) {
        ADD_FAILURE() << "the widget dump is not complete JSON: " << text;
        return nlohmann::json::object();
    }
    // Only good dumps are kept, so a failure message can still show the last known screen after a
    // dump has failed.
    last_dump_ = parsed;
    return parsed;
}

// Takes at least one dump, even with a timeout of 0. There is no sleep of its own, because dump()
// already waits for the client; the last dump may run past the deadline by its own timeout.
std::optional<nlohmann::json> TavruneClient::wait_until(
    const std::function<bool(const nlohmann::json&)>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    do {
        auto current = dump();
        // A failed dump ends the wait at once; asking again would only add the same failure many
        // times.
        if (!current.contains("windows")) {
            return std::nullopt;
        }
        if (ready(current)) {
            return current;
        }
    } while (Clock::now() < deadline);
    return std::nullopt;
}

// The label must match exactly, and of several equal ones the first in the dump is returned. A
// widget without a label counts as having an empty one.
std::optional<Widget> TavruneClient::find_widget(const nlohmann::json& dump,
                                                 std::string_view label) {
    for (const auto& window : dump.value("windows", nlohmann::json::array())) {
        for (const auto& widget : window["widgets"]) {
            if (widget.value("label", "") == label) {
                return widget;
            }
        }
    }
    return std::nullopt;
}

std::vector<Widget> TavruneClient::find_by_type(const nlohmann::json& dump, std::string_view type) {
    std::vector<Widget> found;
    for (const auto& window : dump.value("windows", nlohmann::json::array())) {
        for (const auto& widget : window["widgets"]) {
            if (widget.value("type", "") == type) {
                found.push_back(widget);
            }
        }
    }
    return found;
}

std::optional<nlohmann::json> TavruneClient::find_window(const nlohmann::json& dump,
                                                         std::string_view title) {
    for (const auto& window : dump.value("windows", nlohmann::json::array())) {
        if (window.value("title", "") == title) {
            return window;
        }
    }
    return std::nullopt;
}

// Halves round down: x 10 and width 25 give 22, which still lies inside the widget.
ui::testing::Point TavruneClient::centre_of(const Widget& widget) {
    return {widget["x"].get<int>() + widget["w"].get<int>() / 2,
            widget["y"].get<int>() + widget["h"].get<int>() / 2};
}

bool TavruneClient::click_label(std::string_view label, std::chrono::milliseconds timeout) {
    const auto found = wait_until(
        [&](const nlohmann::json& current) { return find_widget(current, label).has_value(); },
        timeout);
    if (!found) {
        return false;
    }
    // Searches the very dump that met the condition, so the label is certain to be found there and
    // the position belongs to that state of the screen.
    click(centre_of(*find_widget(*found, label)));
    return true;
}

void TavruneClient::click(ui::testing::Point at, int button) {
    // The input functions take no display themselves; this object points them to the client's X
    // server for as long as it lives, here and in the methods below.
    const ui::testing::TargetDisplay target(x_);
    ui::testing::click(at, button);
}

void TavruneClient::move_to(ui::testing::Point at) {
    const ui::testing::TargetDisplay target(x_);
    ui::testing::move_to(at);
}

void TavruneClient::type_text(std::string_view text) {
    const ui::testing::TargetDisplay target(x_);
    ui::testing::type_text(text);
}

void TavruneClient::key_combo(std::string_view combo) {
    const ui::testing::TargetDisplay target(x_);
    ui::testing::key_combo(combo);
}

// A window is in the dump before its pixels are on the screen, so there are two waits, one for the
// title and one for the paint. Each has the full timeout, so together they may take twice as long.
bool TavruneClient::wait_until_painted(std::string_view title, std::chrono::milliseconds timeout) {
    const auto shown = wait_until(
        [&](const nlohmann::json& current) { return find_window(current, title).has_value(); },
        timeout);
    if (!shown) {
        return false;
    }
    const auto window = *find_window(*shown, title);
    const ui::testing::TargetDisplay target(x_);
    const int screen_w = DisplayWidth(x_, DefaultScreen(x_));
    const int screen_h = DisplayHeight(x_, DefaultScreen(x_));
    // X refuses to read outside the screen, so the area is cut to it: on a screen 1280 wide, a
    // window at x 1000 with width 400 is read over 280 columns.
    const int x = std::clamp(window["x"].get<int>(), 0, screen_w - 1);
    const int y = std::clamp(window["y"].get<int>(), 0, screen_h - 1);
    const int w = std::min(window["w"].get<int>(), screen_w - x);
    const int h = std::min(window["h"].get<int>(), screen_h - y);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const auto area = ui::testing::read_screen(x, y, w, h);
        // Each pixel has four bytes, of which the fourth is left out. One pixel that is not black
        // is enough, so a window that is black all over runs into the timeout.
        for (std::size_t i = 0; i < area.pixels.size(); i += 4) {
            if (area.pixels[i] | area.pixels[i + 1] | area.pixels[i + 2]) {
                return true;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::optional<nlohmann::json> TavruneClient::wait_for_connect_screen(
    std::chrono::milliseconds timeout) {
    const auto form = wait_until(
        [](const nlohmann::json& current) {
            const auto main = find_window(current, "tavrune");
            // The form counts only when no other window is open, since a second one could cover it
            // or take the input. The main window is wrapped as a small dump of its own so that
            // find_by_type() can search it.
            return main && current["windows"].size() == 1 &&
                   !find_by_type({{"windows", {*main}}}, "Fl_Input").empty();
        },
        timeout);
    if (!form || !wait_until_painted("tavrune", timeout)) {
        return std::nullopt;
    }
    return form;
}

// True means only that the input was sent; whether the session came up shows in later dumps. The
// button is looked up before the first click, so a wrong label leaves the form as it was.
bool TavruneClient::connect(std::string_view nickname, std::string_view connect_label) {
    const auto form = wait_for_connect_screen();
    if (!form) {
        return false;
    }
    const auto button = find_widget(*form, connect_label);
    if (!button) {
        return false;
    }
    // The first Fl_Input in the dump is taken as the nickname field, so the order of the form's
    // inputs matters here.
    click(centre_of(find_by_type(*form, "Fl_Input").front()));
    // Clears a name that the settings filled in; otherwise the typed text would be added to it.
    key_combo("ctrl+a");
    key_combo("BackSpace");
    type_text(nickname);
    click(centre_of(*button));
    return true;
}

// Takes the whole screen, not just the client's window.
std::filesystem::path TavruneClient::screenshot(std::string_view suffix) {
    const ui::testing::TargetDisplay target(x_);
    return ui::testing::save_png(ui::testing::read_screen(), ui::testing::artifact_name(suffix));
}

// Reads an area of one pixel, so the wanted pixel is at 0, 0 within it while x and y count from
// the screen's corner.
std::uint32_t TavruneClient::pixel(int x, int y) {
    const ui::testing::TargetDisplay target(x_);
    return ui::testing::pixel_at(ui::testing::read_screen(x, y, 1, 1), 0, 0);
}

bool TavruneClient::request_close(std::string_view title) {
    return ui::testing::send_close_request(display_, title);
}

std::optional<unsigned long> TavruneClient::x_window(std::string_view title) {
    return ui::testing::find_titled_window(x_, title);
}

std::string TavruneClient::log_text() const {
    return run_log_text(run_folder_);
}

// A file that is not there gives nullopt, which keeps it apart from one that is there but empty.
std::optional<std::string> TavruneClient::settings_text() const {
    const auto path = config_folder_ / "tavrune" / "settings.json";
    if (!std::filesystem::exists(path)) {
        return std::nullopt;
    }
    return read_file(path);
}

bool TavruneClient::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) const {
    return wait_for_run_log(run_folder_, text, timeout);
}

// With a launcher the status is the launcher's, and the client must have ended too. Both waits
// share one deadline, so the timeout holds for the two together.
std::optional<int> TavruneClient::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The process takes seconds as a fraction: 1500 ms become 1.5.
    const int status = process_->wait_exit(std::chrono::duration<double>(timeout).count());
    if (status < 0) {
        return std::nullopt;
    }
    // A client whose launcher was ended runs on without it.
    while (launched_ && launched_client_->running()) {
        if (Clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status;
}

bool TavruneClient::running() {
    if (!launched_) {
        return process_->running();
    }
    // Reaps a launcher that has ended; its client may run on.
    process_->running();
    // Before the constructor has found the client there is nothing pinned, and the answer is
    // false.
    return launched_client_ && launched_client_->running();
}

bool TavruneClient::signal_launcher(int number) {
    return launched_ && process_ && process_->signal(number);
}

// Reaches the launcher's whole process group, so also those of its children that have stayed in
// it. Without a launcher nothing is sent and the result is false.
bool TavruneClient::signal_launcher_group(int number) {
    return launched_ && process_ && process_->signal_group(number);
}

// Goes to the client itself and never to the launcher, which has the two methods above.
bool TavruneClient::signal(int number) {
    if (!launched_) {
        return process_->signal(number);
    }
    return launched_client_ && launched_client_->signal(number).ok();
}

}  // namespace e2e
