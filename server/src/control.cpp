// Control messages from clients: chat, images, voice state, shares and subscriptions.

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "log_text.hpp"
#include "protocol/channels.hpp"
#include "protocol/user_data.hpp"
#include "server.hpp"

namespace server {
namespace {

// Both bounds are allowed values: handle_start_share accepts sides from 16 to 4096, so 15 and 4097
// are refused.
constexpr std::uint16_t kMinShareSide = 16;
constexpr std::uint16_t kMaxShareSide = 4096;
constexpr auto kImageWindow = std::chrono::seconds(60);
constexpr std::uint8_t kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The size is tested first because std::equal reads eight bytes of the image without checking its
// end. Only the signature is compared; the data after it is not decoded here.
bool is_png(const std::vector<std::uint8_t>& image) {
    return image.size() >= sizeof kPngSignature &&
           std::equal(std::begin(kPngSignature), std::end(kPngSignature), image.begin());
}

}  // namespace

// Drains one client's control channel, then its signal channel, before turning to the next client.
// All messages handled in one call share the same `now`, which the image limit measures against.
void RelayServer::State::handle_control_messages(Clock::time_point now) {
    for (const ClientId sender : transport->connected_clients()) {
        for (const std::uint8_t channel : {protocol::CHANNEL_CONTROL, protocol::CHANNEL_SIGNAL}) {
            while (auto bytes = transport->receive_message(sender, channel)) {
                // Counted before decoding, so the total includes the bytes of messages that turn
                // out to be undecodable.
                control_bytes_received += bytes->size();
                auto message = protocol::decode_client_message(*bytes);
                if (!message) {
                    if (may_log_about(sender)) {
                        server_log->debug("Undecodable control message ({} bytes) from {}",
                                          bytes->size(), sender);
                    }
                    // Drops this one message and goes on with the sender's next one.
                    continue;
                }
                handle(sender, *message, now);
            }
        }
    }
}

// The branch is chosen at compile time from the type the variant holds. A type that matches no
// branch still compiles and is ignored, so a new message needs a branch here. The sender is the id
// the transport gave, not something read from the message.
void RelayServer::State::handle(ClientId sender, const protocol::ClientMessage& message,
                                Clock::time_point now) {
    namespace in = protocol::client;
    namespace out = protocol::server;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, in::Chat>) {
                // Cut before logging and sending, so that the log and the clients get the same
                // text.
                auto text = protocol::truncate_name(m.text, config.limits.max_chat_bytes);
                if (may_log_about(sender)) {
                    server_log->info("[{}]: {}", escape_log_text(display_name(sender)),
                                     escape_log_text(text));
                }
                ++text_messages;
                // The text is moved away here, which is why the log line has to come first.
                broadcast(out::Chat{sender, std::move(text)});
            } else if constexpr (std::is_same_v<M, in::Speaking>) {
                broadcast(out::Speaking{sender, m.speaking});
            } else if constexpr (std::is_same_v<M, in::VoiceState>) {
                voice_states[sender] = VoiceState{m.muted, m.deafened};
                // The deafened set repeats this one flag of voice_states, so both must change
                // together.
                if (m.deafened) {
                    deafened.insert(sender);
                } else {
                    deafened.erase(sender);
                }
                broadcast_except(sender, out::VoiceState{sender, m.muted, m.deafened});
            } else if constexpr (std::is_same_v<M, in::StartShare>) {
                handle_start_share(sender, m.width, m.height);
            } else if constexpr (std::is_same_v<M, in::StopShare>) {
                if (may_log_about(sender)) {
                    server_log->info("{} stopped screen share",
                                     escape_log_text(display_name(sender)));
                    relay_log->info("Screen share stopped: {}", sender);
                }
                stream_relay.stop_share(sender);
                broadcast(out::ShareStopped{sender});
            } else if constexpr (std::is_same_v<M, in::Subscribe>) {
                handle_subscribe(sender, m.sharer);
            } else if constexpr (std::is_same_v<M, in::Unsubscribe>) {
                // Uses find() rather than operator[], so that naming an unknown sharer adds no
                // stream entry.
                if (auto stream = stream_relay.streams.find(m.sharer);
                    stream != stream_relay.streams.end()) {
                    stream->second.erase(sender);
                }
                // The key is the sharer first, then the viewer. It is erased even when no stream
                // was found.
                stream_relay.suspended.erase({m.sharer, sender});
            } else if constexpr (std::is_same_v<M, in::RequestKeyframe>) {
                const auto stream = stream_relay.streams.find(m.sharer);
                // The limiter is asked last: a request from someone who is not a viewer of this
                // stream stops earlier and never reaches it.
                if (stream != stream_relay.streams.end() && stream->second.contains(sender) &&
                    stream_relay.keyframe_limiter.allow(m.sharer)) {
                    forward_keyframe_request(m.sharer, sender);
                }
            } else if constexpr (std::is_same_v<M, in::ChatImage>) {
                handle_chat_image(sender, m.png, now);
            }
        },
        message);
}

// Keeps the times of the sender's recent images in a queue, oldest at the front, and admits a new
// one only while fewer than the limit remain. With a limit of 5, a sixth image inside the window
// is refused until the oldest entry has aged 60 whole seconds.
void RelayServer::State::handle_chat_image(ClientId sender, const std::vector<std::uint8_t>& png,
                                           Clock::time_point now) {
    const auto limit = config.limits.max_images_per_minute;
    // A limit of zero turns chat images off altogether, without a log line or a reply.
    if (limit == 0) {
        return;
    }
    auto& window = image_windows[sender];
    while (!window.empty() && whole_seconds(window.front(), now) >= kImageWindow.count()) {
        window.pop_front();
    }
    if (window.size() >= limit) {
        if (may_log_about(sender)) {
            const auto name = names.find(sender);
            server_log->warn("Rate-limiting chat images from {} ({} in the last minute)",
                             name != names.end() ? escape_log_text(name->second) : "<unknown>",
                             window.size());
        }
        // A refused image is not recorded, so repeated attempts do not lengthen the wait.
        return;
    }
    // Recorded before the PNG check, so images dropped as non-PNG use up the limit too.
    window.push_back(now);
    if (!is_png(png)) {
        if (may_log_about(sender)) {
            server_log->warn("Dropping non-PNG chat image ({} bytes) from {}", png.size(),
                             escape_log_text(display_name(sender)));
        }
        return;
    }
    if (may_log_about(sender)) {
        server_log->info("[{}] sent an image ({} KB)", escape_log_text(display_name(sender)),
                         png.size() / 1024);
    }
    ++text_messages;
    broadcast(protocol::server::ChatImage{sender, png});
}

// Checks the size, then the free slots, and answers a refusal to the sender alone. Nothing in
// stream_relay changes until both checks have passed.
void RelayServer::State::handle_start_share(ClientId sender, std::uint16_t width,
                                            std::uint16_t height) {
    if (width < kMinShareSide || width > kMaxShareSide || height < kMinShareSide ||
        height > kMaxShareSide) {
        if (may_log_about(sender)) {
            server_log->warn("{} announced share with invalid dimensions {}x{}", sender, width,
                             height);
        }
        send_to(sender, protocol::server::ShareDenied{protocol::DenyReason::InvalidDimensions});
        return;
    }
    auto& sharers = stream_relay.sharers;
    // A client that already shares may announce again when all slots are taken, since it only
    // replaces its own entry.
    if (!sharers.contains(sender) && sharers.size() >= config.limits.max_sharers) {
        if (may_log_about(sender)) {
            server_log->info("Share denied for {}: {} of {} share slots in use", sender,
                             sharers.size(), config.limits.max_sharers);
        }
        send_to(sender, protocol::server::ShareDenied{protocol::DenyReason::ShareLimitReached});
        return;
    }
    if (may_log_about(sender)) {
        server_log->info("{} started screen share ({}x{})", escape_log_text(display_name(sender)),
                         width, height);
        relay_log->info("Screen share started: {} ({}x{})", sender, width, height);
    }
    sharers[sender] = relay::ShareSize{width, height};
    // try_emplace leaves an existing entry alone, so a repeated announcement updates the size but
    // keeps the viewers.
    stream_relay.streams.try_emplace(sender);
    broadcast(protocol::server::ShareStarted{sender, width, height});
}

// Adds the viewer to the sharer's set and then asks for a keyframe on its behalf. Subscribing
// twice is harmless: the set holds a viewer once, and a present viewer passes the limit check.
void RelayServer::State::handle_subscribe(ClientId viewer, ClientId sharer) {
    if (!stream_relay.sharers.contains(sharer)) {
        send_to(viewer,
                protocol::server::SubscribeDenied{sharer, protocol::DenyReason::NotSharing});
        return;
    }
    // operator[] may create the entry; the check above ensures that this happens only for a
    // current sharer.
    auto& viewers = stream_relay.streams[sharer];
    if (!viewers.contains(viewer) && viewers.size() >= config.limits.max_viewers_per_stream) {
        if (may_log_about(viewer)) {
            server_log->info("Subscribe denied for {} → {}: viewer limit {} reached", viewer,
                             sharer, config.limits.max_viewers_per_stream);
        }
        send_to(viewer, protocol::server::SubscribeDenied{
                            sharer, protocol::DenyReason::ViewerLimitReached});
        return;
    }
    viewers.insert(viewer);
    if (may_log_about(viewer)) {
        relay_log->info("{} subscribed to {}'s screen", viewer, sharer);
    }
    // When the limiter declines, the viewer stays subscribed and just no keyframe request is
    // forwarded.
    if (stream_relay.keyframe_limiter.allow(sharer)) {
        forward_keyframe_request(sharer, viewer);
    }
}

}  // namespace server
