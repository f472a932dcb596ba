/*
 * Turns each network event into one JSON line and keeps the state that the rest of the probe
 * relies on. Joins, leaves, welcomes and disconnects update the user map, while connects and
 * disconnects update the ConnectionOutcome from which run_probe picks its exit status. The
 * remaining events are printed and change nothing. The two denial events share a helper that turns
 * the reason into a stable word for scripts, printed beside the protocol's own text.
 */
#include "app_events.hpp"

#include <type_traits>

#include "payload.hpp"

namespace client_probe {

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// reason. A value outside the enumeration, as a cast could produce, falls through to "unknown".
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

// Takes the event by value because run_probe hands it over when the voice and screen roles have
// seen it. The type is chosen at compile time inside the visitor, so each branch may use the
// fields of its own event.
void handle_app_event(client::NetEvent event, Users& users, EventLog& log,
                      ConnectionOutcome& outcome) {
    using client::NetEvent;
    std::visit(
        [&](auto& e) {
            using Event = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Event, NetEvent::Connected>) {
                // Stays set for the rest of the run, also after a disconnect. It decides below
                // whether an ended connection counts as a failed first connect or as a lost
                // session.
                outcome.connected_once = true;
                log.print("connected");
            } else if constexpr (std::is_same_v<Event, NetEvent::Disconnected>) {
                // A session that never began is not lost, whichever time-out ended it.
                if (!outcome.connected_once) {
                    outcome.first_connect_failed = true;
                } else if (e.reason == "Connection lost") {
                    // Told apart by the exact reason text, so this string must match what the
                    // network thread sends. A disconnect with another reason is printed but does
                    // not mark the connection as lost.
                    outcome.connection_lost = true;
                }
                // The map is emptied before the line is printed, so a script that waits for
                // "disconnected" no longer finds users of the old session.
                users.clear();
                log.print("disconnected", {{"reason", e.reason}});
            } else if constexpr (std::is_same_v<Event, NetEvent::Welcome>) {
                // A welcome carries the full list, so it replaces the map and does not add to it.
                users.replace(e.users);
                Json list = Json::array();
                for (const auto& [id, name] : e.users) {
                    list.push_back({{"id", id}, {"name", name}});
                }
                log.print("welcome", {{"server_name", e.server_name},
                                      {"greeting", e.greeting},
                                      {"users", std::move(list)},
                                      {"own_id", e.own_id}});
            } else if constexpr (std::is_same_v<Event, NetEvent::UserJoined>) {
                users.set(e.id, e.name);
                log.print("user_joined", {{"id", e.id}, {"name", e.name}});
            } else if constexpr (std::is_same_v<Event, NetEvent::UserLeft>) {
                users.remove(e.id);
                log.print("user_left", {{"id", e.id}, {"name", e.name}});
            } else if constexpr (std::is_same_v<Event, NetEvent::ChatMessage>) {
                log.print("chat", {{"name", e.sender_name}, {"text", e.text}});
            } else if constexpr (std::is_same_v<Event, NetEvent::ChatImage>) {
                // The image itself stays out of the log; size and digest are enough for a test to
                // compare it with what was sent.
                log.print("chat_image", {{"name", e.sender_name},
                                         {"bytes", e.png.size()},
                                         {"sha256", relay_probe::sha256_hex(e.png)}});
            } else if constexpr (std::is_same_v<Event, NetEvent::PeerSpeaking>) {
                log.print("peer_speaking", {{"id", e.id}, {"speaking", e.speaking}});
            } else if constexpr (std::is_same_v<Event, NetEvent::PeerVoiceState>) {
                log.print("peer_voice_state",
                          {{"id", e.id}, {"muted", e.muted}, {"deafened", e.deafened}});
            } else if constexpr (std::is_same_v<Event, NetEvent::Stats>) {
                log.print("stats", {{"rtt_ms", e.stats.rtt_ms},
                                    {"loss_percent", e.stats.loss_percent},
                                    {"sent_kbps", e.stats.sent_kbps},
                                    {"received_kbps", e.stats.received_kbps}});
            } else if constexpr (std::is_same_v<Event, NetEvent::PeerShareStarted>) {
                log.print("peer_share_started",
                          {{"id", e.id}, {"width", e.width}, {"height", e.height}});
            } else if constexpr (std::is_same_v<Event, NetEvent::PeerShareStopped>) {
                log.print("peer_share_stopped", {{"id", e.id}});
            } else if constexpr (std::is_same_v<Event, NetEvent::ShareDenied>) {
                log.print("share_denied", {{"reason", deny_reason_name(e.reason)},
                                           {"text", protocol::deny_reason_text(e.reason)}});
            } else if constexpr (std::is_same_v<Event, NetEvent::SubscribeDenied>) {
                log.print("subscribe_denied", {{"sharer", e.sharer},
                                               {"reason", deny_reason_name(e.reason)},
                                               {"text", protocol::deny_reason_text(e.reason)}});
            } else {
                // Forwarded to the workers by the network thread; never sent to the App.
                log.print("unexpected_event", {{"index", event.payload.index()}});
            }
        },
        event.payload);
}

}  // namespace client_probe
