/*
 * Runs a desktop App in a test without real workers and without the user's own settings. AppTest
 * makes a private folder, empties the UI message queue and creates the App with the starters of
 * WorkerDoubles, which keep the channel ends and return threads that end at once. The test then
 * calls handlers and reads what the App sent with net_commands() and its siblings. LogCapture
 * stands apart: it replaces one named logger with a buffer in memory.
 */
#pragma once

// An App whose three workers are doubles: each keeps the worker's channel ends, so a test
// feeds events in and reads the commands out, and every handler runs headless.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/ui_message.hpp"

namespace desktop::testing {

// Lines ("level message") of one log target while the capture lives.
class LogCapture {
  public:
    // The buffer keeps the last 4096 lines; beyond that the oldest are overwritten and no longer
    // counted.
    explicit LogCapture(std::string target)
        : target_(std::move(target)),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        sink_->set_pattern("%l %v");
        // register_logger() throws when the name is taken, so a logger already registered for the
        // target has to go first.
        spdlog::drop(target_);
        auto logger = std::make_shared<spdlog::logger>(target_, sink_);
        // A new logger starts at level info, which would leave debug and trace lines out of the
        // capture.
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    ~LogCapture() { spdlog::drop(target_); }
    // A copy's destructor would unregister the logger while the other capture is still in use.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> lines = sink_->last_formatted();
        for (std::string& line : lines) {
            // Each formatted line carries its line ending; without it a test can compare a whole
            // line, such as "info Tray icon docked".
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
        }
        return lines;
    }
    // Counts lines, not occurrences: a line that holds the text twice adds 1. The level is part of
    // the line and can be matched too.
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : lines()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

  private:
    std::string target_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

struct WorkerDoubles {
    // Empty until create_app() has called the matching starter, so the command functions below may
    // be used only after that.
    std::optional<VoiceWorkerEnds> voice;
    std::optional<ScreenWorkerEnds> screen;
    std::optional<NetworkWorkerEnds> network;

    // Keeps the ends; each thread ends at once.
    WorkerStarter starter() {
        // The starters capture this, so the doubles must stay where they are for as long as a
        // starter may be called.
        WorkerStarter start;
        start.voice = [this](VoiceWorkerEnds ends) -> platform::Result<std::thread> {
            voice.emplace(std::move(ends));
            return std::thread([] {});
        };
        start.screen = [this](ScreenWorkerEnds ends) -> platform::Result<std::thread> {
            screen.emplace(std::move(ends));
            return std::thread([] {});
        };
        start.network = [this](NetworkWorkerEnds ends) -> platform::Result<std::thread> {
            network.emplace(std::move(ends));
            return std::thread([] {});
        };
        return start;
    }

    // Takes what is queued now without waiting. The commands leave the channel, so a second call
    // returns only what was sent in between.
    template <typename Command>
    static std::vector<Command> drain(platform::Receiver<Command>& commands) {
        std::vector<Command> taken;
        while (auto received = commands.try_recv()) {
            taken.push_back(std::move(*received));
        }
        return taken;
    }
    std::vector<client::NetCommand> net_commands() { return drain(network->commands); }
    std::vector<client::VoiceCommand> voice_commands() { return drain(voice->commands); }
    std::vector<client::ScreenCommand> screen_commands() { return drain(screen->commands); }
};

// A private settings folder and English texts for every test.
class AppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs that run side by side apart, and the test name keeps
        // the tests of one program apart.
        home_ = std::filesystem::temp_directory_path() /
                ("desktop-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_ / "config");
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("LANGUAGE", "en", 1);
        // The queue is not part of the App, so messages left by an earlier test are taken out and
        // dropped here.
        take_ui_messages();
        auto created = create_app(doubles_.starter());
        // On failure this leaves SetUp with app_ null; the test body is then skipped, and TearDown
        // copes with the null pointer.
        ASSERT_TRUE(created) << created.error().message;
        app_ = std::move(created).value();
        // The doubles' threads end at once; joining them keeps the test's threads tidy.
        for (auto* thread : {&app_->voice_thread, &app_->screen_thread, &app_->network_thread}) {
            if (*thread && (*thread)->joinable()) {
                (*thread)->join();
            }
        }
    }
    void TearDown() override {
        // The App goes before its folder, so that nothing it may still write while closing brings
        // the folder back.
        app_.reset();
        std::filesystem::remove_all(home_);
    }

    std::filesystem::path settings_file() const {
        return home_ / "config" / "tavrune" / "settings.json";
    }

    std::filesystem::path home_;
    WorkerDoubles doubles_;
    std::unique_ptr<App> app_;
};

// Null when the message holds another alternative. The result points into the message, so the
// message has to outlive it; a temporary would leave it dangling.
template <typename Alternative, typename Message>
const Alternative* as(const Message& message) {
    return std::get_if<Alternative>(&message.payload);
}

}  // namespace desktop::testing
