#include "client/voice.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>
#include <vector>

#include "client/config/engine_settings.hpp"
#include "log.hpp"

namespace client {

namespace {

constexpr auto kPassDeadline = std::chrono::milliseconds(5);
constexpr int kDrainedCommands = 32;
// A sound server that restarts is away for a second or two: the first tries come soon, later
// ones no more often than the device poll.
constexpr auto kFirstReopenWait = std::chrono::milliseconds(100);
constexpr auto kLongestReopenWait = std::chrono::milliseconds(2000);

spdlog::logger& voice_log() {
    return logger("client::voice");
}

}  // namespace

EngineStarter default_engine_starter() {
    return [](const audio::AudioSettings& settings) { return audio::AudioEngine::start(settings); };
}

void voice_thread_entry(VoiceThreadInputs inputs) {
    VoiceSession session(std::move(inputs));
    while (session.running()) {
        session.run_pass();
    }
    session.finish();
}

VoiceSession::VoiceSession(VoiceThreadInputs inputs) : inputs_(std::move(inputs)) {}

VoiceSession::~VoiceSession() {
    finish();
}

void VoiceSession::run_pass() {
    const auto deadline = std::chrono::steady_clock::now() + kPassDeadline;
    // A packet queue whose encoder has gone would report ready at once on every pass.
    if (engine_ && !engine_->encoded_packets().senders_gone()) {
        const std::optional<std::size_t> ready =
            platform::wait_any(inputs_.commands, engine_->encoded_packets(), deadline);
        if (ready == 0U) {
            receive_command(inputs_.commands.try_recv());
        } else if (ready == 1U) {
            if (auto packet = engine_->encoded_packets().try_recv()) {
                send_own_voice(std::move(*packet));
            }
        }
    } else {
        platform::Received<VoiceCommand> received = inputs_.commands.recv_until(deadline);
        if (received.status != platform::RecvStatus::Timeout) {
            receive_command(std::move(received));
        }
    }

    for (int i = 0; i < kDrainedCommands; ++i) {
        platform::Received<VoiceCommand> received = inputs_.commands.try_recv();
        if (received.status == platform::RecvStatus::Empty) {
            break;
        }
        const bool closed = received.status == platform::RecvStatus::Disconnected;
        receive_command(std::move(received));
        if (closed) {
            break;
        }
    }

    if (engine_) {
        drain_own_voice();
        reopen_failed_sides();
        store_meters();
        report_speaking();
    }
}

// A failed device stream stays silent: the side is opened again on its device until the
// server answers, however short its absence was.
void VoiceSession::reopen_failed_sides() {
    if (!engine_->input_failed() && !engine_->output_failed()) {
        reopen_at_.reset();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!reopen_at_) {
        reopen_wait_ = kFirstReopenWait;
        reopen_at_ = now + reopen_wait_;
        return;
    }
    if (now < *reopen_at_) {
        return;
    }
    if (engine_->reopen_failed_sides()) {
        reopen_at_.reset();
        voice_log().info("Audio devices reopened");
        send_event(VoiceEvent::Recovered{VoiceEvent::Recovered::How::StreamsReopened});
        return;
    }
    reopen_wait_ = std::min<std::chrono::milliseconds>(reopen_wait_ * 2, kLongestReopenWait);
    reopen_at_ = std::chrono::steady_clock::now() + reopen_wait_;
}

void VoiceSession::receive_command(platform::Received<VoiceCommand> received) {
    if (received.ok()) {
        handle_voice_command(std::move(*received));
    } else if (received.status == platform::RecvStatus::Disconnected) {
        running_ = false;
    }
}

void VoiceSession::send_own_voice(audio::VoicePacket packet) {
    audio::VoiceDelays& delays = engine_->stats()->delays;
    delays.packet_wait_us.store(
        audio::us_since(delays.packet_queued_ns.load(std::memory_order_relaxed),
                        audio::SteadyClock::now()),
        std::memory_order_relaxed);
    if (inputs_.mic_test->load()) {
        return;
    }
    packet.peer = client_id_.value_or(0);
    // Lost when the network thread is behind, as live voice should be.
    inputs_.net.try_send(NetCommand{NetCommand::SendVoice{std::move(packet)}});
}

void VoiceSession::drain_own_voice() {
    // Everything queued is taken first, so the decision on the test flag is made once.
    std::vector<audio::VoicePacket> packets = engine_->encoded_packets().drain();
    if (inputs_.mic_test->load()) {
        return;
    }
    for (audio::VoicePacket& packet : packets) {
        send_own_voice(std::move(packet));
    }
}

void VoiceSession::store_meters() {
    const audio::AudioStats& stats = *engine_->stats();
    const VoiceMeters& meters = inputs_.meters;
    meters.input_level->store(engine_->raw_input_level());
    meters.output_level->store(stats.output_level.load());
    meters.processed_level->store(stats.denoised_level.load());
    meters.speaking_indicator->store(engine_->speaking() && !engine_->input_muted());
    meters.buffer_depth_ms->store(static_cast<std::uint32_t>(stats.jitter_ms.load()));
    if (meters.engine_stats->load().get() != &stats) {
        meters.engine_stats->store(engine_->stats());
    }
}

// Without an engine nothing is heard or said: frozen levels would keep stream sound ducked
// under a voice that no longer plays.
void VoiceSession::clear_meters() {
    const VoiceMeters& meters = inputs_.meters;
    meters.input_level->store(0.0F);
    meters.output_level->store(0.0F);
    meters.processed_level->store(0.0F);
    meters.speaking_indicator->store(false);
    meters.buffer_depth_ms->store(0);
    meters.engine_stats->store(nullptr);
}

void VoiceSession::report_speaking() {
    const bool speaking =
        engine_->speaking() && !engine_->input_muted() && !inputs_.mic_test->load();
    if (speaking == reported_speaking_) {
        return;
    }
    reported_speaking_ = speaking;
    inputs_.net.send(NetCommand{NetCommand::SetSpeaking{speaking}});
    send_event(VoiceEvent::Speaking{speaking});
}

void VoiceSession::send_event(VoiceEvent event) {
    // The error line shows it for 5 s only; the log keeps it for a user who missed it.
    if (const auto* error = std::get_if<VoiceEvent::Error>(&event.payload)) {
        voice_log().warn("{}", error->text);
    }
    client::send_event(inputs_.events, std::move(event), inputs_.waker);
}

void VoiceSession::stop_engine() {
    if (engine_) {
        engine_->stop();
        engine_.reset();
    }
}

void VoiceSession::finish() {
    if (engine_) {
        stop_engine();
        clear_meters();
    }
}

void VoiceSession::handle_voice_command(VoiceCommand command) {
    std::visit([this](auto& c) { handle(c); }, command.payload);
}

void VoiceSession::handle(VoiceCommand::Start& c) {
    auto started = inputs_.start_engine(config::engine_audio_settings(c.settings.audio));
    if (!started) {
        send_event(VoiceEvent::Error{"Start failed: " + started.error().message});
        if (!engine_) {
            pending_start_ = PendingStart{std::move(c), {}, {}, {}};
        }
        return;
    }
    install_engine(std::move(*started), c.client_id);
}

void VoiceSession::install_engine(std::unique_ptr<audio::AudioEngine> engine,
                                  std::uint64_t client_id) {
    client_id_ = client_id;
    pending_start_.reset();
    reopen_at_.reset();
    // The new engine has opened its devices before the old one lets go of its own.
    stop_engine();
    engine_ = std::move(engine);
    muted_ = false;
    reported_speaking_ = false;
    send_event(VoiceEvent::Ready{});
    voice_log().info("Voice started for client {}", client_id);
    // Told once, as a failed device change is: the engine runs on with the other side.
    if (const auto& error = engine_->output_start_error()) {
        send_event(VoiceEvent::Error{"Output device: " + *error});
    }
    if (const auto& error = engine_->input_start_error()) {
        send_event(VoiceEvent::Error{"Input device: " + *error});
    }
}

// The session has been waiting for its devices: it goes on as the user left it.
void VoiceSession::retry_pending_start() {
    auto started =
        inputs_.start_engine(config::engine_audio_settings(pending_start_->command.settings.audio));
    if (!started) {
        return;  // told once, when the start failed
    }
    PendingStart pending = std::move(*pending_start_);
    const bool muted = muted_;
    install_engine(std::move(*started), pending.command.client_id);
    muted_ = muted;
    engine_->set_deafened(pending.deafened.value_or(false));
    engine_->set_muted(muted_);
    engine_->set_mic_test(pending.mic_test.value_or(false));
    for (const auto& [peer, volume] : pending.peers) {
        engine_->add_peer(peer);
        engine_->set_peer_audio(peer, volume.volume, volume.muted);
    }
    send_event(VoiceEvent::Recovered{VoiceEvent::Recovered::How::EngineStarted});
}

void VoiceSession::handle(VoiceCommand::Stop&) {
    pending_start_.reset();
    reopen_at_.reset();
    stop_engine();
    clear_meters();
    client_id_.reset();
    muted_ = false;
    reported_speaking_ = false;
    voice_log().info("Voice stopped");
}

void VoiceSession::handle(VoiceCommand::SetMuted& c) {
    muted_ = c.muted;
    if (engine_) {
        engine_->set_muted(c.muted);
    }
}

void VoiceSession::handle(VoiceCommand::Shutdown&) {
    running_ = false;
}

// The commands below need an engine; without one they are dropped unseen, unless a failed
// start waits for its devices: the settings are then kept for the engine it starts, and a
// device change tries that start again.

void VoiceSession::handle(VoiceCommand::SetDeafened& c) {
    if (pending_start_) {
        pending_start_->deafened = c.deafened;
    }
    if (engine_) {
        engine_->set_deafened(c.deafened);
        // The capture stays silenced while muted or deafened.
        engine_->set_muted(muted_);
    }
}

void VoiceSession::handle(VoiceCommand::SetMicTest& c) {
    if (pending_start_) {
        pending_start_->mic_test = c.on;
    }
    if (engine_) {
        engine_->set_mic_test(c.on);
    }
}

void VoiceSession::handle(VoiceCommand::SetGateThreshold& c) {
    if (engine_) {
        engine_->set_gate_threshold(c.threshold);
    }
}

void VoiceSession::handle(VoiceCommand::SetInputGain& c) {
    if (engine_) {
        engine_->set_input_gain(c.gain);
    }
}

void VoiceSession::handle(VoiceCommand::SetOutputVolume& c) {
    if (engine_) {
        engine_->set_output_volume(c.volume);
    }
}

void VoiceSession::handle(VoiceCommand::SetInputDevice& c) {
    if (pending_start_) {
        pending_start_->command.settings.audio.input.device = std::move(c.device);
        retry_pending_start();
        return;
    }
    if (!engine_) {
        return;
    }
    if (auto changed = engine_->set_input_device(std::move(c.device)); !changed) {
        send_event(VoiceEvent::Error{"Input device: " + changed.error().message});
    }
}

void VoiceSession::handle(VoiceCommand::SetOutputDevice& c) {
    if (pending_start_) {
        pending_start_->command.settings.audio.output.device = std::move(c.device);
        retry_pending_start();
        return;
    }
    if (!engine_) {
        return;
    }
    if (auto changed = engine_->set_output_device(std::move(c.device)); !changed) {
        send_event(VoiceEvent::Error{"Output device: " + changed.error().message});
    }
}

void VoiceSession::handle(VoiceCommand::AddPeer& c) {
    if (pending_start_) {
        pending_start_->peers.try_emplace(c.peer);
    }
    if (engine_) {
        engine_->add_peer(c.peer);
    }
}

void VoiceSession::handle(VoiceCommand::RemovePeer& c) {
    if (pending_start_) {
        pending_start_->peers.erase(c.peer);
    }
    if (engine_) {
        engine_->remove_peer(c.peer);
    }
}

void VoiceSession::handle(VoiceCommand::SetPeerAudio& c) {
    if (pending_start_) {
        pending_start_->peers[c.peer] = audio::PeerVolume{c.volume, c.muted};
    }
    if (engine_) {
        engine_->set_peer_audio(c.peer, c.volume, c.muted);
    }
}

void VoiceSession::handle(VoiceCommand::ReceiveVoice& c) {
    if (engine_) {
        engine_->push_packet(std::move(c.packet));
    }
}

void VoiceSession::handle(VoiceCommand::PlaySound& c) {
    if (engine_) {
        engine_->play_sound(c.sound);
    }
}

}  // namespace client
