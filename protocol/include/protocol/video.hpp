#pragma once

// Video chunks of channel 3 and the reassembly of encoded frames from them.

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "protocol/encoding.hpp"

namespace protocol {

inline constexpr std::size_t CHUNK_PAYLOAD_BYTES = 1'080;
inline constexpr std::size_t CHUNK_HEADER_BYTES = 12;
inline constexpr std::size_t MAX_CHUNK_BYTES = CHUNK_HEADER_BYTES + CHUNK_PAYLOAD_BYTES;
inline constexpr std::size_t MAX_CHUNKS_PER_FRAME = 255;
inline constexpr std::size_t MAX_FRAME_BYTES = MAX_CHUNKS_PER_FRAME * CHUNK_PAYLOAD_BYTES;
inline constexpr std::chrono::seconds REASSEMBLY_TIMEOUT{2};
inline constexpr std::size_t MAX_PENDING_FRAMES = 16;
inline constexpr std::uint16_t MIN_FRAME_DIMENSION = 16;
inline constexpr std::uint16_t MAX_FRAME_DIMENSION = 4'096;

// What the chunk headers of one frame carry besides the piece numbers.
struct VideoFrameInfo {
    std::uint32_t frame_seq = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool keyframe = false;
};

// One encoded frame cut into chunks, all in one buffer; each chunk goes as its own message.
class PackedVideoFrame {
  public:
    explicit PackedVideoFrame(Bytes buffer, std::size_t chunk_count)
        : buffer_(std::move(buffer)), chunk_count_(chunk_count) {}

    std::size_t chunk_count() const { return chunk_count_; }
    // Chunk i, for i below chunk_count().
    ByteView chunk(std::size_t i) const;
    const Bytes& buffer() const { return buffer_; }

  private:
    Bytes buffer_;
    std::size_t chunk_count_;
};

// None when the frame is empty or longer than MAX_FRAME_BYTES.
std::optional<PackedVideoFrame> pack_video_frame(ByteView frame, const VideoFrameInfo& info);

// The acceptance test of a chunk, used by the server and the reassembler.
bool check_video_chunk(ByteView bytes);

// One completely received frame.
struct ReassembledFrame {
    Bytes data;
    std::uint64_t sender = 0;
    std::uint32_t frame_seq = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool keyframe = false;
};

struct ReassemblerCounters {
    std::uint64_t chunks_received = 0;  // every chunk pushed
    std::uint64_t chunks_rejected = 0;  // failed the header check, or mismatched or repeated
    std::uint64_t frames_completed = 0;
    std::uint64_t frames_evicted = 0;    // removed as the oldest to make room
    std::uint64_t frames_timed_out = 0;  // removed unfinished after REASSEMBLY_TIMEOUT
};

// The unfinished frames of one connection, keyed by (sender, frame_seq). Belongs to one
// thread. Logs dropped frames under the spdlog logger "protocol::video" when one is
// registered, else through a copy of the default logger of that name.
class Reassembler {
  public:
    using Clock = std::chrono::steady_clock;

    Reassembler();

    // The frame when this chunk completes one, else none (a refused chunk included).
    std::optional<ReassembledFrame> push_chunk(std::uint64_t sender, ByteView chunk);
    // As above at a given instant (tests drive time this way).
    std::optional<ReassembledFrame> push_chunk(std::uint64_t sender, ByteView chunk,
                                               Clock::time_point now);

    // Frees every pending frame of sender (its share stopped); counters stay as they are.
    // Returns how many were removed.
    std::size_t remove_sender(std::uint64_t sender);

    std::size_t pending_frames() const { return pending_.size(); }
    const ReassemblerCounters& counters() const { return counters_; }

  private:
    struct Key {
        std::uint64_t sender;
        std::uint32_t frame_seq;
        bool operator==(const Key&) const = default;
    };
    // Keyed with a per-instance random seed.
    struct KeyHash {
        std::uint64_t seed;
        std::size_t operator()(const Key& key) const;
    };
    struct PendingFrame {
        Bytes buffer;
        Clock::time_point started;
        std::bitset<256> received_mask;
        std::size_t last_len = 0;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        bool keyframe = false;
        std::uint8_t count = 0;
        std::uint8_t received = 0;
    };

    void drop_timed_out(Clock::time_point now);
    void evict_oldest();

    std::unordered_map<Key, PendingFrame, KeyHash> pending_;
    ReassemblerCounters counters_;
};

}  // namespace protocol
