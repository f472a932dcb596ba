#pragma once

// The voice thread: owns the audio engine while one runs, passes the own encoded voice to
// the network thread, feeds received voice into the engine, reports readiness, failures and
// speaking changes to the App and publishes the engine's meters.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "audio/engine.hpp"
#include "audio/records.hpp"
#include "client/net_messages.hpp"
#include "client/voice_messages.hpp"
#include "client/voice_meters.hpp"
#include "client/waker.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"

namespace client {

// How the thread starts an engine; tests start the real engine on a scripted host.
using EngineStarter = std::function<platform::Result<std::unique_ptr<audio::AudioEngine>>(
    const audio::AudioSettings& settings)>;

// AudioEngine::start on the process's audio host.
EngineStarter default_engine_starter();

struct VoiceThreadInputs {
    platform::Sender<VoiceEvent> events;
    platform::Sender<NetCommand> net;
    platform::Receiver<VoiceCommand> commands;
    VoiceMeters meters;
    audio::SharedFlag mic_test;  // written by the App alone
    Waker waker;
    EngineStarter start_engine = default_engine_starter();
};

// Runs passes until Shutdown or until every command sender is gone; stops a running engine
// before returning.
void voice_thread_entry(VoiceThreadInputs inputs);

// The thread's state with its loop cut into passes, so that a caller can run one at a time.
class VoiceSession {
  public:
    explicit VoiceSession(VoiceThreadInputs inputs);
    // Stops a running engine and clears the meters.
    ~VoiceSession();
    VoiceSession(const VoiceSession&) = delete;
    VoiceSession& operator=(const VoiceSession&) = delete;

    // One pass: a wait of at most 5 ms, up to 33 commands, then the own voice, the meters
    // and the speaking report while an engine runs.
    void run_pass();
    bool running() const { return running_; }

    void handle_voice_command(VoiceCommand command);

    // Stops a running engine and clears the meters; what the thread does after its loop.
    void finish();

    const audio::AudioEngine* engine() const { return engine_.get(); }
    std::optional<std::uint64_t> client_id() const { return client_id_; }
    bool muted() const { return muted_; }
    bool reported_speaking() const { return reported_speaking_; }

  private:
    void receive_command(platform::Received<VoiceCommand> received);
    void send_own_voice(audio::VoicePacket packet);
    void drain_own_voice();
    void store_meters();
    void clear_meters();
    void report_speaking();
    void send_event(VoiceEvent event);
    void stop_engine();
    void install_engine(std::unique_ptr<audio::AudioEngine> engine, std::uint64_t client_id);
    void retry_pending_start();
    void reopen_failed_sides();

    void handle(VoiceCommand::Start& command);
    void handle(VoiceCommand::Stop& command);
    void handle(VoiceCommand::SetMuted& command);
    void handle(VoiceCommand::SetDeafened& command);
    void handle(VoiceCommand::SetMicTest& command);
    void handle(VoiceCommand::SetGateThreshold& command);
    void handle(VoiceCommand::SetInputGain& command);
    void handle(VoiceCommand::SetOutputVolume& command);
    void handle(VoiceCommand::SetInputDevice& command);
    void handle(VoiceCommand::SetOutputDevice& command);
    void handle(VoiceCommand::AddPeer& command);
    void handle(VoiceCommand::RemovePeer& command);
    void handle(VoiceCommand::SetPeerAudio& command);
    void handle(VoiceCommand::ReceiveVoice& command);
    void handle(VoiceCommand::PlaySound& command);
    void handle(VoiceCommand::Shutdown& command);

    // A start that failed while no engine ran, tried again when a device change comes (the
    // sound server or a device turned up), with the engine-only settings sent meanwhile.
    struct PendingStart {
        VoiceCommand::Start command;
        std::optional<bool> deafened;
        std::optional<bool> mic_test;
        std::map<std::uint64_t, audio::PeerVolume> peers;
    };

    VoiceThreadInputs inputs_;
    std::optional<std::uint64_t> client_id_;
    std::unique_ptr<audio::AudioEngine> engine_;
    std::optional<PendingStart> pending_start_;
    // While a side of the engine has failed: when it is tried next, and the wait before that.
    std::optional<std::chrono::steady_clock::time_point> reopen_at_;
    std::chrono::milliseconds reopen_wait_{0};
    bool muted_ = false;
    bool reported_speaking_ = false;
    bool running_ = true;
};

}  // namespace client
