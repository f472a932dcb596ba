// What arrives on the five channels, turned into events on the session.

#include <cstring>
#include <type_traits>

#include "client/network_session.hpp"
#include "log.hpp"
#include "protocol/channels.hpp"
#include "protocol/media.hpp"
#include "protocol/messages.hpp"

namespace client::network {
namespace {

std::string name_of(const NetworkSession& session, std::uint64_t id) {
    const auto found = session.user_names.find(id);
    return found != session.user_names.end() ? found->second : "User" + std::to_string(id);
}

// Appends to the session's own list, in order of arrival; nothing is delivered from here.
void queue(NetworkSession& session, NetEvent event) {
    session.events.push_back(std::move(event));
}

// Decodes one server message and turns it into an event, updating the name table and the video
// reassembler where needed. A message that does not decode is dropped without a log entry, and the
// session goes on.
void control_message(NetworkSession& session, protocol::ByteView bytes) {
    auto decoded = protocol::decode_server_message(bytes);
    if (!decoded) {
        return;
    }
    std::visit(
        [&session](auto& m) {
            using Message = std::decay_t<decltype(m)>;
            namespace server = protocol::server;
            if constexpr (std::is_same_v<Message, server::Welcome>) {
                // Replaces the whole table, so names from before this message do not linger. It is
                // filled by copying before m.users is moved into the event; the other order would
                // leave it without names.
                session.user_names = {m.users.begin(), m.users.end()};
                queue(session, NetEvent::Welcome{std::move(m.server_name), std::move(m.greeting),
                                                 std::move(m.users), m.own_id});
            } else if constexpr (std::is_same_v<Message, server::UserJoined>) {
                // Copied here, since the event takes the original on the next line. A repeated id
                // overwrites its earlier name.
                session.user_names[m.id] = m.name;
                queue(session, NetEvent::UserJoined{std::move(m.name), m.id});
            } else if constexpr (std::is_same_v<Message, server::UserLeft>) {
                // Looked up before the erase; afterwards the event could only say "User" and the
                // number.
                std::string name = name_of(session, m.id);
                session.user_names.erase(m.id);
                queue(session, NetEvent::UserLeft{std::move(name), m.id});
            } else if constexpr (std::is_same_v<Message, server::Chat>) {
                // The message carries only the sender's id, so the name is resolved now. The event
                // keeps that name even if the user leaves before it is handled.
                queue(session, NetEvent::ChatMessage{name_of(session, m.from), std::move(m.text)});
            } else if constexpr (std::is_same_v<Message, server::ChatImage>) {
                queue(session, NetEvent::ChatImage{name_of(session, m.from), std::move(m.png)});
            } else if constexpr (std::is_same_v<Message, server::Speaking>) {
                queue(session, NetEvent::PeerSpeaking{m.id, m.speaking});
            } else if constexpr (std::is_same_v<Message, server::VoiceState>) {
                queue(session, NetEvent::PeerVoiceState{m.id, m.muted, m.deafened});
            } else if constexpr (std::is_same_v<Message, server::ShareStarted>) {
                queue(session, NetEvent::PeerShareStarted{m.id, m.width, m.height});
            } else if constexpr (std::is_same_v<Message, server::ShareStopped>) {
                // Drops what the reassembler holds for this sender, so chunks of the ended share
                // are not combined with those of a later one.
                session.reassembler.remove_sender(m.id);
                queue(session, NetEvent::PeerShareStopped{m.id});
            } else if constexpr (std::is_same_v<Message, server::ShareDenied>) {
                // Denials are logged as well as queued, with the reason in words; the event itself
                // carries the reason code.
                logger("client::network")
                    .warn("Server denied our screen share: {}",
                          protocol::deny_reason_text(m.reason));
                queue(session, NetEvent::ShareDenied{m.reason});
            } else if constexpr (std::is_same_v<Message, server::SubscribeDenied>) {
                logger("client::network")
                    .warn("Server denied subscribe to {}: {}", m.sharer,
                          protocol::deny_reason_text(m.reason));
                queue(session, NetEvent::SubscribeDenied{m.sharer, m.reason});
            } else if constexpr (std::is_same_v<Message, server::KeyframeRequest>) {
                queue(session, NetEvent::KeyframeRequested{m.viewer});
            } else if constexpr (std::is_same_v<Message, server::StreamFeedback>) {
                queue(session, NetEvent::StreamFeedback{m.loss, m.rtt_ms, m.viewers});
            }
        },
        *decoded);
}

// Unpacks one relayed voice packet. Sequence and timestamp are passed on as received: no
// reordering or loss handling happens at this point. Malformed packets are dropped silently.
void voice_message(NetworkSession& session, protocol::ByteView bytes) {
    auto voice = protocol::unpack_relayed_voice(bytes);
    if (!voice) {
        return;
    }
    queue(session,
          NetEvent::VoiceReceived{audio::VoicePacket{std::move(voice->payload), voice->sender,
                                                     voice->sequence, voice->timestamp}});
}

// Most video messages complete nothing: the chunk is stored and no event follows. An event is
// queued only when the reassembler returns a whole frame.
void video_chunk(NetworkSession& session, protocol::ByteView bytes) {
    auto relayed = protocol::split_relayed_message(bytes);
    if (!relayed) {
        return;
    }
    // Chunks are filed under the sender's id, so frames of several sharers can arrive interleaved.
    auto frame = session.reassembler.push_chunk(relayed->sender, relayed->body);
    if (!frame) {
        return;
    }
    queue(session,
          NetEvent::VideoFrameReceived{std::move(frame->data), frame->sender, frame->frame_seq,
                                       frame->width, frame->height, frame->keyframe});
}

// Works like voice, but sound from a share has its own event, which carries a sequence number and
// no timestamp.
void system_audio_message(NetworkSession& session, protocol::ByteView bytes) {
    auto sound = protocol::unpack_relayed_system_audio(bytes);
    if (!sound) {
        return;
    }
    queue(session,
          NetEvent::SystemAudioReceived{std::move(sound->payload), sound->sender, sound->sequence});
}

}  // namespace

// Entry point for one received message; the channel alone decides how the bytes are read. Events
// are collected in the session, and nothing is reported back to the caller.
void receive_message(NetworkSession& session, std::uint8_t channel, protocol::ByteView message) {
    switch (channel) {
        // Both channels carry the same kind of message, so one decoder serves them and a message
        // is accepted on either.
        case protocol::CHANNEL_CONTROL:
        case protocol::CHANNEL_SIGNAL:
            control_message(session, message);
            break;
        case protocol::CHANNEL_VOICE:
            voice_message(session, message);
            break;
        case protocol::CHANNEL_VIDEO:
            video_chunk(session, message);
            break;
        case protocol::CHANNEL_SYSTEM_AUDIO:
            system_audio_message(session, message);
            break;
        // Messages on an unknown channel are ignored and do not end the session.
        default:
            break;
    }
}

}  // namespace client::network
