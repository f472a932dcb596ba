/*
 * Runs one probe session: the network thread, optional voice and screen roles, a script thread
 * that reads commands, and a main loop that plays the App. Commands leave the script through the
 * channels; events come back to the main loop, which offers them to the roles, prints them and
 * notes the outcome. The script thread reports its state through ScriptRun, and the main loop
 * decides when to end and with which status. Shutdown has a fixed order: script, screen, voice,
 * network.
 */
#include "probe.hpp"

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "app_events.hpp"
#include "client/network.hpp"
#include "forwarded.hpp"
#include "platform/wake.hpp"
#include "script.hpp"

namespace client_probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper limit for one pass, so that a flood of events cannot keep the loop from the voice and
// screen work or from its exit checks.
constexpr std::size_t kNetEventsPerPass = 256;
constexpr auto kLingerAfterInput = 1s;
// The workers' receivers are polled; the Waker only tells of App events.
constexpr auto kPollInterval = 2ms;

// The script's thread: lines in order, each parsed and run as it arrives.
struct ScriptRun {
    std::atomic<bool> done{false};
    std::optional<int> exit_status;
    bool quit = false;
    bool connect_requested = false;
    Clock::time_point connect_started{};
    std::mutex mutex;  // guards the fields above but done
};

// Works on its own context and copies the results into run after each command. Ends on a stop
// request, a failure, a quit or the end of the input.
void run_script(std::stop_token stop, relay_probe::LineReader& input, ScriptContext context,
                ScriptRun& run) {
    std::size_t line_number = 0;
    // Called after each command and not just at the end: while a later wait-for blocks this
    // thread, the main loop must already know that a connect was requested, or its time-out could
    // not fire.
    auto publish = [&] {
        std::lock_guard lock(run.mutex);
        run.exit_status = context.exit_status;
        run.quit = context.quit;
        run.connect_requested = context.connect_requested;
        run.connect_started = context.connect_started;
    };
    while (!stop.stop_requested() && !context.exit_status && !context.quit) {
        auto line = input.next();
        if (!line) {
            if (input.finished()) {
                break;
            }
            context.sleep_until(Clock::now() + kPollInterval);
            continue;
        }
        // Counted before blank lines and comments are skipped, so an error names the line as it
        // stands in the input.
        ++line_number;
        // The first test is also true for an empty line, which keeps front() from being called on
        // one. A comment needs its # in the first column; an indented one goes to the parser.
        if (line->find_first_not_of(" \t\r") == std::string::npos || line->front() == '#') {
            continue;
        }
        if (!line->empty() && line->back() == '\r') {
            line->pop_back();
        }
        auto action = parse_script_line(*line, line_number);
        if (!action) {
            context.fail(kExitBadInput, action.error().message);
            break;
        }
        (*action)(context);
        publish();
    }
    // Covers the paths that break out of the loop. It comes before done is set, so a main loop
    // that sees done while holding the mutex has already been able to see the final exit status.
    publish();
    run.done = true;
}

}  // namespace

int run_probe(const Options& options, relay_probe::LineReader& input, std::ostream& out) {
    EventLog log(out);
    Users users;
    ConnectionOutcome outcome;
    client::WorkerChannels channels = client::make_worker_channels();

    auto [notifier, waiter] = platform::make_wake();
    auto shared_notifier = std::make_shared<platform::WakeNotifier>(std::move(notifier));
    client::Waker waker([shared_notifier] { shared_notifier->notify(); });

    // Copied now because the original sender is moved into the network thread below. The script
    // and the screen role send through this copy.
    platform::Sender<client::ScreenCommand> app_screen_tx = channels.screen_tx;
    std::unique_ptr<VoiceApp> voice;
    if (options.voice) {
        // Built before the moves below, while channels still holds all its ends, and before the
        // screen inputs, which take the output level from it.
        voice = std::make_unique<VoiceApp>(*options.voice, channels, waker, log);
    }

    std::jthread network(client::network_thread_entry,
                         client::NetworkThreadInputs{
                             std::move(channels.net_rx), std::move(channels.net_event_tx),
                             std::move(channels.voice_tx), std::move(channels.screen_tx), waker});

    std::optional<ScreenRole> screen;
    if (options.screen.enabled) {
        client::ScreenThreadInputs inputs{std::move(channels.screen_event_tx),
                                          channels.net_tx,
                                          std::move(channels.screen_rx),
                                          client::StreamStats{},
                                          voice ? voice->output_level() : audio::make_f32(0.0F),
                                          waker};
        screen.emplace(options.screen, std::move(inputs), std::move(channels.screen_events),
                       app_screen_tx, channels.net_tx, log, users);
    }

    ScriptRun run;
    std::jthread script([&](std::stop_token stop) {
        ScriptContext context{.net = channels.net_tx,
                              .users = users,
                              .log = log,
                              .stop = stop,
                              .screen = screen ? &app_screen_tx : nullptr,
                              .exit_status = std::nullopt,
                              .quit = false,
                              .connect_started = {},
                              .connect_requested = false,
                              .voice = voice.get()};
        run_script(stop, input, std::move(context), run);
    });

    const auto started = Clock::now();
    std::optional<Clock::time_point> input_done_at;
    int status = kExitClean;
    auto drain = [&] {
        for (std::size_t i = 0; i < kNetEventsPerPass; ++i) {
            auto event = channels.net_events.try_recv();
            if (!event.ok()) {
                break;
            }
            if (voice) {
                voice->on_net_event(*event.value);
            }
            if (screen) {
                screen->on_net_event(*event.value);
            }
            // Last, because it moves the event away; the roles above need it intact. It also means
            // that they see the user map as it was before this event.
            handle_app_event(std::move(*event.value), users, log, outcome);
        }
        if (voice) {
            voice->tick();
        } else {
            while (auto received = channels.voice_rx.try_recv()) {
                print_voice_command(*received.value, log);
            }
        }
        if (screen) {
            screen->drain();
        } else {
            while (auto forwarded = channels.screen_rx.try_recv()) {
                print_screen_command(*forwarded.value, log);
            }
        }
    };
    for (;;) {
        (void)waiter.wait_until(Clock::now() + kPollInterval);
        drain();
        const auto now = Clock::now();
        // Held through the checks so that they see one consistent state. Leaving the loop releases
        // it, so the join below cannot wait on a script thread stuck in publish.
        std::unique_lock lock(run.mutex);
        // The order of the checks sets the priority: a script failure wins over a lost connection
        // in the same pass, and that over a failed connect. A quit keeps the clean status.
        if (run.exit_status) {
            status = *run.exit_status;
            break;
        }
        if (outcome.connection_lost && !options.stay_after_loss) {
            status = kExitConnectionLost;
            break;
        }
        // Applies until the first successful connect; later ones are not timed here. With main's
        // default, a connect that stays unanswered ends the run after 5000 ms, a refused one as
        // soon as its event arrives.
        if (run.connect_requested && !outcome.connected_once &&
            (outcome.first_connect_failed || now - run.connect_started > options.connect_timeout)) {
            status = kExitNoConnection;
            break;
        }
        if (run.quit) {
            break;
        }
        if (options.seconds) {
            if (now - started >= std::chrono::duration<double>(*options.seconds)) {
                break;
            }
        } else if (run.done) {
            // value_or keeps the first time seen, so the linger is not restarted on each pass:
            // input that ends at 3.0 s lets the probe leave at 4.0 s.
            input_done_at = input_done_at.value_or(now);
            if (now - *input_done_at >= kLingerAfterInput) {
                break;
            }
        }
    }
    // The script's context points at the voice role and the screen sender, so its thread must have
    // ended before those are shut down.
    script.request_stop();
    script.join();
    // The screen thread first: it may still send to the network thread.
    if (screen) {
        screen->finish();
    }
    if (voice) {
        voice->shutdown();
    }
    (void)channels.net_tx.send(client::NetCommand(client::NetCommand::Shutdown{}));
    // The thread may be blocked on a full App channel: keep taking its events while it ends.
    for (;;) {
        auto event = channels.net_events.recv_timeout(kPollInterval);
        if (event.status == platform::RecvStatus::Disconnected) {
            break;
        }
        if (event.ok()) {
            // Events are still printed during shutdown, but status is already settled, so a
            // disconnect seen here does not change the exit status.
            handle_app_event(std::move(*event.value), users, log, outcome);
        }
    }
    network.join();
    // The network thread has been joined and can forward nothing more, so this pass prints what it
    // left in the queues.
    drain();
    return status;
}

}  // namespace client_probe
