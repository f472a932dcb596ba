// The engine's start where nothing can play: with no sound server at all the error says what to
// start; with a server that has no output device it says only that, since starting a server
// would not help there.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "audio/engine.hpp"
#include "e2e/private_pulse.hpp"
#include "tool_output.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of the test's own, removed with it.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "engine-speakers-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// PULSE_SERVER for the test's span; the variable is as before afterwards.
class PulseServerVariable {
  public:
    explicit PulseServerVariable(const std::string& value) {
        if (const char* old = std::getenv("PULSE_SERVER")) {
            saved_ = old;
        }
        ::setenv("PULSE_SERVER", value.c_str(), 1);
    }
    ~PulseServerVariable() {
        if (saved_) {
            ::setenv("PULSE_SERVER", saved_->c_str(), 1);
        } else {
            ::unsetenv("PULSE_SERVER");
        }
    }
    PulseServerVariable(const PulseServerVariable&) = delete;
    PulseServerVariable& operator=(const PulseServerVariable&) = delete;

  private:
    std::optional<std::string> saved_;
};

std::string start_error() {
    auto engine = audio::AudioEngine::start(audio::AudioSettings{});
    if (engine) {
        (*engine)->stop();
        return "";
    }
    return engine.error().message;
}

// A socket left behind by a server that is gone: bound, but nobody listens on it.
TEST(EngineWithoutSpeakers, NoSoundServerNamesTheServerToStart) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path socket_path = folder.path() / "native";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);

    PulseServerVariable server("unix:" + socket_path.string());
    EXPECT_EQ(start_error(),
              "No default output device available: No sound server answers: start PulseAudio or "
              "PipeWire's pipewire-pulse");
    ::close(fd);
}

TEST(EngineWithoutSpeakers, AServerWithoutAnOutputDeviceSaysOnlyThat) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    std::optional<spawn::Child> daemon = e2e::start_private_pulse(folder.path());
    ASSERT_TRUE(daemon);
    const std::string server = "PULSE_SERVER=unix:" + (folder.path() / "pulse/native").string();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pulse_test::run(server + " pactl info").status != 0) {
        ASSERT_TRUE(daemon->running()) << "the daemon ended";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon does not answer";
        std::this_thread::sleep_for(50ms);
    }
    // The daemon's one sink goes: a server that runs with no output device at all.
    const pulse_test::CommandRun unloaded =
        pulse_test::run(server + " pactl unload-module module-null-sink");
    ASSERT_EQ(unloaded.status, 0) << unloaded.output;
    const pulse_test::CommandRun sinks = pulse_test::run(server + " pactl list short sinks");
    ASSERT_EQ(sinks.status, 0) << sinks.output;
    ASSERT_EQ(sinks.output, "");

    PulseServerVariable variable("unix:" + (folder.path() / "pulse/native").string());
    EXPECT_EQ(start_error(), "No default output device available");
    daemon->stop(5s);
}

}  // namespace
