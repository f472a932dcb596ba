/*
 * Drains each connected client's voice, video and system audio channels, drops records that fail
 * the protocol's check, and queues the rest for other clients together with the sender's id. Voice
 * goes to everyone else who is not deafened, while the two stream channels go only to the viewers
 * that StreamRelay lists for a registered sharer. Video also passes through backpressure, which
 * suspends slow viewers and leaves keyframe requests in pending_keyframe_requests for the caller
 * to forward. Nothing here takes a lock, so the relay functions and the state they change must
 * stay on one thread.
 */
#include "relay.hpp"

#include <optional>

#include "protocol/channels.hpp"
#include "protocol/media.hpp"
#include "protocol/video.hpp"
#include "server/logging.hpp"

namespace server::relay {
namespace {

constexpr std::uint8_t kVoiceChannel = protocol::CHANNEL_VOICE;
constexpr std::uint8_t kVideoChannel = protocol::CHANNEL_VIDEO;
constexpr std::uint8_t kSystemAudioChannel = protocol::CHANNEL_SYSTEM_AUDIO;
constexpr std::uint64_t kSenderBytes = protocol::RELAY_SENDER_BYTES;

// The record is built once per message and the shared bytes are queued for each receiver, so more
// receivers mean no more encoding.
transport::SharedBytes relayed(ClientId sender, const transport::Bytes& body) {
    return transport::share(protocol::relay_message(sender, body));
}

// Reads bytes 1 and 2 without looking at the length, so the chunk must have passed
// check_video_chunk. Byte 1 = 3 with byte 2 = 0 gives true; the same byte 1 with byte 2 = 1 gives
// false.
bool starts_keyframe(const transport::Bytes& chunk) {
    return (chunk[1] & 1) != 0 && chunk[2] == 0;
}

// The viewer's queued video bytes, or nothing when it is gone.
std::optional<std::uint64_t> queued_video(const transport::Server& transport, ClientId viewer) {
    const auto available = transport.channel_available_memory(viewer, kVideoChannel);
    if (!available) {
        return std::nullopt;
    }
    // The transport reports free memory, so the queue is the limit minus that: 9,485,760 free
    // means 1,000,000 queued. The comparison comes first because the unsigned subtraction would
    // wrap if more than the limit were free. The result is right only while the channel's memory
    // limit equals kVideoChannelLimit.
    return *available >= kVideoChannelLimit ? 0 : kVideoChannelLimit - *available;
}

enum class ViewerAction { Send, Withhold };

// Moves a pair between sending and suspended, one chunk at a time. At 1,200,000 queued bytes a
// sending pair is suspended; at 400,000 a keyframe start is still withheld; at 200,000 the next
// keyframe start clears the pair and is sent. The gap between the two thresholds keeps a viewer
// from flipping back and forth around a single value.
ViewerAction backpressure(StreamRelay& streams, StreamViewer pair, std::uint64_t queued,
                          bool keyframe) {
    // Looked up once, because logger() takes the registry's lock and searches its map.
    static const auto log = logger("server::relay");
    if (!streams.suspended.contains(pair)) {
        if (queued <= kSuspendThreshold) {
            return ViewerAction::Send;
        }
        streams.suspended.insert(pair);
        ++streams.viewers_suspended;
        ++streams.video_suppressed;
        // Resuming needs a keyframe, so one is requested right away. Withheld deltas add no
        // further requests.
        streams.pending_keyframe_requests.push_back(pair);
        log->warn(
            "Viewer {} can't keep up with {}'s stream ({} bytes queued) — suspending deltas "
            "until next keyframe",
            pair.viewer, pair.sharer, queued);
        return ViewerAction::Withhold;
    }
    if (keyframe && queued < kClearThreshold) {
        streams.suspended.erase(pair);
        log->debug("Backpressure cleared for viewer {} of {}", pair.viewer, pair.sharer);
        return ViewerAction::Send;
    }
    // This keyframe is lost to the viewer because its queue is still too long, so another has to
    // be requested.
    if (keyframe) {
        streams.pending_keyframe_requests.push_back(pair);
    }
    ++streams.video_suppressed;
    return ViewerAction::Withhold;
}

// The viewers a sharer's record goes to, or the drop counter that applies.
const ClientSet* viewers_of(const StreamRelay& streams, ClientId sender, std::uint64_t& not_sharing,
                            std::uint64_t& no_subscribers) {
    if (!streams.sharers.contains(sender)) {
        ++not_sharing;
        return nullptr;
    }
    const auto stream = streams.streams.find(sender);
    // A set that has lost its last viewer stays in the map, so an empty set counts the same as a
    // missing one.
    if (stream == streams.streams.end() || stream->second.empty()) {
        ++no_subscribers;
        return nullptr;
    }
    // Points into the streams map and is valid only while that entry exists.
    return &stream->second;
}

}  // namespace

KeyframeLimiter::KeyframeLimiter(std::function<Clock::time_point()> clock)
    : clock_(std::move(clock)) {}

// Requests at 0, 100 and 300 ms give true, false and true. A refusal leaves the stored time alone,
// so constant asking cannot keep the window shut.
bool KeyframeLimiter::allow(ClientId sharer) {
    const auto now = clock_();
    const auto last = last_forwarded_.find(sharer);
    if (last != last_forwarded_.end()) {
        // A clock reading earlier than the stored time counts as no time passed, and the request
        // is refused.
        const auto elapsed = now > last->second ? now - last->second : Clock::duration::zero();
        if (elapsed < kKeyframeGap) {
            ++rate_limited_;
            return false;
        }
    }
    last_forwarded_[sharer] = now;
    ++forwarded_;
    return true;
}

void KeyframeLimiter::forget(ClientId sharer) {
    last_forwarded_.erase(sharer);
}

void StreamRelay::stop_share(ClientId sharer) {
    sharers.erase(sharer);
    streams.erase(sharer);
    keyframe_limiter.forget(sharer);
    // A pair left behind would make the viewer start out suspended if the same client shared
    // again.
    std::erase_if(suspended, [sharer](const StreamViewer& pair) { return pair.sharer == sharer; });
}

// Clears the client in both roles: its own share with all its viewers, and its place among the
// viewers of others.
bool StreamRelay::remove_client(ClientId id) {
    const bool was_sharing = sharers.erase(id) > 0;
    if (was_sharing) {
        streams.erase(id);
        keyframe_limiter.forget(id);
    }
    for (auto& [sharer, viewers] : streams) {
        viewers.erase(id);
    }
    std::erase_if(suspended, [id](const StreamViewer& pair) {
        return pair.sharer == id || pair.viewer == id;
    });
    return was_sharing;
}

// Counts subscriptions, not clients: someone watching two shares adds two.
std::size_t StreamRelay::total_subscribers() const {
    std::size_t total = 0;
    for (const auto& [sharer, viewers] : streams) {
        total += viewers.size();
    }
    return total;
}

void relay_voice(transport::Server& transport, const std::vector<ClientId>& connected,
                 const ClientSet& deafened, VoiceRelay& voice) {
    for (const ClientId sender : connected) {
        while (auto message = transport.receive_message(sender, kVoiceChannel)) {
            ++voice.received;
            // A bad record is counted and dropped, and the sender's remaining messages are still
            // read.
            if (!protocol::check_voice_message(*message)) {
                ++voice.malformed;
                continue;
            }
            const auto record = relayed(sender, *message);
            std::uint64_t receivers = 0;
            for (const ClientId receiver : connected) {
                if (receiver == sender) {
                    continue;
                }
                if (deafened.contains(receiver)) {
                    ++voice.deafened_skips;
                    continue;
                }
                transport.send_message(receiver, kVoiceChannel, record);
                ++receivers;
            }
            // A message that nobody could receive is counted as received but not as forwarded.
            if (receivers > 0) {
                ++voice.forwarded;
                // Counts every copy: a 100-byte message to three receivers adds 3 × (100 +
                // kSenderBytes).
                voice.bytes_relayed += receivers * (message->size() + kSenderBytes);
            }
        }
    }
}

void relay_video(transport::Server& transport, const std::vector<ClientId>& connected,
                 StreamRelay& streams) {
    for (const ClientId sender : connected) {
        while (auto message = transport.receive_message(sender, kVideoChannel)) {
            ++streams.video_received;
            if (!protocol::check_video_chunk(*message)) {
                ++streams.video_malformed;
                continue;
            }
            const ClientSet* viewer_set = viewers_of(streams, sender, streams.video_not_sharing,
                                                     streams.video_no_subscribers);
            if (viewer_set == nullptr) {
                continue;
            }
            // The loop runs over a copy of the ids, so it does not depend on the stored set
            // staying unchanged.
            const std::vector<ClientId> viewers(viewer_set->begin(), viewer_set->end());
            const auto record = relayed(sender, *message);
            const bool keyframe = starts_keyframe(*message);
            std::uint64_t receivers = 0;
            for (const ClientId viewer : viewers) {
                const auto queued = queued_video(transport, viewer);
                // Checked before backpressure, so a viewer that is already gone neither becomes
                // suspended nor causes a keyframe request.
                if (!queued || !transport.is_connected(viewer)) {
                    continue;
                }
                if (backpressure(streams, {sender, viewer}, *queued, keyframe) ==
                    ViewerAction::Send) {
                    transport.send_message(viewer, kVideoChannel, record);
                    ++receivers;
                }
            }
            if (receivers > 0) {
                ++streams.video_forwarded;
                streams.video_bytes_relayed += receivers * (message->size() + kSenderBytes);
                // Counts only keyframe starts that at least one viewer was sent.
                if (keyframe) {
                    ++streams.video_keyframes;
                }
            }
        }
    }
}

// Follows the video path without the backpressure step, so a viewer whose video is suspended still
// gets the sound.
void relay_system_audio(transport::Server& transport, const std::vector<ClientId>& connected,
                        StreamRelay& streams) {
    for (const ClientId sender : connected) {
        while (auto message = transport.receive_message(sender, kSystemAudioChannel)) {
            ++streams.system_audio_received;
            if (!protocol::check_system_audio_message(*message)) {
                ++streams.system_audio_malformed;
                continue;
            }
            const ClientSet* viewer_set =
                viewers_of(streams, sender, streams.system_audio_not_sharing,
                           streams.system_audio_no_subscribers);
            if (viewer_set == nullptr) {
                continue;
            }
            const std::vector<ClientId> viewers(viewer_set->begin(), viewer_set->end());
            const auto record = relayed(sender, *message);
            std::uint64_t receivers = 0;
            for (const ClientId viewer : viewers) {
                if (!transport.is_connected(viewer)) {
                    continue;
                }
                transport.send_message(viewer, kSystemAudioChannel, record);
                ++receivers;
            }
            if (receivers > 0) {
                ++streams.system_audio_forwarded;
                streams.system_audio_bytes_relayed += receivers * (message->size() + kSenderBytes);
            }
        }
    }
}

}  // namespace server::relay
