/*
 * Turns decoded voice from several peers into one 48 kHz stream, a frame at a time. Incoming
 * frames land in a jitter buffer per peer; a mix takes up to one frame from the buffers that have
 * finished priming, applies the peer's volume and limiter, sums them, evens out the loudness, then
 * adds the notification, the output volume and the master stage. A periodic tick retires idle
 * peers and adapts the shared delay target that intake, priming and trimming use. Only the volume
 * table is locked, so intake, play, mix and tick belong on one thread.
 */
#include "audio/output/mixer.hpp"

#include <algorithm>
#include <cmath>

#include "audio/sounds.hpp"
#include "lib/log.hpp"

namespace audio::output {

namespace {

using transport::kFrameSamples;
using transport::PeerJitterBuffer;

// The tail played when a buffer runs dry: 96 samples last 2 ms, and 0.95 to the 96th power is
// about 0.007, so the last sample has faded below 1 percent by the end.
constexpr std::size_t kTailSamples = 96;
constexpr float kTailDecay = 0.95f;
// 60 ms, or 2880 samples: a larger target does not hold back the start of a spurt any further.
constexpr std::uint64_t kPrimingCap = 48000 * 60 / 1000;
constexpr std::uint64_t kFadeInSamples = 144;
constexpr std::uint64_t kOverfillMargin = 1920;
constexpr std::uint32_t kOverfillFrames = 10;
// Compared with a mean square, so it stands for an RMS of 0.001.
constexpr float kTalkingPower = 0.000001f;
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kJitterDecayAfter = std::chrono::seconds(1);

// A volume that is not a number would turn the whole mix into noise; it counts as unset.
float usable_volume(float volume) {
    return std::isfinite(volume) ? volume : 1.0f;
}

// A priming buffer starts once it holds the priming depth, or once its newest audio will
// have waited the target by the time it plays (time since it came plus the audio ahead of
// it): the end of a talk spurt never reaches the depth, and waiting for more would hold it
// until the next spurt.
bool ready_to_play(const PeerJitterBuffer& buffer, std::uint64_t target, Clock::time_point now) {
    std::uint64_t queued = buffer.samples.size();
    if (queued >= std::min(kPrimingCap, target)) {
        return true;
    }
    // A last_activity later than now gives a negative count, which is taken as no wait; cast to
    // unsigned it would become huge and start the buffer at once.
    auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - buffer.last_activity);
    std::uint64_t waited_samples = waited.count() > 0 ? static_cast<std::uint64_t>(waited.count()) *
                                                            transport::kSampleRate / 1'000'000
                                                      : 0;
    // With a target of 1920 samples, 960 queued and 20 ms of waiting (another 960) are enough.
    return queued + waited_samples >= target;
}

}  // namespace

NotificationSounds NotificationSounds::load_embedded() {
    return {sounds::load_sound("join", sounds::embedded_file("join")),
            sounds::load_sound("leave", sounds::embedded_file("leave")),
            sounds::load_sound("chat", sounds::embedded_file("chat"))};
}

const std::vector<float>& NotificationSounds::of(Sound sound) const {
    switch (sound) {
        case Sound::UserJoined:
            return join;
        case Sound::UserLeft:
            return leave;
        case Sound::UserChat:
            break;
    }
    return chat;
}

const char* sound_name(Sound sound) {
    switch (sound) {
        case Sound::UserJoined:
            return "UserJoined";
        case Sound::UserLeft:
            return "UserLeft";
        case Sound::UserChat:
            break;
    }
    return "UserChat";
}

Mixer::Mixer(NotificationSounds sounds)
    : sounds_(std::move(sounds)), mix_(kFrameSamples), scratch_(kFrameSamples) {}

const PeerJitterBuffer* Mixer::peer(std::uint64_t id) const {
    auto found = peers_.find(id);
    return found == peers_.end() ? nullptr : &found->second;
}

void Mixer::intake(const DecodedFrame& frame, const PeerVolumeTable& volumes,
                   Clock::time_point now) {
    std::optional<PeerVolume> setting = volumes.lookup(frame.peer);
    // A muted peer gets no new buffer and loses what it had queued, so old speech is not heard
    // after unmuting.
    if (setting && setting->muted) {
        if (auto found = peers_.find(frame.peer); found != peers_.end()) {
            found->second.samples.clear();
        }
        return;
    }
    auto [entry, created] = peers_.try_emplace(frame.peer, now);
    entry->second.intake(frame.pcm, frame.plc, frame.timestamp, frame.received_at, now, target_);
}

void Mixer::play(Sound sound) {
    const std::vector<float>& samples = sounds_.of(sound);
    if (samples.empty()) {
        return;
    }
    // A new sound replaces one still playing; an empty sound has returned above and leaves the
    // current one alone.
    notification_ = Notification{samples, 0};
    logger("audio::output").debug("Playing notification: {}", sound_name(sound));
}

void Mixer::mix(std::span<float, kFrameSamples> out, const PeerVolumeTable& volumes, bool deafened,
                float volume, Clock::time_point now) {
    std::fill(mix_.begin(), mix_.end(), 0.0f);
    volumes.with_lock([&](const std::unordered_map<std::uint64_t, PeerVolume>& table) {
        normalise(mix_peers(table, now));
        return 0;
    });
    trim_overfull();
    // Silenced only after the peers were mixed, so their buffers keep draining while deafened and
    // hold no backlog afterwards. The notification comes later and stays audible.
    if (deafened) {
        std::fill(mix_.begin(), mix_.end(), 0.0f);
    }
    add_notification();
    volume = usable_volume(volume);
    if (std::fabs(volume - 1.0f) > 1.0f / 8388608.0f) {
        for (float& sample : mix_) {
            sample *= volume;
        }
    }
    master_.process(mix_);
    std::copy(mix_.begin(), mix_.end(), out.begin());
}

int Mixer::mix_peers(const std::unordered_map<std::uint64_t, PeerVolume>& volumes,
                     Clock::time_point now) {
    int talkers = 0;
    for (auto& [id, buffer] : peers_) {
        PeerVolume setting;
        if (auto found = volumes.find(id); found != volumes.end()) {
            setting = found->second;
        }
        if (setting.muted) {
            buffer.samples.clear();
            // Without this the next frame would take the emptied buffer for a starved one and play
            // a tail for a muted peer.
            buffer.active = false;
            continue;
        }
        if (buffer.samples.empty()) {
            if (buffer.active) {
                // The buffer ran dry after playing: decay from its last output sample instead of
                // dropping to zero, which would click. Clearing active makes this happen once, and
                // priming makes the peer build up its delay again.
                float tail = buffer.last_sample;
                for (std::size_t i = 0; i < kTailSamples; ++i) {
                    tail *= kTailDecay;
                    mix_[i] += tail;
                }
                buffer.last_sample = 0.0f;
                buffer.starved_at = now;
                buffer.priming = true;
                buffer.active = false;
            }
            continue;
        }
        if (buffer.priming) {
            if (!ready_to_play(buffer, target_.target(), now)) {
                continue;
            }
            buffer.priming = false;
            buffer.fade_in_remaining = kFadeInSamples;
        }
        mix_peer(buffer, usable_volume(setting.volume), talkers);
    }
    return talkers;
}

void Mixer::mix_peer(PeerJitterBuffer& buffer, float volume, int& talkers) {
    std::size_t n = buffer.samples.take_front(scratch_);
    std::span<float> taken(scratch_.data(), n);
    for (float& sample : taken) {
        sample *= volume;
    }
    buffer.limiter.process(taken);
    // The fade may span several frames. With 144 left, sample 0 is scaled by 1/144 and sample 143
    // by 1; if only 100 samples came, 44 remain and the next frame goes on at 101/144. The sum is
    // done in double because the unsigned counter would wrap below zero.
    std::size_t fading = std::min<std::uint64_t>(n, buffer.fade_in_remaining);
    for (std::size_t i = 0; i < fading; ++i) {
        taken[i] *= static_cast<float>(static_cast<double>(i) -
                                       static_cast<double>(buffer.fade_in_remaining) + 145.0) /
                    144.0f;
    }
    buffer.fade_in_remaining -= fading;
    // Guards the index n - 1 and the division by n below.
    if (n == 0) {
        return;
    }
    // Taken after volume, limiter and fade, so a later tail starts from the level that was really
    // mixed in.
    buffer.last_sample = taken[n - 1];
    float power = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        mix_[i] += taken[i];
        power += taken[i] * taken[i];
    }
    buffer.active = true;
    if (power / static_cast<float>(n) > kTalkingPower) {
        ++talkers;
    }
}

// Up to two talkers keep full gain; 3 aim for 1/sqrt(2), about 0.71, and 5 for 0.5. The gain
// covers a quarter of the distance per frame, so going from 1 to 3 talkers' level first reaches
// about 0.93. The ramp starts where the previous frame's ended, which avoids a step at the frame
// border.
void Mixer::normalise(int talkers) {
    float wanted = talkers < 3 ? 1.0f : 1.0f / std::sqrt(static_cast<float>(talkers - 1));
    float previous = normalisation_gain_;
    float next = previous + (wanted - previous) * 0.25f;
    if (std::fabs(previous - 1.0f) > 0.000001f || std::fabs(next - 1.0f) > 0.000001f) {
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            mix_[i] *= previous + (next - previous) * static_cast<float>(i) /
                                      static_cast<float>(kFrameSamples);
        }
    }
    normalisation_gain_ = next;
}

// Shortens a delay that stays too long. A buffer must be over the threshold in more than 10 frames
// running, so a single burst is spared; then half the excess goes per frame. With a target of 1920
// the threshold is 3840, and 4800 queued samples lose 480.
void Mixer::trim_overfull() {
    std::size_t threshold = target_.target() + kOverfillMargin;
    for (auto& [id, buffer] : peers_) {
        std::size_t queued = buffer.samples.size();
        if (queued > threshold) {
            // Stops at the maximum, since wrapping to 0 would suspend the trimming.
            if (buffer.overfill_count < UINT32_MAX) {
                ++buffer.overfill_count;
            }
            if (buffer.overfill_count > kOverfillFrames) {
                buffer.samples.drop_front(std::max<std::size_t>((queued - threshold) / 2, 1));
            }
        } else {
            buffer.overfill_count = 0;
        }
    }
}

void Mixer::add_notification() {
    if (!notification_) {
        return;
    }
    std::size_t remaining = notification_->samples.size() - notification_->position;
    std::size_t count = std::min(remaining, kFrameSamples);
    for (std::size_t i = 0; i < count; ++i) {
        mix_[i] += notification_->samples[notification_->position + i];
    }
    notification_->position += count;
    if (notification_->position >= notification_->samples.size()) {
        notification_.reset();
    }
}

TickFigures Mixer::tick(Clock::time_point now) {
    TickFigures figures;
    // Averaged before idle peers are erased, so empty buffers lower the figure; 960 queued samples
    // on average read as 20 ms. The check also avoids dividing by zero.
    if (!peers_.empty()) {
        std::size_t queued = 0;
        for (const auto& [id, buffer] : peers_) {
            queued += buffer.samples.size();
        }
        float average = static_cast<float>(queued) / static_cast<float>(peers_.size());
        figures.jitter_ms = static_cast<std::uint64_t>(average * 1000.0f / 48000.0f);
    }
    figures.jitter_target_ms = static_cast<std::uint64_t>(target_.target_ms());

    std::erase_if(peers_, [now](const auto& entry) {
        return entry.second.samples.empty() && now - entry.second.last_activity >= kIdleTimeout;
    });

    jitters_.clear();
    for (auto& [id, buffer] : peers_) {
        // A silent peer brings no new jitter measurements, so its old value shrinks by 1 percent
        // per tick, down to 0.001, and stops holding the shared target up.
        if (buffer.last_arrival && now - *buffer.last_arrival > kJitterDecayAfter) {
            buffer.jitter = std::max(buffer.jitter * 0.99f, 0.001f);
        }
        if (buffer.last_arrival) {
            jitters_.push_back(buffer.jitter * 1000.0f);
        }
    }
    target_.adapt(transport::network_term_ms(jitters_));
    return figures;
}

}  // namespace audio::output
