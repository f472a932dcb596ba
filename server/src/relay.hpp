#pragma once

// The media relay: voice to every other listener, video chunks and stream sound to a share's
// viewers, with per-viewer backpressure, and the bookkeeping of shares, viewers and keyframe
// requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "transport/server.hpp"

namespace server::relay {

using ClientId = transport::ClientId;
using Clock = std::chrono::steady_clock;
using ClientSet = std::unordered_set<ClientId>;

inline constexpr std::uint64_t kVideoChannelLimit = 10'485'760;
// A viewer with more video bytes queued than this stops receiving the stream...
inline constexpr std::uint64_t kSuspendThreshold = 1'000'000;
// ...until a keyframe starts while its queue is below this.
inline constexpr std::uint64_t kClearThreshold = 262'144;
inline constexpr std::chrono::milliseconds kKeyframeGap{300};

// A (sharer, viewer) pair.
struct StreamViewer {
    ClientId sharer = 0;
    ClientId viewer = 0;
    friend bool operator==(const StreamViewer&, const StreamViewer&) = default;
};

struct StreamViewerHash {
    std::size_t operator()(const StreamViewer& pair) const {
        return std::hash<ClientId>{}(pair.sharer) ^ (std::hash<ClientId>{}(pair.viewer) * 31);
    }
};

struct ShareSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// At most one forwarded keyframe request per sharer every 300 ms, whichever viewer asks.
class KeyframeLimiter {
  public:
    explicit KeyframeLimiter(std::function<Clock::time_point()> clock);

    // Reads the clock itself; true lets one request through and starts a new window.
    bool allow(ClientId sharer);
    // The sharer stopped or left: its next request starts fresh.
    void forget(ClientId sharer);

    std::uint64_t forwarded() const { return forwarded_; }
    std::uint64_t rate_limited() const { return rate_limited_; }

  private:
    std::function<Clock::time_point()> clock_;
    std::unordered_map<ClientId, Clock::time_point> last_forwarded_;
    std::uint64_t forwarded_ = 0;
    std::uint64_t rate_limited_ = 0;
};

struct VoiceRelay {
    std::uint64_t received = 0;
    std::uint64_t forwarded = 0;
    std::uint64_t malformed = 0;
    std::uint64_t deafened_skips = 0;
    std::uint64_t bytes_relayed = 0;
};

struct StreamRelay {
    explicit StreamRelay(std::function<Clock::time_point()> clock) : keyframe_limiter(clock) {}

    std::vector<StreamViewer> pending_keyframe_requests;
    std::unordered_map<ClientId, ShareSize> sharers;
    std::unordered_map<ClientId, ClientSet> streams;
    KeyframeLimiter keyframe_limiter;
    std::unordered_set<StreamViewer, StreamViewerHash> suspended;

    std::uint64_t video_received = 0;
    std::uint64_t video_forwarded = 0;
    std::uint64_t video_suppressed = 0;
    std::uint64_t video_malformed = 0;
    std::uint64_t video_not_sharing = 0;
    std::uint64_t video_no_subscribers = 0;
    std::uint64_t video_keyframes = 0;
    std::uint64_t viewers_suspended = 0;
    std::uint64_t video_bytes_relayed = 0;

    std::uint64_t system_audio_received = 0;
    std::uint64_t system_audio_forwarded = 0;
    std::uint64_t system_audio_malformed = 0;
    std::uint64_t system_audio_not_sharing = 0;
    std::uint64_t system_audio_no_subscribers = 0;
    std::uint64_t system_audio_bytes_relayed = 0;

    // Ends a share: its viewers, suspensions and limiter window go with it.
    void stop_share(ClientId sharer);
    // Forgets a departed client everywhere; true when it was sharing.
    bool remove_client(ClientId id);
    std::size_t total_subscribers() const;
};

// Each drains channel 2, 3 or 4 of every client in `connected` and queues the relayed records.
void relay_voice(transport::Server& transport, const std::vector<ClientId>& connected,
                 const ClientSet& deafened, VoiceRelay& voice);
void relay_video(transport::Server& transport, const std::vector<ClientId>& connected,
                 StreamRelay& streams);
void relay_system_audio(transport::Server& transport, const std::vector<ClientId>& connected,
                        StreamRelay& streams);

}  // namespace server::relay
