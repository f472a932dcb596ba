/*
 * Turns decoded server messages and relayed media records into JSON objects, and keeps the
 * id-to-name map that labels them. The describe functions only read the Roster they are given, so
 * the caller decides whether a message is applied before or after it is described, and that order
 * shows in the printed names. The JSON type keeps insertion order, so keys come out in the order
 * they are added here, with "type" first. Media bytes are never printed; their size and SHA-256
 * stand in for them.
 */
#include "events.hpp"

#include <type_traits>

#include "payload.hpp"
#include "protocol/media.hpp"

namespace relay_probe {
namespace {

using json = nlohmann::ordered_json;

// Without a default label, a compiler that warns about unhandled enumerators can point here when
// one is added. A value that matches no case falls out of the switch to "unknown".
const char* deny_reason_name(protocol::DenyReason reason) {
    switch (reason) {
        case protocol::DenyReason::ShareLimitReached:
            return "share_limit_reached";
        case protocol::DenyReason::ViewerLimitReached:
            return "viewer_limit_reached";
        case protocol::DenyReason::NotSharing:
            return "not_sharing";
        case protocol::DenyReason::InvalidDimensions:
            return "invalid_dimensions";
    }
    return "unknown";
}

// Builds the common head of an event that other branches extend. The "name" key is present even
// when the id is not in the roster; its value is then an empty string.
json from_user(const char* type, std::uint64_t id, const Roster& roster) {
    return json{{"type", type}, {"id", id}, {"name", roster.name_of(id)}};
}

// The hash covers the payload alone, without sequence or timestamp, so it can be compared with the
// hash of the bytes a sender generated for that packet.
json media(const char* type, std::uint64_t id, const Roster& roster, protocol::ByteView payload) {
    auto out = from_user(type, id, roster);
    out["size"] = payload.size();
    out["sha256"] = sha256_hex(payload);
    return out;
}

}  // namespace

// Only three message types change the map; any other passes through without effect. Applying the
// same message twice leaves the same names as applying it once, which Probe::receive_control
// relies on.
void Roster::apply(const protocol::ServerMessage& message) {
    if (const auto* welcome = std::get_if<protocol::server::Welcome>(&message)) {
        // A welcome carries the full user list, so it replaces the map instead of merging; ids
        // from an earlier list must not survive.
        names_.clear();
        names_.insert(welcome->users.begin(), welcome->users.end());
    } else if (const auto* joined = std::get_if<protocol::server::UserJoined>(&message)) {
        // Assignment overwrites, so a known id that joins again takes its new name.
        names_[joined->id] = joined->name;
    } else if (const auto* left = std::get_if<protocol::server::UserLeft>(&message)) {
        names_.erase(left->id);
    }
}

// The map is keyed by id, so a lookup by name scans it and needs an exact, case-sensitive match.
// If two users share a name, which id comes back depends on the map's unspecified iteration order.
std::optional<std::uint64_t> Roster::find(const std::string& name) const {
    for (const auto& [id, known] : names_) {
        if (known == name) {
            return id;
        }
    }
    return std::nullopt;
}

std::string Roster::name_of(std::uint64_t id) const {
    const auto found = names_.find(id);
    return found == names_.end() ? std::string{} : found->second;
}

json describe(const protocol::ServerMessage& message, const Roster& roster) {
    namespace msg = protocol::server;
    // The if constexpr chain compiles each branch only for its own message type, which is why a
    // branch may use fields the other types lack. The explicit json return type lets branches
    // return either brace lists or finished objects.
    return std::visit(
        [&](const auto& m) -> json {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, msg::Welcome>) {
                // Starting from an explicit array makes an empty user list print as [] and not as
                // null.
                json users = json::array();
                for (const auto& [id, name] : m.users) {
                    users.push_back({{"id", id}, {"name", name}});
                }
                return {{"type", "welcome"},
                        {"own_id", m.own_id},
                        {"server_name", m.server_name},
                        {"greeting", m.greeting},
                        {"users", users}};
            } else if constexpr (std::is_same_v<M, msg::UserJoined>) {
                return {{"type", "user_joined"}, {"id", m.id}, {"name", m.name}};
            } else if constexpr (std::is_same_v<M, msg::UserLeft>) {
                // The message supplies only the id here, so the roster must still hold the leaving
                // user when this runs; apply the message afterwards.
                return from_user("user_left", m.id, roster);
            } else if constexpr (std::is_same_v<M, msg::Chat>) {
                auto out = from_user("chat", m.from, roster);
                out["text"] = m.text;
                // Counts bytes, not characters: a two-byte UTF-8 letter adds 2. It also keeps the
                // received length when printing replaces invalid UTF-8 in the text.
                out["size"] = m.text.size();
                return out;
            } else if constexpr (std::is_same_v<M, msg::Speaking>) {
                auto out = from_user("speaking", m.id, roster);
                out["speaking"] = m.speaking;
                return out;
            } else if constexpr (std::is_same_v<M, msg::VoiceState>) {
                auto out = from_user("voice_state", m.id, roster);
                out["muted"] = m.muted;
                out["deafened"] = m.deafened;
                return out;
            } else if constexpr (std::is_same_v<M, msg::ShareStarted>) {
                auto out = from_user("share_started", m.id, roster);
                out["width"] = m.width;
                out["height"] = m.height;
                return out;
            } else if constexpr (std::is_same_v<M, msg::ShareStopped>) {
                return from_user("share_stopped", m.id, roster);
            } else if constexpr (std::is_same_v<M, msg::ShareDenied>) {
                return {{"type", "share_denied"}, {"reason", deny_reason_name(m.reason)}};
            } else if constexpr (std::is_same_v<M, msg::SubscribeDenied>) {
                return {{"type", "subscribe_denied"},
                        {"sharer", m.sharer},
                        {"sharer_name", roster.name_of(m.sharer)},
                        {"reason", deny_reason_name(m.reason)}};
            } else if constexpr (std::is_same_v<M, msg::KeyframeRequest>) {
                return {{"type", "keyframe_request"},
                        {"viewer", m.viewer},
                        {"viewer_name", roster.name_of(m.viewer)}};
            } else if constexpr (std::is_same_v<M, msg::StreamFeedback>) {
                return {{"type", "stream_feedback"},
                        {"loss", m.loss},
                        {"rtt_ms", m.rtt_ms},
                        {"viewers", m.viewers}};
            } else {
                // The last branch accepts only ChatImage, so a new alternative in the message
                // variant stops the build here until it gets a branch of its own.
                static_assert(std::is_same_v<M, msg::ChatImage>);
                return media("chat_image", m.from, roster, m.png);
            }
        },
        message);
}

// A record that cannot be unpacked gives nullopt, and Probe::receive_all then prints nothing for
// it.
std::optional<json> describe_voice(protocol::ByteView relayed, const Roster& roster) {
    const auto voice = protocol::unpack_relayed_voice(relayed);
    if (!voice) {
        return std::nullopt;
    }
    auto out = media("voice", voice->sender, roster, voice->payload);
    out["sequence"] = voice->sequence;
    out["timestamp"] = voice->timestamp;
    return out;
}

std::optional<json> describe_stream_sound(protocol::ByteView relayed, const Roster& roster) {
    const auto sound = protocol::unpack_relayed_system_audio(relayed);
    if (!sound) {
        return std::nullopt;
    }
    auto out = media("stream_sound", sound->sender, roster, sound->payload);
    out["sequence"] = sound->sequence;
    return out;
}

// Takes a frame that the reassembler has already completed, so unlike the two functions above it
// has no failure to report.
json describe_video_frame(const protocol::ReassembledFrame& frame, const Roster& roster) {
    auto out = media("video_frame", frame.sender, roster, frame.data);
    out["sequence"] = frame.frame_seq;
    out["width"] = frame.width;
    out["height"] = frame.height;
    out["keyframe"] = frame.keyframe;
    return out;
}

}  // namespace relay_probe
