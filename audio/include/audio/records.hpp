#pragma once

// The records and values that the audio engine's threads share. Counters and gauges are
// atomics read without a lock; only the peer-volume table and the removed-peer set are
// guarded, each by a mutex of its own (never held together).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace audio {

using SteadyClock = std::chrono::steady_clock;

// A single value shared between threads; each share is released with its last holder.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedF32 = std::shared_ptr<std::atomic<float>>;

inline SharedFlag make_flag(bool value = false) {
    return std::make_shared<std::atomic<bool>>(value);
}
inline SharedF32 make_f32(float value) {
    return std::make_shared<std::atomic<float>>(value);
}

// Where the newest sample of the last voice frame spent its time on the way through the
// engine, in microseconds, each gauge overwritten by its stage; the stamps are steady-clock
// nanoseconds of the hand-offs between threads. For measuring the mouth-to-ear delay.
struct VoiceDelays {
    // The capture callback's last buffer, and the age of a frame's newest sample when the
    // input worker cuts the frame (the wake, and the samples captured after it).
    std::atomic<std::int64_t> capture_buffer_ns{0};
    std::atomic<std::uint64_t> capture_wait_us{0};
    std::atomic<std::uint64_t> chain_us{0};
    // From the frame's hand-off to the encoder until its packet is made.
    std::atomic<std::int64_t> frame_queued_ns{0};
    std::atomic<std::uint64_t> encode_wait_us{0};
    // From the packet's queueing until the voice thread takes it.
    std::atomic<std::int64_t> packet_queued_ns{0};
    std::atomic<std::uint64_t> packet_wait_us{0};
    // From a received packet's arrival at the decoder until the playback worker takes its
    // frame, and the device audio queued ahead of the newest mixed sample.
    std::atomic<std::uint64_t> intake_wait_us{0};
    std::atomic<std::uint64_t> playback_ring_us{0};
};

// Steady-clock nanoseconds, for the stamps above.
inline std::int64_t steady_ns(SteadyClock::time_point at = SteadyClock::now()) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Microseconds from a stamp until `at`; 0 for an unset stamp or a negative span.
inline std::uint64_t us_since(std::int64_t stamp_ns, SteadyClock::time_point at) {
    const std::int64_t span = steady_ns(at) - stamp_ns;
    return stamp_ns == 0 || span < 0 ? 0 : static_cast<std::uint64_t>(span / 1000);
}

// One engine's statistics (a system-sound capture has a block of its own). Counters only
// grow; gauges are overwritten.
struct AudioStats {
    AudioStats() = default;
    explicit AudioStats(SteadyClock::time_point created) : created_at(created) {}
    AudioStats(const AudioStats&) = delete;
    AudioStats& operator=(const AudioStats&) = delete;

    const SteadyClock::time_point created_at = SteadyClock::now();

    std::atomic<std::uint64_t> packets_sent{0};
    std::atomic<std::uint64_t> packets_received{0};
    std::atomic<std::uint64_t> packets_lost{0};
    std::atomic<std::uint64_t> packets_late{0};
    std::atomic<std::uint64_t> frames_dropped{0};
    std::atomic<std::uint64_t> encode_errors{0};
    std::atomic<std::uint64_t> decode_errors{0};
    std::atomic<std::uint64_t> fec_frames{0};
    std::atomic<std::uint64_t> plc_frames{0};
    std::atomic<std::uint64_t> input_overruns{0};
    std::atomic<std::uint64_t> output_underruns{0};
    std::atomic<std::uint64_t> jitter_ms{0};
    std::atomic<std::uint64_t> jitter_target_ms{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> last_packet_bytes{0};
    std::atomic<std::uint64_t> encode_us{0};
    std::atomic<std::uint64_t> decode_us{0};
    std::atomic<float> avg_packet_bytes{0.0f};
    std::atomic<float> output_level{0.0f};
    std::atomic<float> denoised_level{0.0f};
    std::atomic<float> pipeline_level{0.0f};
    std::atomic<bool> speaking{false};
    std::atomic<bool> dtx_active{false};
    std::atomic<bool> gate_open{false};
    VoiceDelays delays;
};

// The compressor's settings; fixed for the life of an engine.
struct CompressorParams {
    float threshold_db = -18.0f;
    float ratio = 4.0f;
    float knee_db = 6.0f;
    float makeup_db = 0.0f;
};

// What the capture side reads of the user's input controls; one record per engine.
struct InputControls {
    // As an engine starts: gate threshold and gain from the settings, clamped to their ranges.
    InputControls(float settings_gate_threshold, float settings_input_gain);

    SharedF32 gate_threshold;
    std::shared_ptr<const CompressorParams> compressor = std::make_shared<CompressorParams>();
    SharedF32 agc_target = make_f32(0.1f);
    std::atomic<float> gain;
    std::atomic<bool> muted{false};
    std::atomic<bool> mic_test{false};
};

// Limits of the values a user may set.
inline constexpr float kMinGateThreshold = 0.001f;
inline constexpr float kMaxGateThreshold = 0.5f;
inline constexpr float kMaxGain = 2.0f;

// One peer's playback volume and local mute.
struct PeerVolume {
    float volume = 1.0f;
    bool muted = false;

    bool operator==(const PeerVolume&) const = default;
};

// Playback volume per peer id, read by the playback worker for every mix.
class PeerVolumeTable {
  public:
    // The peer's entry, if it has one.
    std::optional<PeerVolume> lookup(std::uint64_t peer) const;
    // Inserts {1.0, unmuted} unless the peer already has an entry.
    void insert_default(std::uint64_t peer);
    // Inserts or replaces the peer's entry.
    void set(std::uint64_t peer, PeerVolume volume);
    void erase(std::uint64_t peer);

    // Runs fn on the map under the table's lock (for a whole mix at once).
    template <typename Fn>
    auto with_lock(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        return fn(static_cast<const std::unordered_map<std::uint64_t, PeerVolume>&>(volumes_));
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, PeerVolume> volumes_;
};

// Peers whose decoder state the decoder thread must drop.
class RemovedPeers {
  public:
    void add(std::uint64_t peer);
    // Takes the peer out of the set; true when it was there.
    bool take(std::uint64_t peer);
    // Empties the set, returning what it held.
    std::vector<std::uint64_t> take_all();

  private:
    mutable std::mutex mutex_;
    std::unordered_set<std::uint64_t> peers_;
};

// One encoded voice frame. `peer` is 0 for the own voice, else the sender's client id;
// `timestamp` counts 48 kHz samples.
struct VoicePacket {
    std::vector<std::uint8_t> data;
    std::uint64_t peer = 0;
    std::uint32_t seq = 0;
    std::uint32_t timestamp = 0;
};

// One decoded stretch of a peer's voice (48 kHz mono) on its way to playback. `plc` marks a
// frame made by concealment or forward error correction.
struct DecodedFrame {
    std::vector<float> pcm;
    SteadyClock::time_point received_at{};
    std::uint64_t peer = 0;
    std::uint32_t seq = 0;
    std::uint32_t timestamp = 0;
    bool plc = false;
};

// The peer id under which the microphone test's frames reach playback.
inline constexpr std::uint64_t MIC_TEST_PEER = ~std::uint64_t{0};

// The notification sounds.
enum class Sound : std::uint8_t { UserJoined = 0, UserLeft = 1, UserChat = 2 };

// The values one engine shares between the voice thread and its audio threads.
struct EngineFlags {
    SharedFlag stop = make_flag(false);
    SharedFlag speaking = make_flag(false);
    SharedF32 output_volume = make_f32(1.0f);
    SharedFlag deafened = make_flag(false);
};

}  // namespace audio
