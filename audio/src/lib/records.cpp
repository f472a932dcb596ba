/*
 * Holds the state that the engine shares between threads: clamped input settings, the volume of
 * each peer, and the set of removed peers. Both peer classes lock their own mutex for each call
 * and hand out copies, so no reference into the containers escapes the lock.
 */
#include "audio/records.hpp"

#include <algorithm>

namespace audio {

InputControls::InputControls(float settings_gate_threshold, float settings_input_gain)
    : gate_threshold(
          make_f32(std::clamp(settings_gate_threshold, kMinGateThreshold, kMaxGateThreshold))),
      gain(std::clamp(settings_input_gain, 0.0f, kMaxGain)) {}

std::optional<PeerVolume> PeerVolumeTable::lookup(std::uint64_t peer) const {
    std::lock_guard lock(mutex_);
    auto found = volumes_.find(peer);
    if (found == volumes_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void PeerVolumeTable::insert_default(std::uint64_t peer) {
    std::lock_guard lock(mutex_);
    // Leaves an existing entry as it is, so adding a peer again does not reset a chosen volume.
    volumes_.try_emplace(peer);
}

void PeerVolumeTable::set(std::uint64_t peer, PeerVolume volume) {
    std::lock_guard lock(mutex_);
    volumes_[peer] = volume;
}

void PeerVolumeTable::erase(std::uint64_t peer) {
    std::lock_guard lock(mutex_);
    volumes_.erase(peer);
}

void RemovedPeers::add(std::uint64_t peer) {
    std::lock_guard lock(mutex_);
    peers_.insert(peer);
}

bool RemovedPeers::take(std::uint64_t peer) {
    std::lock_guard lock(mutex_);
    // True only if the peer was waiting in the set.
    return peers_.erase(peer) > 0;
}

std::vector<std::uint64_t> RemovedPeers::take_all() {
    std::lock_guard lock(mutex_);
    // Copied and cleared under one lock, so a removal added meanwhile is not lost.
    std::vector<std::uint64_t> taken(peers_.begin(), peers_.end());
    peers_.clear();
    return taken;
}

}  // namespace audio
