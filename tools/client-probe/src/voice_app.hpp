#pragma once

// The App's part for voice in the probe: the real voice thread, started, fed and stopped as
// the App does on the session's events and on the script's commands, its events printed.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/records.hpp"
#include "client/channels.hpp"
#include "client/config/settings.hpp"
#include "client/net_messages.hpp"
#include "client/voice.hpp"
#include "client/voice_messages.hpp"
#include "client/voice_meters.hpp"
#include "client/waker.hpp"
#include "event_log.hpp"
#include "platform/channel.hpp"

namespace client_probe {

struct VoiceOptions {
    std::optional<std::string> input_device;   // none: the system default
    std::optional<std::string> output_device;  // none: the system default
    float input_gain = 1.0F;
    float output_gain = 1.0F;
    float gate = client::config::AudioSettings{}.gate_threshold;
    std::optional<std::uint64_t> meters_ms;  // a voice_meters line this often
};

class VoiceApp {
  public:
    // Takes the voice thread's channel ends and the App's voice event receiver.
    VoiceApp(const VoiceOptions& options, client::WorkerChannels& channels, client::Waker waker,
             EventLog& log);
    // Ends the thread as the App does at exit.
    ~VoiceApp();
    VoiceApp(const VoiceApp&) = delete;
    VoiceApp& operator=(const VoiceApp&) = delete;

    // What the App does on the network thread's events (before the probe prints them).
    void on_net_event(const client::NetEvent& event);
    // Prints the voice thread's events, sends a due delayed stop and the meters.
    void tick();
    // Stop, 50 ms, Shutdown, and the thread joined.
    void shutdown();

    // The script's commands.
    void set_muted(bool muted);
    void set_deafened(bool deafened);
    void set_mic_test(bool on);
    void send(client::VoiceCommand command);
    void start();
    void stop();

    // The voice output level that stream sound is ducked under.
    const audio::SharedF32& output_level() const { return meters_.output_level; }

  private:
    void start_locked(std::uint64_t id);
    void send_locked(client::VoiceCommand command);
    void print_events();
    Json meters_line() const;

    std::mutex mutex_;
    platform::Sender<client::VoiceCommand> voice_;
    platform::Sender<client::NetCommand> net_;
    platform::Receiver<client::VoiceEvent> events_;
    client::config::Settings settings_;
    client::VoiceMeters meters_;
    audio::SharedFlag mic_test_ = audio::make_flag(false);
    EventLog& log_;
    std::optional<std::chrono::milliseconds> meters_every_;
    std::chrono::steady_clock::time_point next_meters_{};
    std::optional<std::chrono::steady_clock::time_point> stop_at_;
    std::uint64_t own_id_ = 0;
    bool connected_ = false;
    bool muted_ = false;
    bool deafened_ = false;
    std::jthread thread_;
};

}  // namespace client_probe
