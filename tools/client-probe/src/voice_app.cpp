/*
 * Turns session events and script calls into commands for the voice thread, and that thread's
 * events and meters into log lines. State changes and the commands that follow from them happen
 * under one mutex, so the order on the voice channel matches the order of the changes. tick() has
 * to be called again and again: it drains the events, and it sends the stop that a disconnect only
 * schedules. The destructor runs shutdown(), which does nothing once the thread has been joined.
 */
#include "voice_app.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace client_probe {
namespace {

using namespace std::chrono_literals;
using client::VoiceCommand;
using client::VoiceEvent;
using Clock = std::chrono::steady_clock;

// The engine stays up this long after a disconnect, which leaves time for the leave sound sent at
// that moment.
constexpr auto kStopAfterDisconnect = 900ms;
constexpr auto kPauseBeforeShutdown = 50ms;

}  // namespace

// Moves the receivers and the event sender out of the channels, so these cannot serve a second
// VoiceApp; voice_tx and net_tx are copied and stay usable. The event sender must not be kept here
// as well: shutdown() waits until no sender is left.
VoiceApp::VoiceApp(const VoiceOptions& options, client::WorkerChannels& channels,
                   client::Waker waker, EventLog& log)
    : voice_(channels.voice_tx),
      net_(channels.net_tx),
      events_(std::move(channels.voice_events)),
      log_(log) {
    settings_.audio.input.device = options.input_device;
    settings_.audio.input.gain = options.input_gain;
    settings_.audio.output.device = options.output_device;
    settings_.audio.output.gain = options.output_gain;
    settings_.audio.gate_threshold = options.gate;
    if (options.meters_ms) {
        meters_every_ = std::chrono::milliseconds(*options.meters_ms);
    }
    // Started last, when the settings, meters and flag it works with are all in place.
    thread_ = std::jthread(client::voice_thread_entry,
                           client::VoiceThreadInputs{std::move(channels.voice_event_tx),
                                                     channels.net_tx, std::move(channels.voice_rx),
                                                     meters_, mic_test_, std::move(waker)});
}

VoiceApp::~VoiceApp() {
    shutdown();
}

// The caller holds mutex_, which is not recursive: code that already has the lock must use this
// and not send(). A failed send is ignored.
void VoiceApp::send_locked(VoiceCommand command) {
    (void)voice_.send(std::move(command));
}

void VoiceApp::start_locked(std::uint64_t id) {
    send_locked(VoiceCommand::Start{settings_, id});
}

void VoiceApp::on_net_event(const client::NetEvent& event) {
    using client::NetEvent;
    std::lock_guard lock(mutex_);
    std::visit(
        [&](const auto& e) {
            using Event = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Event, NetEvent::Welcome>) {
                connected_ = true;
                // A welcome within 900 ms of a disconnect takes back the pending stop.
                stop_at_.reset();
                own_id_ = e.own_id;
                // Sent even when the engine may still run, from a microphone test under id 0 or
                // from the last session, so that the voice thread gets the id of this one.
                start_locked(e.own_id);
                send_locked(VoiceCommand::PlaySound{audio::Sound::UserJoined});
                for (const auto& [id, name] : e.users) {
                    // The list includes this client, which must not become its own peer. The
                    // others start at volume 1.0, not muted.
                    if (id != e.own_id) {
                        send_locked(VoiceCommand::AddPeer{id});
                        send_locked(VoiceCommand::SetPeerAudio{id, 1.0F, false});
                    }
                }
            } else if constexpr (std::is_same_v<Event, NetEvent::UserJoined>) {
                send_locked(VoiceCommand::AddPeer{e.id});
                send_locked(VoiceCommand::SetPeerAudio{e.id, 1.0F, false});
                send_locked(VoiceCommand::PlaySound{audio::Sound::UserJoined});
            } else if constexpr (std::is_same_v<Event, NetEvent::UserLeft>) {
                send_locked(VoiceCommand::RemovePeer{e.id});
                send_locked(VoiceCommand::PlaySound{audio::Sound::UserLeft});
            } else if constexpr (std::is_same_v<Event, NetEvent::Disconnected>) {
                // One loss can arrive as two Disconnected events, and a failed connect as one
                // without any welcome. The flag lets only the first event after a welcome play the
                // sound and set the deadline.
                if (connected_) {
                    connected_ = false;
                    send_locked(VoiceCommand::PlaySound{audio::Sound::UserLeft});
                    stop_at_ = Clock::now() + kStopAfterDisconnect;
                }
            }
        },
        event.payload);
}

void VoiceApp::print_events() {
    while (auto event = events_.try_recv()) {
        std::visit(
            [&](const auto& e) {
                using Event = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<Event, VoiceEvent::Ready>) {
                    log_.print("voice_ready");
                } else if constexpr (std::is_same_v<Event, VoiceEvent::Error>) {
                    log_.print("voice_error", {{"text", e.text}});
                } else if constexpr (std::is_same_v<Event, VoiceEvent::Speaking>) {
                    log_.print("voice_speaking", {{"speaking", e.speaking}});
                } else {
                    // Recovered is what remains. An event type without a "how" member would not
                    // compile here, so a new one needs its own branch above.
                    log_.print("voice_recovered",
                               {{"how", e.how == VoiceEvent::Recovered::How::EngineStarted
                                            ? "engine_started"
                                            : "streams_reopened"}});
                }
            },
            event->payload);
    }
}

void VoiceApp::tick() {
    print_events();
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    // The deadline is cleared whatever is decided, so the question is asked once. If a microphone
    // test holds the engine now, set_mic_test(false) sends the stop later.
    if (stop_at_ && now >= *stop_at_) {
        stop_at_.reset();
        // A reconnect or a running microphone test keeps the engine.
        if (!connected_ && !mic_test_->load()) {
            send_locked(VoiceCommand::Stop{});
        }
    }
    // next_meters_ starts at the clock's zero, so the first tick prints. The next time counts from
    // now, not from the missed due time: at 100 ms, a tick 30 ms late moves the following line by
    // 30 ms and causes no burst.
    if (meters_every_ && now >= next_meters_) {
        next_meters_ = now + *meters_every_;
        log_.print("voice_meters", meters_line());
    }
}

// Each value is loaded by itself, so a line is not a snapshot of a single instant.
Json VoiceApp::meters_line() const {
    Json line{{"input_level", meters_.input_level->load()},
              {"output_level", meters_.output_level->load()},
              {"processed_level", meters_.processed_level->load()},
              {"speaking_indicator", meters_.speaking_indicator->load()},
              {"buffer_depth_ms", meters_.buffer_depth_ms->load()}};
    // The running engine's own counts; zero while none runs.
    const std::shared_ptr<const audio::AudioStats> stats = meters_.engine_stats->load();
    // Holds on to the shared pointer loaded above, which keeps the counters alive for the whole
    // line even if the engine goes away meanwhile.
    auto count = [&stats](const std::atomic<std::uint64_t> audio::AudioStats::*field) {
        return stats ? ((*stats).*field).load() : 0;
    };
    line["input_overruns"] = count(&audio::AudioStats::input_overruns);
    // One per output frame played as silence for want of sound, and one per playback stream
    // error: frames, not underrun events, so a stream's start alone counts hundreds.
    line["output_underrun_frames"] = count(&audio::AudioStats::output_underruns);
    line["frames_dropped"] = count(&audio::AudioStats::frames_dropped);
    // Without an engine these fields are left out, while the counts above are still printed as 0.
    if (stats) {
        line["jitter_target_ms"] = stats->jitter_target_ms.load();
        const audio::VoiceDelays& d = stats->delays;
        line["delays_us"] = {{"capture_wait", d.capture_wait_us.load()},
                             {"chain", d.chain_us.load()},
                             {"encode_wait", d.encode_wait_us.load()},
                             {"packet_wait", d.packet_wait_us.load()},
                             {"intake_wait", d.intake_wait_us.load()},
                             {"playback_ring", d.playback_ring_us.load()}};
    }
    return line;
}

void VoiceApp::shutdown() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        send_locked(VoiceCommand::Stop{});
    }
    // The mutex is free during the pause, so other calls are not held up by it.
    std::this_thread::sleep_for(kPauseBeforeShutdown);
    {
        std::lock_guard lock(mutex_);
        send_locked(VoiceCommand::Shutdown{});
    }
    // The thread may wait for room on its event channel while it ends.
    while (!events_.senders_gone()) {
        // Joining without draining could wait for ever, since nothing else empties the channel.
        print_events();
        std::this_thread::sleep_for(2ms);
    }
    thread_.join();
    // Picks up events sent after the last drain in the loop and before the thread ended.
    print_events();
}

void VoiceApp::set_muted(bool muted) {
    std::lock_guard lock(mutex_);
    // Printed before the command leaves, so that nothing the voice thread does after it
    // can carry an earlier time.
    log_.print("voice_mute", {{"muted", muted}});
    // The network command carries both flags, so each setter stores its own and sends the pair:
    // mute on, then deafen on, sends {true, false} and then {true, true}.
    muted_ = muted;
    send_locked(VoiceCommand::SetMuted{muted});
    (void)net_.send(client::NetCommand{client::NetCommand::SetVoiceState{muted_, deafened_}});
}

void VoiceApp::set_deafened(bool deafened) {
    std::lock_guard lock(mutex_);
    deafened_ = deafened;
    send_locked(VoiceCommand::SetDeafened{deafened});
    (void)net_.send(client::NetCommand{client::NetCommand::SetVoiceState{muted_, deafened_}});
}

void VoiceApp::set_mic_test(bool on) {
    std::lock_guard lock(mutex_);
    mic_test_->store(on);
    if (on) {
        // Outside a session no welcome has started the engine, so the test starts it under id 0,
        // before the command that needs it.
        if (!connected_) {
            start_locked(0);
        }
        send_locked(VoiceCommand::SetMicTest{true});
    } else {
        send_locked(VoiceCommand::SetMicTest{false});
        // Within a session the engine goes on for the call; otherwise the test was its only reason
        // to run.
        if (!connected_) {
            send_locked(VoiceCommand::Stop{});
        }
    }
}

void VoiceApp::send(VoiceCommand command) {
    std::lock_guard lock(mutex_);
    send_locked(std::move(command));
}

void VoiceApp::start() {
    std::lock_guard lock(mutex_);
    // own_id_ keeps the last session's id after a disconnect, so connected_ decides whether it
    // still counts.
    start_locked(connected_ ? own_id_ : 0);
}

void VoiceApp::stop() {
    send(VoiceCommand::Stop{});
}

}  // namespace client_probe
