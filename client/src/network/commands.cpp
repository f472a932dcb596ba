// The network thread's command table.

#include <algorithm>
#include <memory>
#include <type_traits>

#include "client/network_session.hpp"
#include "connect.hpp"
#include "log.hpp"
#include "protocol/channels.hpp"
#include "protocol/media.hpp"
#include "protocol/messages.hpp"
#include "protocol/video.hpp"

namespace client::network {
namespace {

// Upper limit for either side of an announced share, in pixels.
constexpr std::uint32_t kMaxShareSide = 4096;

spdlog::logger& log() {
    return logger("client::network");
}

// Encodes one message and hands it to the transport. A message that cannot be encoded is logged
// and dropped; the session goes on.
void send_control(NetworkSession& session, const protocol::ClientMessage& message) {
    auto encoded = protocol::encode_client_message(message);
    if (!encoded) {
        log().warn("Failed to serialize client message");
        return;
    }
    // Keyframe requests travel on the signal channel, apart from chat and state messages, which
    // share the control channel.
    const std::uint8_t channel = std::holds_alternative<protocol::client::RequestKeyframe>(message)
                                     ? protocol::CHANNEL_SIGNAL
                                     : protocol::CHANNEL_CONTROL;
    session.transport->send_message(channel, transport::share(std::move(*encoded)));
}

void send_voice(NetworkSession& session, const audio::VoicePacket& packet) {
    auto packed = protocol::pack_voice_message(packet.seq, packet.timestamp, packet.data);
    if (!packed) {
        // Logged at debug level, unlike the other send failures here: voice packets are frequent,
        // and a warning for each could flood the log.
        log().debug("Dropping voice frame seq={}: invalid size {} bytes", packet.seq,
                    packet.data.size());
        return;
    }
    session.transport->send_message(protocol::CHANNEL_VOICE, transport::share(std::move(*packed)));
}

// Packs the encoded frame into chunks and sends each as its own message on the video channel, in
// chunk order. A frame that cannot be packed is dropped whole, before any chunk is sent.
void send_video_frame(NetworkSession& session, const EncodedFrame& frame) {
    auto packed = protocol::pack_video_frame(
        frame.data, {frame.seq, frame.width, frame.height, frame.keyframe});
    if (!packed) {
        log().warn("📺 Encoded frame seq={} not packable ({} bytes, max {}), dropping", frame.seq,
                   frame.data.size(), protocol::MAX_FRAME_BYTES);
        return;
    }
    // The chunks stay in the packed frame's one buffer; each message is a view into it.
    const auto owner = std::make_shared<const protocol::PackedVideoFrame>(std::move(*packed));
    // Aliasing shared_ptr: it points at the byte buffer but shares ownership of the whole packed
    // frame. Any copy of it therefore keeps the frame alive after this function returns, without
    // copying the bytes.
    const transport::SharedBytes buffer(owner, &owner->buffer());
    const std::uint8_t* base = buffer->data();
    for (std::size_t i = 0; i < owner->chunk_count(); ++i) {
        const auto chunk = owner->chunk(i);
        // The part is given as an offset into the shared buffer, so the chunk's pointer is turned
        // back into its distance from the start. This requires each chunk to lie inside that
        // buffer.
        session.transport->send_message_part(protocol::CHANNEL_VIDEO, buffer,
                                             static_cast<std::size_t>(chunk.data() - base),
                                             chunk.size());
    }
}

void send_system_audio(NetworkSession& session, const NetCommand::SendSystemAudio& sound) {
    auto packed =
        protocol::pack_system_audio_message(sound.seq, sound.frame_ms, sound.channels, sound.data);
    if (!packed) {
        log().warn("System audio packet not packable ({} bytes), dropping", sound.data.size());
        return;
    }
    session.transport->send_message(protocol::CHANNEL_SYSTEM_AUDIO,
                                    transport::share(std::move(*packed)));
}

// Tells the receiver of the events that there is no session, with the reason as text. Used both
// for a failed connect and for a disconnect the user asked for.
void queue_disconnected(std::string reason, platform::Sender<NetEvent>& events,
                        const Waker& waker) {
    send_event(events, NetEvent(NetEvent::Disconnected{std::move(reason)}), waker);
}

// Every command but Connect, Disconnect and Shutdown needs a session.
void handle_in_session(NetCommand::Payload& payload, NetworkSession& session) {
    // Dispatches on the command's type at compile time. The command is taken by mutable reference
    // so that chat text and images can be moved into the message; the payload must not be used
    // afterwards. A type without a branch here is ignored.
    std::visit(
        [&session](auto& command) {
            using Command = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<Command, NetCommand::SendChat>) {
                send_control(session, protocol::client::Chat{std::move(command.text)});
            } else if constexpr (std::is_same_v<Command, NetCommand::SendImage>) {
                send_control(session, protocol::client::ChatImage{std::move(command.png)});
            } else if constexpr (std::is_same_v<Command, NetCommand::SendVoice>) {
                send_voice(session, command.packet);
            } else if constexpr (std::is_same_v<Command, NetCommand::SetSpeaking>) {
                // Sends changes only: repeated commands with the same state produce no traffic.
                // The last state is stored in the session, so it starts afresh with each
                // connection.
                if (command.speaking != session.last_speaking) {
                    session.last_speaking = command.speaking;
                    send_control(session, protocol::client::Speaking{command.speaking});
                }
            } else if constexpr (std::is_same_v<Command, NetCommand::SetVoiceState>) {
                send_control(session,
                             protocol::client::VoiceState{command.muted, command.deafened});
            } else if constexpr (std::is_same_v<Command, NetCommand::AnnounceShare>) {
                // Each side is capped by itself before it is narrowed to 16 bits: 5120 x 2880 is
                // announced as 4096 x 2880. Without the cap, a width of 70000 would wrap to 4464.
                send_control(
                    session,
                    protocol::client::StartShare{
                        static_cast<std::uint16_t>(std::min(command.width, kMaxShareSide)),
                        static_cast<std::uint16_t>(std::min(command.height, kMaxShareSide))});
            } else if constexpr (std::is_same_v<Command, NetCommand::WithdrawShare>) {
                send_control(session, protocol::client::StopShare{});
            } else if constexpr (std::is_same_v<Command, NetCommand::SendVideoFrame>) {
                send_video_frame(session, command.frame);
            } else if constexpr (std::is_same_v<Command, NetCommand::SendSystemAudio>) {
                send_system_audio(session, command);
            } else if constexpr (std::is_same_v<Command, NetCommand::RequestKeyframe>) {
                send_control(session, protocol::client::RequestKeyframe{command.sharer});
            } else if constexpr (std::is_same_v<Command, NetCommand::Subscribe>) {
                send_control(session, protocol::client::Subscribe{command.sharer});
            } else if constexpr (std::is_same_v<Command, NetCommand::Unsubscribe>) {
                send_control(session, protocol::client::Unsubscribe{command.sharer});
            }
        },
        payload);
}

}  // namespace

SessionSource::SessionSource() : open(open_session) {}

// Runs one command against the slot, which holds the current session or is empty. The result says
// whether the network thread should go on: only Shutdown returns false. Opening and the clock come
// from `source`, so they can be replaced.
bool handle_network_command(NetCommand command, SessionSlot& slot,
                            platform::Sender<NetEvent>& events, const Waker& waker,
                            const SessionSource& source) {
    if (auto* connect = std::get_if<NetCommand::Connect>(&command.payload)) {
        // The old session is closed before the new one is opened, so a failed connect leaves no
        // session at all. No Disconnected event is queued for the one replaced here.
        if (slot) {
            slot->close();
            slot.reset();
        }
        auto session = source.open(*connect);
        if (!session) {
            // The banner shows it for 5 s only; the log keeps it for a user who missed it.
            log().warn("Connect failed: {}", session.error().message);
            queue_disconnected(session.error().message, events, waker);
            return true;
        }
        slot.emplace(std::move(session).value(), source.now());
        return true;
    }
    if (std::holds_alternative<NetCommand::Disconnect>(command.payload)) {
        if (slot) {
            slot->close();
            slot.reset();
        }
        // Queued even when there was no session, so a Disconnect command is always answered.
        queue_disconnected("User disconnected", events, waker);
        return true;
    }
    if (std::holds_alternative<NetCommand::Shutdown>(command.payload)) {
        if (slot) {
            slot->close();
            slot.reset();
        }
        // No event on this path; the return value alone ends the loop.
        return false;
    }
    // Without a session the remaining commands are dropped silently, not kept for a later connect.
    if (slot) {
        handle_in_session(command.payload, *slot);
    }
    return true;
}

}  // namespace client::network
