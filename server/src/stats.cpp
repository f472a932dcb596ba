// The control-channel pressure warning and the periodic statistics report.

#include "log_text.hpp"
#include "protocol/channels.hpp"
#include "server.hpp"

namespace server {
namespace {

// The fill percentage is worked out against this constant and not a limit read from the transport,
// so it is right only while it equals the memory limit of the control channel.
constexpr std::uint64_t kControlChannelLimit = 5'242'880;
// A quarter of the limit, 1,310,720 bytes. A warning therefore means that the channel is more than
// 75% full.
constexpr std::uint64_t kPressureFreeBytes = kControlChannelLimit / 4;

// Divides by 1024 * 1024, so 1,572,864 bytes are reported as 1.50 MB.
double megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1'048'576.0;
}

}  // namespace

// Goes through the connected clients and warns about those whose control channel is nearly full.
// It keeps no memory of earlier warnings, so a client that stays above the mark is named again on
// each call; how often that happens is up to the caller.
void RelayServer::State::check_control_pressure() {
    for (const ClientId id : transport->connected_clients()) {
        // The result may be empty, in which case the client is skipped; that test has to come
        // before the value is read. Exactly a quarter free does not warn yet.
        const auto free = transport->channel_available_memory(id, protocol::CHANNEL_CONTROL);
        if (!free || *free >= kPressureFreeBytes) {
            continue;
        }
        // With 1,048,576 bytes free, a fifth of the limit, this gives (1 - 0.2) * 100 = 80%. The
        // test above keeps the free amount under a quarter, so the result lies above 75 and cannot
        // turn negative.
        const double percent =
            (1.0 - static_cast<double>(*free) / static_cast<double>(kControlChannelLimit)) * 100.0;
        server_log->warn(
            "CHANNEL PRESSURE: {} ({}) control channel at {:.0f}% ({} bytes remaining of {})",
            escape_log_text(display_name(id)), id, percent, *free, kControlChannelLimit);
    }
}

// Writes one report from the counters of the relays and of this state, reading them without
// resetting any. Client and server lines go to server_log and media lines to relay_log, so each
// part follows its own logger's level.
void RelayServer::State::log_statistics() {
    // Leaves only when both loggers would drop info lines; with one of them enabled the report
    // still runs and the other logger discards its share.
    if (!server_log->should_log(spdlog::level::info) &&
        !relay_log->should_log(spdlog::level::info)) {
        return;
    }
    // Taken once, so the count near the top and the per-client lines at the end describe the same
    // list.
    const auto connected = transport->connected_clients();
    const auto& voice = voice_relay;
    const auto& video = stream_relay;
    const auto& limiter = stream_relay.keyframe_limiter;

    server_log->info("=== {} Statistics ===", escape_log_text(config.server.name));
    server_log->info("Connected clients: {}", connected.size());
    server_log->info("Text messages: {}", text_messages);
    // Sections without traffic are left out, which keeps the report of a quiet server short.
    if (voice.received > 0) {
        relay_log->info("Voice — RX: {}, FWD: {}, relayed: {:.2f} MB", voice.received,
                        voice.forwarded, megabytes(voice.bytes_relayed));
        if (voice.malformed + voice.deafened_skips > 0) {
            relay_log->info("Voice — malformed drops: {}, deafened skips: {}", voice.malformed,
                            voice.deafened_skips);
        }
    }
    // An active sharer is enough to show this section, even before its first chunk arrives, so a
    // share that sends nothing is visible as zero chunks received.
    if (video.video_received > 0 || video.system_audio_received > 0 || !video.sharers.empty()) {
        relay_log->info("Video — chunks RX: {}, FWD: {}, keyframes: {}, relayed: {:.2f} MB",
                        video.video_received, video.video_forwarded, video.video_keyframes,
                        megabytes(video.video_bytes_relayed));
        relay_log->info("Video drops — no subs: {}, not sharing: {}, malformed: {}",
                        video.video_no_subscribers, video.video_not_sharing, video.video_malformed);
        if (video.viewers_suspended > 0) {
            relay_log->info("Video backpressure — viewers suspended: {}, chunks suppressed: {}",
                            video.viewers_suspended, video.video_suppressed);
        }
        relay_log->info("Streams active: {}, total subscribers: {}", video.sharers.size(),
                        video.total_subscribers());
        if (limiter.forwarded() + limiter.rate_limited() > 0) {
            relay_log->info("Keyframe requests — forwarded: {}, rate-limited: {}",
                            limiter.forwarded(), limiter.rate_limited());
        }
        if (video.system_audio_received > 0) {
            relay_log->info("System audio — RX: {}, FWD: {}, relayed: {:.2f} MB",
                            video.system_audio_received, video.system_audio_forwarded,
                            megabytes(video.system_audio_bytes_relayed));
        }
    }
    server_log->info("Control data sent: {:.2f} MB, received: {:.2f} MB",
                     megabytes(control_bytes_sent), megabytes(control_bytes_received));
    for (const ClientId id : connected) {
        // A client without network figures gets no line of its own, though it is still part of the
        // connected count above.
        const auto info = transport->network_info(id);
        if (!info) {
            continue;
        }
        // The figures are converted for reading: 0.045 s becomes 45 ms, a loss of 0.025 becomes
        // 2.5%, and 125,000 bytes per second become 1000 kbit/s.
        server_log->info(
            "  {} ({}): rtt {:.0f} ms, loss {:.1f}%, tx {:.0f} kbit/s, rx {:.0f} kbit/s",
            escape_log_text(display_name(id)), id, info->rtt_seconds * 1000.0,
            info->packet_loss * 100.0, info->bytes_sent_per_second * 8.0 / 1000.0,
            info->bytes_received_per_second * 8.0 / 1000.0);
    }
}

}  // namespace server
