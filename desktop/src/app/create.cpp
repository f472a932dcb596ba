/*
 * Builds the App and starts its voice, screen and network workers, in that order. One set of
 * channels is split up: the App's constructor takes the UI ends first, then each starter gets the
 * ends its worker needs. If a later worker fails to start, the earlier ones are shut down and
 * joined before the error is returned.
 */
#include <FL/Fl.H>

#include "app/theme.hpp"
#include "client/config/settings_file.hpp"
#include "desktop/app.hpp"
#include "i18n/i18n.hpp"

namespace desktop {
namespace {

// A worker that cannot start leaves the ones started before it running: they are told to end
// and joined, so the App can be dropped and the error reported.
platform::Error stop_started_workers(App& app, platform::Error error) {
    if (app.voice_thread) {
        app.send_voice(client::VoiceCommand::Shutdown{});
    }
    if (app.screen_thread) {
        app.send_screen(client::ScreenCommand::Shutdown{});
    }
    // The network worker starts last, so only these two can be running here. Shutdown goes out
    // before the joins, since a join would otherwise wait on a thread that was not told to end.
    for (auto* thread : {&app.voice_thread, &app.screen_thread}) {
        if (*thread && (*thread)->joinable()) {
            (*thread)->join();
        }
    }
    return error;
}

}  // namespace

platform::Result<std::unique_ptr<App>> create_app(const WorkerStarter& workers) {
    // FLTK's first lock call switches on its thread support, so it has to come before the workers
    // start.
    if (Fl::lock() != 0) {
        return platform::fail("the GUI toolkit has no thread support");
    }
    Fl::visible_focus(0);
    apply_theme();

    const client::Waker waker(wake_ui);
    client::WorkerChannels channels = client::make_worker_channels();
    auto app = std::make_unique<App>(channels);

    auto voice = workers.voice(VoiceWorkerEnds{std::move(channels.voice_event_tx), channels.net_tx,
                                               std::move(channels.voice_rx), app->meters,
                                               app->mic_test_shared, waker});
    // No worker runs yet, so there is nothing to stop.
    if (!voice) {
        return voice.error();
    }
    app->voice_thread = std::move(voice).value();

    // The output level comes from the same meters the voice worker was given.
    auto screen = workers.screen(ScreenWorkerEnds{
        std::move(channels.screen_event_tx), channels.net_tx, std::move(channels.screen_rx),
        app->stream_stats, app->meters.output_level, waker});
    if (!screen) {
        return stop_started_workers(*app, screen.error());
    }
    app->screen_thread = std::move(screen).value();

    auto network = workers.network(NetworkWorkerEnds{std::move(channels.net_rx),
                                                     std::move(channels.net_event_tx),
                                                     channels.voice_tx, channels.screen_tx, waker});
    if (!network) {
        return stop_started_workers(*app, network.error());
    }
    app->network_thread = std::move(network).value();

    app->settings = client::config::load_settings();
    i18n::init(app->settings.language);
    return app;
}

// Receivers are moved out but senders are copied, so create_app can still hand the senders to the
// workers.
App::App(client::WorkerChannels& channels)
    : net_tx(channels.net_tx),
      net_events(std::move(channels.net_events)),
      voice_tx(channels.voice_tx),
      voice_events(std::move(channels.voice_events)),
      screen_tx(channels.screen_tx),
      screen_events(std::move(channels.screen_events)) {}

void App::send_net(client::NetCommand command) {
    net_tx.send(std::move(command));
}
void App::send_voice(client::VoiceCommand command) {
    voice_latest.send(std::move(command));
}
void App::send_screen(client::ScreenCommand command) {
    screen_latest.send(std::move(command));
}

}  // namespace desktop
