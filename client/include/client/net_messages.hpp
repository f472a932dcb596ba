/*
 * Defines what passes to and from the network thread: commands go in, events come out. Each
 * direction is one struct around a std::variant of small nested structs, so a channel carries a
 * single type while a message has just the fields it needs. A sender builds an alternative, the
 * constrained constructor wraps it, and the receiver looks into payload to see which one it got.
 * The send mode belongs to the alternative's type: media, keyframe requests and stream feedback
 * are Try, the rest Blocking.
 */
#pragma once

// The network thread's commands and events. Every command states its send mode.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/records.hpp"
#include "client/records.hpp"
#include "client/send_mode.hpp"
#include "protocol/messages.hpp"
#include "transport/address.hpp"

namespace client {

// To add a command, define its struct with a mode and also list it in Payload; without the second
// step the constructor below does not accept it.
struct NetCommand {
    struct Connect {
        // Being static and constexpr, the mode takes no room in the message and can be read from
        // the type at compile time. Once wrapped, it is reached only through the alternative held
        // in payload.
        static constexpr SendMode mode = SendMode::Blocking;
        std::string nickname;
        std::optional<std::string> token_url;
        std::optional<std::string> token_password;
        transport::Address server_addr;
    };
    struct Disconnect {
        static constexpr SendMode mode = SendMode::Blocking;
    };
    struct SendChat {
        static constexpr SendMode mode = SendMode::Blocking;
        std::string text;
    };
    struct SendImage {
        static constexpr SendMode mode = SendMode::Blocking;
        Bytes png;
    };
    struct SendVoice {
        static constexpr SendMode mode = SendMode::Try;
        audio::VoicePacket packet;  // peer: the own client id, never sent on the wire
    };
    struct SetSpeaking {
        static constexpr SendMode mode = SendMode::Blocking;
        bool speaking = false;
    };
    // Both flags travel together, so a change of one has to be sent with the current value of the
    // other; a flag left out goes as false.
    struct SetVoiceState {
        static constexpr SendMode mode = SendMode::Blocking;
        bool muted = false;
        bool deafened = false;
    };
    // Carries no id, as it concerns the own share. The size starts at 0 × 0 and has to be filled
    // in by the sender.
    struct AnnounceShare {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    struct WithdrawShare {
        static constexpr SendMode mode = SendMode::Blocking;
    };
    struct SendVideoFrame {
        static constexpr SendMode mode = SendMode::Try;
        EncodedFrame frame;
    };
    // Describes its own layout with frame_ms and channels, which the receiving side's
    // SystemAudioReceived does not have.
    struct SendSystemAudio {
        static constexpr SendMode mode = SendMode::Try;
        Bytes data;
        std::uint32_t seq = 0;
        std::uint16_t frame_ms = 0;
        std::uint8_t channels = 0;
    };
    // Names the sharer whose picture is wanted; KeyframeRequested is the opposite view and names
    // the viewer who asks.
    struct RequestKeyframe {
        static constexpr SendMode mode = SendMode::Try;
        std::uint64_t sharer = 0;
    };
    struct Subscribe {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t sharer = 0;
    };
    struct Unsubscribe {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t sharer = 0;
    };
    struct Shutdown {
        static constexpr SendMode mode = SendMode::Blocking;
    };

    using Payload =
        std::variant<Connect, Disconnect, SendChat, SendImage, SendVoice, SetSpeaking,
                     SetVoiceState, AnnounceShare, WithdrawShare, SendVideoFrame, SendSystemAudio,
                     RequestKeyframe, Subscribe, Unsubscribe, Shutdown>;

    // Lets an alternative be passed directly where a NetCommand is expected. The constraint
    // matters for copies: without it, copying a non-const NetCommand would pick this template over
    // the copy constructor and fail to compile. Each alternative is its own type, so even the
    // empty Disconnect and Shutdown cannot be mixed up.
    template <typename Alternative>
    requires std::is_constructible_v<Payload, Alternative&&> NetCommand(Alternative&& alternative)
        : payload(std::forward<Alternative>(alternative)) {}

    // There is no default constructor, so a command cannot be made without choosing an
    // alternative.
    Payload payload;
};

// Events for the App are blocking sends followed by one Waker call. VoiceReceived,
// VideoFrameReceived, SystemAudioReceived, KeyframeRequested and StreamFeedback never reach
// the App: the network thread collects a pass's results as NetEvents and forwards those five
// to the voice or screen thread as try-sent commands.
struct NetEvent {
    struct Connected {
        static constexpr SendMode mode = SendMode::Blocking;
    };
    struct Disconnected {
        static constexpr SendMode mode = SendMode::Blocking;
        std::string reason;
    };
    // Separate from Connected, which holds no data: this one brings the own id and the users,
    // keyed by id with the name as value.
    struct Welcome {
        static constexpr SendMode mode = SendMode::Blocking;
        std::string server_name;
        std::string greeting;
        std::map<std::uint64_t, std::string> users;
        std::uint64_t own_id = 0;
    };
    struct UserJoined {
        static constexpr SendMode mode = SendMode::Blocking;
        std::string name;
        std::uint64_t id = 0;
    };
    // Brings the name along with the id, so the departure can be reported without looking the id
    // up.
    struct UserLeft {
        static constexpr SendMode mode = SendMode::Blocking;
        std::string name;
        std::uint64_t id = 0;
    };
    // The sender is given by name alone, so two users with the same name cannot be told apart
    // here.
    struct ChatMessage {
        static constexpr SendMode mode = SendMode::Blocking;
        std::string sender_name;
        std::string text;
    };
    struct ChatImage {
        static constexpr SendMode mode = SendMode::Blocking;
        std::string sender_name;
        Bytes png;
    };
    struct VoiceReceived {
        static constexpr SendMode mode = SendMode::Try;
        audio::VoicePacket packet;  // peer: the sender's id
    };
    struct PeerSpeaking {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t id = 0;
        bool speaking = false;
    };
    struct PeerVoiceState {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t id = 0;
        bool muted = false;
        bool deafened = false;
    };
    struct Stats {
        static constexpr SendMode mode = SendMode::Blocking;
        NetworkStats stats;
    };
    // Forwarded to the screen thread (try), then sent to the App.
    struct PeerShareStarted {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t id = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    // Forwarded to the screen thread (try), then sent to the App.
    struct PeerShareStopped {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t id = 0;
    };
    // The reason's initial value is only a placeholder; a sender that does not set it reports a
    // reached share limit.
    struct ShareDenied {
        static constexpr SendMode mode = SendMode::Blocking;
        protocol::DenyReason reason = protocol::DenyReason::ShareLimitReached;
    };
    // Unlike ShareDenied it names a sharer, which tells the receiver which Subscribe was refused.
    struct SubscribeDenied {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t sharer = 0;
        protocol::DenyReason reason = protocol::DenyReason::ShareLimitReached;
    };
    // The size comes with each frame, so a receiver can notice a change without waiting for
    // another announcement.
    struct VideoFrameReceived {
        static constexpr SendMode mode = SendMode::Try;
        Bytes data;
        std::uint64_t sender = 0;
        std::uint32_t seq = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool keyframe = false;
    };
    struct SystemAudioReceived {
        static constexpr SendMode mode = SendMode::Try;
        Bytes data;
        std::uint64_t sender = 0;
        std::uint32_t seq = 0;
    };
    struct KeyframeRequested {
        static constexpr SendMode mode = SendMode::Try;
        std::uint64_t viewer = 0;
    };
    // As loss is a fraction, 0.05 means 5 percent; note_viewer_loss takes the same unit.
    struct StreamFeedback {
        static constexpr SendMode mode = SendMode::Try;
        float loss = 0.0F;  // worst viewer packet loss, a fraction
        float rtt_ms = 0.0F;
        std::uint16_t viewers = 0;
    };

    using Payload =
        std::variant<Connected, Disconnected, Welcome, UserJoined, UserLeft, ChatMessage, ChatImage,
                     VoiceReceived, PeerSpeaking, PeerVoiceState, Stats, PeerShareStarted,
                     PeerShareStopped, ShareDenied, SubscribeDenied, VideoFrameReceived,
                     SystemAudioReceived, KeyframeRequested, StreamFeedback>;

    // Works like NetCommand's constructor, with the same constraint keeping copies of a NetEvent
    // away from the template.
    template <typename Alternative>
    requires std::is_constructible_v<Payload, Alternative&&> NetEvent(Alternative&& alternative)
        : payload(std::forward<Alternative>(alternative)) {}

    Payload payload;
};

}  // namespace client
