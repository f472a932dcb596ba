/*
 * Rebuilds video frames from chunks that may arrive in any order, with frames of several senders
 * in progress at once. Each valid chunk first expires old frames, then finds or opens the pending
 * frame for its sender and sequence number, and is copied to the place its index gives it. The
 * chunk that completes the set makes push_chunk return the frame and drop the pending entry.
 * Memory is bounded by a limit on pending frames, enforced by evicting the one started first, and
 * counters record each outcome.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include <spdlog/spdlog.h>

#include "little_endian.hpp"
#include "protocol/video.hpp"

namespace protocol {
namespace {

constexpr const char* LOG_TARGET = "protocol::video";

// The program registers "protocol::video" with its own sinks and format; without one the
// lines go to the default logger's sinks under this target.
std::shared_ptr<spdlog::logger> video_logger() {
    // The registry is asked on each call, so a logger registered after the first warning is still
    // picked up. The fallback is cloned once and kept.
    if (auto registered = spdlog::get(LOG_TARGET)) {
        return registered;
    }
    static const std::shared_ptr<spdlog::logger> fallback =
        spdlog::default_logger()->clone(LOG_TARGET);
    return fallback;
}

std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | device();
}

// The finaliser of SplitMix64: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

}  // namespace

// The sender is mixed before the sequence number is folded in. A plain xor of the two would give
// the pairs (1, 2) and (2, 1) the same value, 3.
std::size_t Reassembler::KeyHash::operator()(const Key& key) const {
    return static_cast<std::size_t>(mix(mix(key.sender ^ seed) ^ key.frame_seq));
}

Reassembler::Reassembler() : pending_(MAX_PENDING_FRAMES + 1, KeyHash{random_seed()}) {}

std::optional<ReassembledFrame> Reassembler::push_chunk(std::uint64_t sender, ByteView chunk) {
    return push_chunk(sender, chunk, Clock::now());
}

std::optional<ReassembledFrame> Reassembler::push_chunk(std::uint64_t sender, ByteView chunk,
                                                        Clock::time_point now) {
    ++counters_.chunks_received;
    if (!check_video_chunk(chunk)) {
        ++counters_.chunks_rejected;
        return std::nullopt;
    }
    // Expiry runs before the lookup, so a chunk that arrives too late for its old entry opens a
    // new one instead of joining it.
    if (!pending_.empty()) {
        drop_timed_out(now);
    }

    const bool keyframe = (chunk[1] & 1) != 0;
    const std::uint8_t index = chunk[2];
    const std::uint8_t count = chunk[3];
    const Key key{sender, detail::get_le<std::uint32_t>(chunk, 4)};
    const auto width = detail::get_le<std::uint16_t>(chunk, 8);
    const auto height = detail::get_le<std::uint16_t>(chunk, 10);

    auto entry = pending_.find(key);
    if (entry == pending_.end()) {
        if (pending_.size() >= MAX_PENDING_FRAMES) {
            evict_oldest();
        }
        PendingFrame frame;
        // The first chunk to arrive, whatever its index, fixes the frame's size and properties.
        // The buffer has a full slot for each chunk and is cut to the true length on completion.
        frame.buffer.assign(std::size_t{count} * CHUNK_PAYLOAD_BYTES, 0);
        frame.started = now;
        frame.width = width;
        frame.height = height;
        frame.keyframe = keyframe;
        frame.count = count;
        entry = pending_.emplace(key, std::move(frame)).first;
    }

    PendingFrame& frame = entry->second;
    // Chunks of one frame must agree on everything but index and payload, and a repeated index is
    // refused. A refused chunk leaves the pending frame as it was, so the right chunks can still
    // complete it.
    if (frame.count != count || frame.width != width || frame.height != height ||
        frame.keyframe != keyframe || frame.received_mask.test(index)) {
        ++counters_.chunks_rejected;
        return std::nullopt;
    }
    const ByteView payload = chunk.subspan(CHUNK_HEADER_BYTES);
    frame.received_mask.set(index);
    ++frame.received;
    std::memcpy(frame.buffer.data() + std::size_t{index} * CHUNK_PAYLOAD_BYTES, payload.data(),
                payload.size());
    // Only the last chunk may be short, so its length alone is needed to find the end of the
    // frame. It can arrive before the others.
    if (index == count - 1) {
        frame.last_len = payload.size();
    }
    if (frame.received < frame.count) {
        return std::nullopt;
    }

    // With three chunks, the length is two full payloads plus last_len.
    const std::size_t length = std::min(
        frame.buffer.size(), std::size_t{frame.count - 1U} * CHUNK_PAYLOAD_BYTES + frame.last_len);
    frame.buffer.resize(length);
    ReassembledFrame done{
        std::move(frame.buffer), key.sender, key.frame_seq, frame.width, frame.height,
        frame.keyframe};
    // The buffer has to be moved out before this, because frame refers into the entry being
    // erased.
    pending_.erase(entry);
    ++counters_.frames_completed;
    return done;
}

std::size_t Reassembler::remove_sender(std::uint64_t sender) {
    return std::erase_if(pending_,
                         [sender](const auto& item) { return item.first.sender == sender; });
}

void Reassembler::drop_timed_out(Clock::time_point now) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        const PendingFrame& frame = it->second;
        // Age counts from the first chunk and later chunks do not renew it. A frame whose age
        // equals the timeout is dropped.
        if (now - frame.started < REASSEMBLY_TIMEOUT) {
            ++it;
            continue;
        }
        video_logger()->warn(
            "reassembly timeout: dropped frame seq={} from {} with {}/{} chunks (keyframe: {})",
            it->first.frame_seq, it->first.sender, frame.received, frame.count, frame.keyframe);
        ++counters_.frames_timed_out;
        it = pending_.erase(it);
    }
}

// Scans all pending frames, which stays cheap because push_chunk keeps their number within
// MAX_PENDING_FRAMES.
void Reassembler::evict_oldest() {
    const auto oldest = std::min_element(
        pending_.begin(), pending_.end(),
        [](const auto& a, const auto& b) { return a.second.started < b.second.started; });
    if (oldest != pending_.end()) {
        pending_.erase(oldest);
        ++counters_.frames_evicted;
    }
}

}  // namespace protocol
