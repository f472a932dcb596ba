// What the voice engine tells a user reaches the run log as well, through the real client
// against a real dovrel: the error line's voice texts (no sound server, no microphone, no
// speakers), and a refused real-time priority, once however often voice starts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "e2e/private_pulse.hpp"
#include "support/pulse_daemon.hpp"
#include "support/tavrune_driver.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// pactl on the daemon at `server`; false (with the output in a test failure) when it fails.
bool pactl(const std::string& server, const std::string& arguments) {
    const std::string command = "PULSE_SERVER=" + server + " pactl " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return false;
    }
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    if (::pclose(pipe) != 0) {
        ADD_FAILURE() << command << ": " << output;
        return false;
    }
    return true;
}

// A daemon of the test's own with one null sink and no microphone; `server` reaches it once it
// answers.
class SoundServer {
  public:
    explicit SoundServer(const std::filesystem::path& folder)
        : server_("unix:" + (folder / "pulse/native").string()),
          daemon_(e2e::start_private_pulse(folder)) {}
    ~SoundServer() {
        if (daemon_) {
            daemon_->stop(5s);
        }
    }
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    bool wait_ready() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (daemon_ && daemon_->running() && std::chrono::steady_clock::now() < deadline) {
            if (::system(("PULSE_SERVER=" + server_ + " pactl info >/dev/null 2>&1").c_str()) ==
                0) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    const std::string& server() const { return server_; }

  private:
    std::string server_;
    std::optional<spawn::Child> daemon_;
};

enum class Machine { NoSoundServer, NoMicrophone, NoSpeakers };

struct ErrorCase {
    const char* name;
    Machine machine;
    const char* shown;
};

void PrintTo(const ErrorCase& error, std::ostream* out) {
    *out << error.name;
}

class VoiceErrorLog : public ::testing::TestWithParam<ErrorCase> {};

// A user who missed the 5 s line finds it in the run log, word for word.
TEST_P(VoiceErrorLog, TheErrorLinesTextIsLogged) {
    const ErrorCase& error = GetParam();
    e2e::Dovrel relay;
    e2e::TempFolder folder;
    ui::testing::XServer x_server;
    std::optional<SoundServer> sound;
    // Nothing serves a socket in an empty folder.
    std::string server = "unix:" + (folder.path() / "native").string();
    if (error.machine != Machine::NoSoundServer) {
        sound.emplace(folder.path() / "pulse");
        ASSERT_TRUE(sound->wait_ready());
        server = sound->server();
    }
    if (error.machine == Machine::NoSpeakers) {
        ASSERT_TRUE(pactl(server, "load-module module-null-source source_name=mic rate=48000"));
        ASSERT_TRUE(pactl(server, "set-default-source mic"));
        ASSERT_TRUE(pactl(server, "unload-module module-null-sink"));
    }
    TavruneClient client(x_server, e2e::ClientOptions()
                                       .with_settings(e2e::basic_settings("alice", relay.address()))
                                       .with_variable("PULSE_SERVER", server));
    ASSERT_TRUE(client.connect("alice"));
    const auto shown = client.wait_until([&](const Json& dump) {
        return TavruneClient::find_widget(dump, error.shown).has_value();
    });
    ASSERT_TRUE(shown) << client.last_dump().dump(1) << client.log_text();
    client.screenshot(error.name);
    EXPECT_TRUE(client.wait_for_log(std::string("[client::voice] [warning] ") + error.shown))
        << client.log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Machines, VoiceErrorLog,
    ::testing::Values(
        ErrorCase{"NoSoundServer", Machine::NoSoundServer,
                  "Start failed: No default output device available: No sound server answers: "
                  "start PulseAudio or PipeWire's pipewire-pulse"},
        ErrorCase{"NoMicrophone", Machine::NoMicrophone,
                  "Input device: No default input device available"},
        ErrorCase{"NoSpeakers", Machine::NoSpeakers,
                  "Output device: No default output device available"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Real-time scheduling refused (a real-time priority limit of 0, and for root no CAP_SYS_NICE
// either): every audio worker of both sessions is refused, the log says so once.
TEST(RealTimeRefusal, IsLoggedOnceHoweverOftenVoiceStarts) {
    e2e::Dovrel relay;
    e2e::TempFolder folder;
    ui::testing::XServer x_server;
    e2e::PulseDaemon pulse(folder.path() / "pulse");
    ASSERT_TRUE(pulse.ready());
    std::vector<std::string> wrapper;
    if (::geteuid() == 0) {
        wrapper = {"setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"};
    }
    wrapper.insert(wrapper.end(), {"prlimit", "--rtprio=0"});
    e2e::ClientOptions options = e2e::ClientOptions()
                                     .with_settings(e2e::basic_settings("alice", relay.address()))
                                     .with_wrapper(wrapper);
    for (const auto& [name, value] : pulse.environment()) {
        options.with_variable(name, value);
    }
    TavruneClient client(x_server, options);

    for (std::size_t session = 1; session <= 2; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        ASSERT_TRUE(client.connect("alice"));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (occurrences(client.log_text(), "Voice engine ready") < session) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << client.log_text();
            std::this_thread::sleep_for(20ms);
        }
        if (session == 1) {
            ASSERT_TRUE(client.click_label("Disconnect", 30s)) << client.log_text();
        }
    }
    // Its workers have all started and ended once the client has.
    ASSERT_TRUE(client.request_close("tavrune"));
    ASSERT_TRUE(client.wait_exit(30s)) << client.log_text();

    const std::string log = client.log_text();
    EXPECT_EQ(occurrences(log,
                          "[audio::platform] [warning] Real-time scheduling (SCHED_FIFO) was "
                          "refused: audio workers run at normal priority. To grant it, give "
                          "this user a real-time priority limit of 12 or more (a line "
                          "\"<user name> - rtprio 12\" in /etc/security/limits.conf) and log "
                          "in again"),
              1U)
        << log;
    EXPECT_EQ(occurrences(log, "Real-time scheduling"), 1U) << log;
    EXPECT_EQ(occurrences(log, "MMCSS"), 0U) << log;
}

}  // namespace
