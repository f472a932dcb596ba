#include "desktop/shutdown.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "client/config/settings_file.hpp"
#include "desktop/thread_start.hpp"
#include "log.hpp"

namespace desktop {
namespace {

struct Done {};

constexpr std::chrono::milliseconds SHUTDOWN_PAUSE{50};
constexpr std::chrono::seconds SHUTDOWN_WAIT{2};

// The workers' threads, taken from the App; those not joined when it goes are left to end
// with the process.
class WorkerThreads {
  public:
    explicit WorkerThreads(App& app)
        : threads_{std::exchange(app.voice_thread, std::nullopt),
                   std::exchange(app.network_thread, std::nullopt),
                   std::exchange(app.screen_thread, std::nullopt)} {}
    WorkerThreads(WorkerThreads&&) = default;
    WorkerThreads& operator=(WorkerThreads&&) = delete;
    ~WorkerThreads() {
        for (std::optional<std::thread>& thread : threads_) {
            if (thread && thread->joinable()) {
                thread->detach();
            }
        }
    }

    void join() {
        for (std::optional<std::thread>& thread : threads_) {
            if (thread && thread->joinable()) {
                thread->join();
            }
        }
    }

  private:
    std::array<std::optional<std::thread>, 3> threads_;
};

}  // namespace

bool shut_down(App& app) {
    spdlog::logger& log = log::app();
    log.info("Shutting down");
    if (app.main_window) {
        client::config::WindowSettings& window = app.settings.window;
        window.width = app.main_window->w();
        window.height = app.main_window->h();
        window.x = app.main_window->x();
        window.y = app.main_window->y();
    }
    client::config::save_settings(app.settings);

    // A worker that stopped taking commands delays the exit by about 2 s in all: the sends
    // and the wait for the workers share one deadline.
    const auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_PAUSE + SHUTDOWN_WAIT;
    app.voice_latest.drop_waiting();
    app.screen_latest.drop_waiting();
    app.voice_tx.send_until(client::VoiceCommand::Stop{}, deadline);
    app.net_tx.send_until(client::NetCommand::Disconnect{}, deadline);
    std::this_thread::sleep_for(SHUTDOWN_PAUSE);
    app.voice_tx.send_until(client::VoiceCommand::Shutdown{}, deadline);
    app.net_tx.send_until(client::NetCommand::Shutdown{}, deadline);
    app.screen_tx.send_until(client::ScreenCommand::Shutdown{}, deadline);
    remove_tray_icon(app);

    auto [done_tx, done_rx] = platform::bounded<Done>(1);
    auto joiner = start_thread("shutdown-joiner",
                               [threads = WorkerThreads(app), done = std::move(done_tx)]() mutable {
                                   threads.join();
                                   done.try_send(Done{});
                               });
    if (!joiner) {
        log.error("{}; exiting without waiting for the threads", joiner.error().message);
        return false;
    }
    // Never joined: a hung worker must not keep the process alive.
    joiner->detach();

    if (done_rx.recv_until(deadline)) {
        log.info("Shutdown complete");
        return true;
    }
    log.warn("Shutdown timed out — threads still running, exiting anyway");
    return false;
}

}  // namespace desktop
