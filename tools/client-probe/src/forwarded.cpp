/*
 * Prints what the network thread passes on to the voice and screen threads when the probe runs
 * without those threads. Each function looks at the type of the command's payload and writes one
 * line to the EventLog. Media data appears as a byte count and a SHA-256 digest, which lets a test
 * match it with the sent data without having it in the log.
 */
#include "forwarded.hpp"

#include <type_traits>

#include "payload.hpp"

namespace client_probe {

// Prints received voice packets; other voice commands are dropped without a line, so their absence
// from the log does not mean that none arrived.
void print_voice_command(const client::VoiceCommand& command, EventLog& log) {
    if (const auto* voice = std::get_if<client::VoiceCommand::ReceiveVoice>(&command.payload)) {
        const auto& packet = voice->packet;
        log.print("voice_received", {{"peer", packet.peer},
                                     {"seq", packet.seq},
                                     {"timestamp", packet.timestamp},
                                     {"bytes", packet.data.size()},
                                     {"sha256", relay_probe::sha256_hex(packet.data)}});
    }
}

// The chain of type tests has no final else, so a command type not listed here is ignored
// silently, and a new one needs its own branch to show up.
void print_screen_command(const client::ScreenCommand& command, EventLog& log) {
    using client::ScreenCommand;
    std::visit(
        [&log](const auto& c) {
            using Command = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Command, ScreenCommand::IncomingFrame>) {
                log.print("video_frame", {{"sender", c.sender},
                                          {"seq", c.seq},
                                          {"width", c.width},
                                          {"height", c.height},
                                          {"keyframe", c.keyframe},
                                          {"bytes", c.data.size()},
                                          {"sha256", relay_probe::sha256_hex(c.data)}});
            } else if constexpr (std::is_same_v<Command, ScreenCommand::IncomingSystemAudio>) {
                log.print("system_audio", {{"sender", c.sender},
                                           {"seq", c.seq},
                                           {"bytes", c.data.size()},
                                           {"sha256", relay_probe::sha256_hex(c.data)}});
            } else if constexpr (std::is_same_v<Command, ScreenCommand::KeyframeRequested>) {
                log.print("keyframe_requested", {{"viewer", c.viewer}});
            } else if constexpr (std::is_same_v<Command, ScreenCommand::StreamFeedback>) {
                log.print("stream_feedback",
                          {{"loss", c.loss}, {"rtt_ms", c.rtt_ms}, {"viewers", c.viewers}});
            } else if constexpr (std::is_same_v<Command, ScreenCommand::PeerShareStarted>) {
                // The screen_ prefix keeps this apart from the "peer_share_started" line that
                // handle_app_event prints for the App's event, so a script can wait for either
                // one.
                log.print("screen_peer_share_started",
                          {{"id", c.id}, {"width", c.width}, {"height", c.height}});
            } else if constexpr (std::is_same_v<Command, ScreenCommand::PeerShareStopped>) {
                log.print("screen_peer_share_stopped", {{"id", c.id}});
            } else if constexpr (std::is_same_v<Command, ScreenCommand::SessionEnded>) {
                log.print("screen_session_ended");
            }
        },
        command.payload);
}

}  // namespace client_probe
