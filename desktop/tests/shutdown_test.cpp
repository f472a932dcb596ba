/*
 * Runs the real shutdown against threads that only note the commands they receive. The starter
 * hands these threads to create_app, shut_down sends them their last commands and waits, and the
 * tests read the shared record, the log and the settings file. One test covers workers that end
 * promptly, the other a voice worker that outlasts the wait. Settings go to a temporary directory,
 * which has to be in place before the App is created.
 */
#include <chrono>
#include <mutex>

#include "app_fixture.hpp"
#include "client/config/settings_file.hpp"
#include "desktop/shutdown.hpp"

namespace desktop {
namespace {

// Workers that record the commands they take in one shared order and end on Shutdown; a
// hanging voice worker never ends.
struct RecordingWorkers {
    // Guards order, which three worker threads append to and the test reads.
    std::mutex mutex;
    std::vector<std::string> order;
    // Read by the voice thread without the lock, so set it before create_app starts that thread.
    bool voice_hangs = false;

    void note(std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
    }

    template <typename Command, typename Shutdown>
    void run(const std::string& name, platform::Receiver<Command> commands) {
        // Each wait has its own ten-second limit, so a worker that never gets its Shutdown still
        // ends.
        while (auto received = commands.recv_until(std::chrono::steady_clock::now() +
                                                   std::chrono::seconds(10))) {
            const bool last = std::holds_alternative<Shutdown>(received->payload);
            // Writes "voice shutdown" for the last command and the name with the payload's variant
            // index for others.
            note(name + (last ? " shutdown" : " " + std::to_string(received->payload.index())));
            if (last) {
                break;
            }
        }
        // Four seconds is longer than the shutdown waits, but finite, so the thread can still be
        // joined.
        if (name == "voice" && voice_hangs) {
            std::this_thread::sleep_for(std::chrono::seconds(4));
        }
    }

    // The threads keep a pointer to this object, so it must outlive them; the tests declare it
    // before the App. Each receiver is moved into its thread, which becomes its sole owner.
    WorkerStarter starter() {
        WorkerStarter start;
        start.voice = [this](VoiceWorkerEnds ends) -> platform::Result<std::thread> {
            return std::thread([this, commands = std::move(ends.commands)]() mutable {
                run<client::VoiceCommand, client::VoiceCommand::Shutdown>("voice",
                                                                          std::move(commands));
            });
        };
        start.screen = [this](ScreenWorkerEnds ends) -> platform::Result<std::thread> {
            return std::thread([this, commands = std::move(ends.commands)]() mutable {
                run<client::ScreenCommand, client::ScreenCommand::Shutdown>("screen",
                                                                            std::move(commands));
            });
        };
        start.network = [this](NetworkWorkerEnds ends) -> platform::Result<std::thread> {
            return std::thread([this, commands = std::move(ends.commands)]() mutable {
                run<client::NetCommand, client::NetCommand::Shutdown>("network",
                                                                      std::move(commands));
            });
        };
        return start;
    }
};

class ShutdownTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart; remove_all clears what
        // an earlier process with the same id left behind.
        home_ = std::filesystem::temp_directory_path() /
                ("desktop-shutdown-" + std::to_string(::getpid()));
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_);
        ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }
    std::filesystem::path home_;
};

TEST_F(ShutdownTest, StopsTheWorkersInOrderAndCompletes) {
    RecordingWorkers workers;
    auto app = create_app(workers.starter());
    ASSERT_TRUE(app);
    testing::LogCapture log("tavrune::app");
    // Changed in memory only, so finding it in the file at the end proves that the shutdown saved
    // the settings.
    app.value()->settings.user.nickname = "last words";

    EXPECT_TRUE(shut_down(*app.value()));

    // The index is taken from the variant itself, so reordering its alternatives does not break
    // the expected record.
    const std::string stop =
        std::to_string(client::VoiceCommand::Payload(client::VoiceCommand::Stop{}).index());
    const std::string disconnect =
        std::to_string(client::NetCommand::Payload(client::NetCommand::Disconnect{}).index());
    std::lock_guard lock(workers.mutex);
    // Each worker takes its commands in order, and the stop and the disconnect came 50 ms
    // before any shutdown; between the workers the order is theirs.
    const auto of = [&](const std::string& worker) {
        std::vector<std::string> commands;
        for (const std::string& entry : workers.order) {
            if (entry.starts_with(worker + " ")) {
                commands.push_back(entry.substr(worker.size() + 1));
            }
        }
        return commands;
    };
    EXPECT_EQ(of("voice"), (std::vector<std::string>{stop, "shutdown"}));
    EXPECT_EQ(of("network"), (std::vector<std::string>{disconnect, "shutdown"}));
    EXPECT_EQ(of("screen"), (std::vector<std::string>{"shutdown"}));
    // Two commands each for voice and network and one for screen. The first two must be the stop
    // and the disconnect, in either order.
    ASSERT_EQ(workers.order.size(), 5U);
    EXPECT_FALSE(workers.order[0].ends_with("shutdown"));
    EXPECT_FALSE(workers.order[1].ends_with("shutdown"));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"info Shutting down", "info Shutdown complete"}));
    EXPECT_EQ(client::config::parse_settings(home_ / "tavrune" / "settings.json")->user.nickname,
              "last words");
}

// The voice worker takes its Shutdown and then sleeps for 4 s, so the wait ends at about 2 s with
// false. The final 2.2 s sleep carries the test past the 4 s mark, before the worker record is
// destroyed.
TEST_F(ShutdownTest, AHangingWorkerLeadsToTheTimeOutAfterTwoSeconds) {
    RecordingWorkers workers;
    workers.voice_hangs = true;
    auto app = create_app(workers.starter());
    ASSERT_TRUE(app);
    testing::LogCapture log("tavrune::app");

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(shut_down(*app.value()));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(seconds, 2.0);
    // Stays below the 4 s sleep, so a shutdown that waited for the hung thread would fail here.
    EXPECT_LT(seconds, 3.5);
    EXPECT_EQ(log.lines().back(),
              "warning Shutdown timed out — threads still running, exiting anyway");
    // The joiner still holds the hung thread; let it finish before the test ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
}

}  // namespace
}  // namespace desktop
