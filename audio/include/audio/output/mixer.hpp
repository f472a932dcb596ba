#pragma once

// The voice mix of the playback worker: one adaptive jitter buffer per peer, per-peer volume
// and mute, talker normalisation, deafen, notification sounds, master volume and limiter.
// Time comes in as arguments, so the mix runs alike on a device clock and in tests.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "audio/jitter_buffer.hpp"
#include "audio/records.hpp"

namespace audio::output {

using transport::Clock;

// The three decoded notification sounds; a sound that failed to load is empty.
struct NotificationSounds {
    std::vector<float> join;
    std::vector<float> leave;
    std::vector<float> chat;

    // Decodes the sounds compiled into the program.
    static NotificationSounds load_embedded();
    const std::vector<float>& of(Sound sound) const;
};

// The variant name of a sound, as logged.
const char* sound_name(Sound sound);

// The statistics published on every tick.
struct TickFigures {
    std::uint64_t jitter_ms = 0;
    std::uint64_t jitter_target_ms = 0;
};

class Mixer {
  public:
    explicit Mixer(NotificationSounds sounds);

    // Queues one decoded frame into its peer's buffer (a muted peer's frame is discarded).
    void intake(const DecodedFrame& frame, const PeerVolumeTable& volumes, Clock::time_point now);
    // Starts a notification, cutting off one still playing; an empty sound is ignored.
    void play(Sound sound);
    // Mixes the next 10 ms into out.
    void mix(std::span<float, transport::kFrameSamples> out, const PeerVolumeTable& volumes,
             bool deafened, float volume, Clock::time_point now);
    // The 10 ms bookkeeping: statistics, idle removal, jitter decay and target adaptation.
    TickFigures tick(Clock::time_point now);

    const transport::JitterTarget& target() const { return target_; }
    const transport::PeerJitterBuffer* peer(std::uint64_t id) const;
    std::size_t peer_count() const { return peers_.size(); }
    float normalisation_gain() const { return normalisation_gain_; }
    bool notification_playing() const { return notification_.has_value(); }

  private:
    struct Notification {
        std::vector<float> samples;
        std::size_t position = 0;
    };

    // Mixes the peers into mix_ under the volume table's lock; returns the talker count.
    int mix_peers(const std::unordered_map<std::uint64_t, PeerVolume>& volumes,
                  Clock::time_point now);
    void mix_peer(transport::PeerJitterBuffer& buffer, float volume, int& talkers);
    void normalise(int talkers);
    void trim_overfull();
    void add_notification();

    NotificationSounds sounds_;
    std::unordered_map<std::uint64_t, transport::PeerJitterBuffer> peers_;
    transport::JitterTarget target_;
    std::optional<Notification> notification_;
    std::vector<float> mix_;
    std::vector<float> scratch_;
    std::vector<float> jitters_;
    float normalisation_gain_ = 1.0f;
    transport::PeakLimiter master_;
};

}  // namespace audio::output
