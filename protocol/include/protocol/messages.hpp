#pragma once

// Control messages of both directions: one tag byte, then the fields in order.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.hpp"
#include "protocol/encoding.hpp"

namespace protocol {

// Largest encoded control message, a chat image excepted.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 65'536;
// Largest PNG carried by a chat image message.
inline constexpr std::size_t MAX_IMAGE_BYTES = 1'048'576;
// Largest message a reader looks at; longer ones (and empty ones) are dropped unread.
inline constexpr std::size_t MAX_RECEIVED_MESSAGE_BYTES = 1'049'600;

// Why the server refused a share or a subscription.
enum class DenyReason : std::uint8_t {
    ShareLimitReached = 0,
    ViewerLimitReached = 1,
    NotSharing = 2,
    InvalidDimensions = 3,
};

// The text the client shows for a refusal.
std::string_view deny_reason_text(DenyReason reason);

// Client to server.
namespace client {

struct Chat {
    std::string text;
    bool operator==(const Chat&) const = default;
};
struct Speaking {
    bool speaking = false;
    bool operator==(const Speaking&) const = default;
};
struct VoiceState {
    bool muted = false;
    bool deafened = false;
    bool operator==(const VoiceState&) const = default;
};
struct StartShare {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const StartShare&) const = default;
};
struct StopShare {
    bool operator==(const StopShare&) const = default;
};
struct Subscribe {
    std::uint64_t sharer = 0;
    bool operator==(const Subscribe&) const = default;
};
struct Unsubscribe {
    std::uint64_t sharer = 0;
    bool operator==(const Unsubscribe&) const = default;
};
struct RequestKeyframe {
    std::uint64_t sharer = 0;
    bool operator==(const RequestKeyframe&) const = default;
};
struct ChatImage {
    Bytes png;
    bool operator==(const ChatImage&) const = default;
};

}  // namespace client

// The alternative's index is the message's tag.
using ClientMessage = std::variant<client::Chat, client::Speaking, client::VoiceState,
                                   client::StartShare, client::StopShare, client::Subscribe,
                                   client::Unsubscribe, client::RequestKeyframe, client::ChatImage>;

// Server to client. Every id is a client id.
namespace server {

struct Welcome {
    // Every connected user with its display name, the new client included.
    std::map<std::uint64_t, std::string> users;
    std::uint64_t own_id = 0;
    std::string server_name;
    std::string greeting;
    bool operator==(const Welcome&) const = default;
};
struct UserJoined {
    std::uint64_t id = 0;
    std::string name;
    bool operator==(const UserJoined&) const = default;
};
struct UserLeft {
    std::uint64_t id = 0;
    bool operator==(const UserLeft&) const = default;
};
struct Chat {
    std::uint64_t from = 0;
    std::string text;
    bool operator==(const Chat&) const = default;
};
struct Speaking {
    std::uint64_t id = 0;
    bool speaking = false;
    bool operator==(const Speaking&) const = default;
};
struct VoiceState {
    std::uint64_t id = 0;
    bool muted = false;
    bool deafened = false;
    bool operator==(const VoiceState&) const = default;
};
struct ShareStarted {
    std::uint64_t id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const ShareStarted&) const = default;
};
struct ShareStopped {
    std::uint64_t id = 0;
    bool operator==(const ShareStopped&) const = default;
};
struct ShareDenied {
    DenyReason reason = DenyReason::ShareLimitReached;
    bool operator==(const ShareDenied&) const = default;
};
struct SubscribeDenied {
    std::uint64_t sharer = 0;
    DenyReason reason = DenyReason::ShareLimitReached;
    bool operator==(const SubscribeDenied&) const = default;
};
struct KeyframeRequest {
    std::uint64_t viewer = 0;
    bool operator==(const KeyframeRequest&) const = default;
};
struct StreamFeedback {
    float loss = 0.0F;  // worst packet loss among the viewers, a fraction
    float rtt_ms = 0.0F;
    std::uint16_t viewers = 0;
    bool operator==(const StreamFeedback&) const = default;
};
struct ChatImage {
    std::uint64_t from = 0;
    Bytes png;
    bool operator==(const ChatImage&) const = default;
};

}  // namespace server

// The alternative's index is the message's tag.
using ServerMessage =
    std::variant<server::Welcome, server::UserJoined, server::UserLeft, server::Chat,
                 server::Speaking, server::VoiceState, server::ShareStarted, server::ShareStopped,
                 server::ShareDenied, server::SubscribeDenied, server::KeyframeRequest,
                 server::StreamFeedback, server::ChatImage>;

// None when the message breaks the size rules (then nothing is sent).
std::optional<Bytes> encode_client_message(const ClientMessage& message);
std::optional<Bytes> encode_server_message(const ServerMessage& message);
inline std::optional<Bytes> encode(const ClientMessage& message) {
    return encode_client_message(message);
}
inline std::optional<Bytes> encode(const ServerMessage& message) {
    return encode_server_message(message);
}

// The message, or an error saying why it was rejected.
platform::Result<ClientMessage> decode_client_message(ByteView bytes);
platform::Result<ServerMessage> decode_server_message(ByteView bytes);

// The channel each message travels on (see channels.hpp).
std::uint8_t channel_of(const ClientMessage& message);
std::uint8_t channel_of(const ServerMessage& message);

}  // namespace protocol
