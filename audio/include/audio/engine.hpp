#pragma once

// The audio engine as the voice thread sees it: it starts the encoder and decoder threads,
// voice playback and microphone capture, and offers cheap operations for mute, deafen,
// gains, devices, peers, incoming voice and notification sounds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/channels.hpp"
#include "audio/records.hpp"
#include "platform/audio/host.hpp"
#include "platform/result.hpp"

namespace audio {

namespace input {
class InputCapture;
}
namespace output {
class OutputPlayback;
}

// The audio section of the client's settings.
struct AudioSettings {
    struct Input {
        std::optional<std::string> device;  // none: the system default input
        float gain = 1.0f;
    };
    struct Output {
        std::optional<std::string> device;  // none: the system default output
        float gain = 1.0f;
    };
    Input input;
    Output output;
    float gate_threshold = 0.01f;
};

// The values found in the settings when the engine started.
struct AudioConfig {
    float input_gain = 1.0f;
    float output_volume = 1.0f;
    float gate_threshold = 0.01f;
    float agc_target = 0.1f;
};

class AudioEngine {
  public:
    // `host` null: the process's audio host. Fails only when neither playback nor capture
    // opens (with the playback error); otherwise the engine runs with the side it could open.
    static platform::Result<std::unique_ptr<AudioEngine>> start(
        const AudioSettings& settings, std::shared_ptr<platform::audio::Host> host = nullptr);

    // Stops the engine if still running.
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Ends capture, playback and both threads; blocks until the threads have ended.
    void stop();

    void set_muted(bool muted);
    void set_deafened(bool deafened);
    void set_mic_test(bool on);
    void set_gate_threshold(float threshold);
    void set_input_gain(float gain);
    void set_output_volume(float volume);
    platform::Result<void> set_input_device(std::optional<std::string> name);
    platform::Result<void> set_output_device(std::optional<std::string> name);
    // A side whose device stream reported an error (the sound server went away, say) stays
    // failed until it opens again; a failed stream is silent for good.
    bool input_failed() const { return input_failed_->load(); }
    bool output_failed() const { return output_failed_->load(); }
    // Opens each failed side again on its device, through the device changes; true when no
    // side is failed any more.
    bool reopen_failed_sides();

    void add_peer(std::uint64_t peer);
    void remove_peer(std::uint64_t peer);
    void set_peer_audio(std::uint64_t peer, float volume, bool muted);
    void push_packet(VoicePacket packet);
    void play_sound(Sound sound);

    // What the voice thread reads.
    PacketReceiver& encoded_packets() { return encoded_rx_; }
    bool speaking() const { return speaking_->load(std::memory_order_relaxed); }
    bool input_muted() const { return controls_->muted.load(std::memory_order_relaxed); }
    float raw_input_level() const;
    const std::shared_ptr<AudioStats>& stats() const { return stats_; }
    bool has_capture() const { return capture_ != nullptr; }
    // Why the capture or the playback did not open at start; none when it did.
    const std::optional<std::string>& input_start_error() const { return input_start_error_; }
    const std::optional<std::string>& output_start_error() const { return output_start_error_; }
    bool has_playback() const { return playback_ != nullptr; }
    const AudioConfig& config() const { return config_; }
    float output_volume() const { return output_volume_->load(std::memory_order_relaxed); }
    bool deafened() const { return deafened_->load(std::memory_order_relaxed); }
    const InputControls& controls() const { return *controls_; }
    std::optional<PeerVolume> peer_volume(std::uint64_t peer) const {
        return volumes_->lookup(peer);
    }

    struct Channels;

  private:
    explicit AudioEngine(Channels channels);
    platform::Result<void> start_playback(float volume, bool deafened);
    platform::Result<void> start_capture();
    // Capture is silenced while muted or deafened; the voice queued before is discarded.
    void apply_capture_mute();

    std::shared_ptr<platform::audio::Host> host_;
    FrameSender frame_tx_;
    PacketSender incoming_tx_;
    DecodedFrameSender decoded_tx_;
    SoundSender sound_tx_;
    std::unique_ptr<input::InputCapture> capture_;
    std::unique_ptr<output::OutputPlayback> playback_;
    PacketReceiver encoded_rx_;
    std::shared_ptr<DecodedFrameReceiver> decoded_rx_;
    std::optional<SoundReceiver> sound_rx_;
    std::optional<std::string> input_device_;
    std::optional<std::string> output_device_;
    std::optional<std::string> input_start_error_;
    std::optional<std::string> output_start_error_;
    AudioConfig config_;
    std::shared_ptr<InputControls> controls_;
    std::shared_ptr<PeerVolumeTable> volumes_;
    std::shared_ptr<RemovedPeers> removed_;
    std::shared_ptr<AudioStats> stats_;
    std::jthread encoder_;
    std::jthread decoder_;
    bool timer_period_ = false;
    bool own_muted_ = false;
    bool stopped_ = false;
    SharedFlag stop_;
    SharedFlag speaking_;
    SharedF32 output_volume_;
    SharedFlag deafened_;
    SharedFlag input_failed_ = make_flag(false);
    SharedFlag output_failed_ = make_flag(false);
};

}  // namespace audio
