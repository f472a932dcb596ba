#include "desktop/shutdown.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client/config/settings_file.hpp"
#include "log.hpp"

namespace desktop {
namespace {

struct Done {};

constexpr std::chrono::milliseconds SHUTDOWN_PAUSE{50};
constexpr std::chrono::seconds SHUTDOWN_WAIT{2};

void shutdown_joiner(std::optional<std::thread> voice, std::optional<std::thread> network,
                     std::optional<std::thread> screen, platform::Sender<Done> done) {
    for (std::optional<std::thread>* thread : {&voice, &network, &screen}) {
        if (*thread && (*thread)->joinable()) {
            (*thread)->join();
        }
    }
    done.try_send(Done{});
}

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
    try {
        // Never joined: a hung worker must not keep the process alive.
        std::thread(shutdown_joiner, std::exchange(app.voice_thread, std::nullopt),
                    std::exchange(app.network_thread, std::nullopt),
                    std::exchange(app.screen_thread, std::nullopt), std::move(done_tx))
            .detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "tavrune: cannot start the shutdown joiner: %s\n", error.what());
        std::exit(1);
    }

    if (done_rx.recv_until(deadline)) {
        log.info("Shutdown complete");
        return true;
    }
    log.warn("Shutdown timed out — threads still running, exiting anyway");
    return false;
}

}  // namespace desktop
