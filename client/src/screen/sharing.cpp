/*
 * Runs the user's own screen share from start to stop. A capture step takes an image, encodes it,
 * hands the packets to the network queue, forwards pending system audio and sets the next
 * deadline. Viewer feedback and keyframe requests go into the share's rate state, whose level
 * decides the interval between captures. The stats are shared handles, so they are reset
 * explicitly when a share starts or stops.
 */
#include <algorithm>
#include <utility>

#include "log.hpp"
#include "screen/screen_session.hpp"

namespace client {
namespace {

spdlog::logger& log() {
    return logger("client::screen");
}

double to_ms(std::chrono::nanoseconds elapsed) {
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// Fractions are cut off, so 1,999 ns gives 1. The 32-bit result wraps after about 71 minutes, far
// beyond one capture or encode.
std::uint32_t to_us(std::chrono::nanoseconds elapsed) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

}  // namespace

// The capturer and the encoder are opened before share_ is touched, so if either fails, a share
// already running carries on unchanged. System audio is optional and its failure does not stop the
// start.
void ScreenSession::start_share(const ScreenCommand::StartShare& command) {
    auto capturer =
        video::capture::Capturer::open(command.monitor, command.quality, services_.screen);
    if (!capturer) {
        send_event(ScreenEvent::Error{"Capture init: " + capturer.error().text()});
        return;
    }
    const SteadyInstant started = now();
    auto encoder = services_.open_encoder(command.quality);
    if (!encoder) {
        const std::string text = encoder.error().text();
        log().warn("FFmpeg encoder unavailable: {}", text);
        send_event(ScreenEvent::Error{"Encoder init: " + text});
        return;
    }
    log().info("📺 Using FFmpeg encoder: {}", encoder->name);
    log().info("📺 Screen share started: {}, monitor {}", video::quality_label(command.quality),
               command.monitor);

    auto system_audio = std::make_unique<audio::stream::SystemAudioCapture>(
        std::make_shared<audio::AudioStats>(), services_.audio_host);
    if (auto started_audio = audio::stream::start_system_capture(*system_audio); !started_audio) {
        log().warn("🔊 System audio capture failed to start: {}", started_audio.error().message);
        // A null pointer marks a share without sound; drain_system_audio() checks for it.
        system_audio.reset();
    } else {
        log().info("🔊🎤 System audio capture started for screen share");
    }

    // A running share is replaced as it stands: the server keeps its announcement, and the
    // viewers keep their streams, so the frame numbers go on from the replaced share's.
    const std::uint32_t next_seq = share_ ? share_->next_seq : 0;
    // The number had to be read before this reset destroys the old state. If the old share would
    // have sent 120 next, the new one begins at 120; with no old share it begins at 0.
    share_.reset();
    share_.emplace(started, std::move(capturer).value(), command.quality,
                   std::move(encoder->encoder));
    share_->system_audio = std::move(system_audio);
    share_->next_seq = next_seq;

    reset_share_stats();
    stats_.sharing->store(true);
    stats_.frames_sent->store(0);
    stats_.quality->set(command.quality);

    const video::QualityBox box = video::quality_box(command.quality);
    // Viewers are told the size of the quality's box, not a size read from the capturer.
    net_.send(NetCommand(NetCommand::AnnounceShare{box.width, box.height}));
    send_event(ScreenEvent::ShareStarted{command.quality});
}

// Puts back the figures of an unthrottled share with no viewers, so that one share's feedback is
// not shown for the next.
void ScreenSession::reset_share_stats() {
    stats_.capture_rate_percent->store(100);
    stats_.viewer_loss_percent->store(0.0F);
    stats_.rtt_ms->store(0.0F);
    stats_.viewers->store(0);
}

// Without a share this returns before any message, so a repeated stop sends neither a second
// withdrawal nor a second event.
void ScreenSession::stop_share() {
    if (!share_) {
        return;
    }
    share_.reset();
    stats_.sharing->store(false);
    reset_share_stats();
    net_.send(NetCommand(NetCommand::WithdrawShare{}));
    stats_.quality->set(std::nullopt);
    send_event(ScreenEvent::ShareStopped{});
    log().info("📺 Screen share stopped");
}

void ScreenSession::restart_system_audio() {
    if (!share_) {
        return;
    }
    // The move leaves share_->system_audio null. If the new capture fails to start below, it stays
    // null and the share goes on with video only.
    if (auto old = std::move(share_->system_audio)) {
        audio::stream::stop_system_capture(*old);
        log().info("🔊🎤 System audio capture stopped for device rebuild");
    }
    auto fresh = std::make_unique<audio::stream::SystemAudioCapture>(
        std::make_shared<audio::AudioStats>(), services_.audio_host);
    if (auto started = audio::stream::start_system_capture(*fresh); !started) {
        log().warn("🔊 System audio capture restart failed: {}", started.error().message);
        return;
    }
    log().info("🔊🎤 System audio capture restarted after device change");
    share_->system_audio = std::move(fresh);
}

void ScreenSession::run_capture_step_if_due() {
    if (share_ && now() >= next_deadline_) {
        capture_step();
    }
}

// Needs a running share, which run_capture_step_if_due() checks. A failed capture or encode is
// only logged: the audio is still drained and the deadline still moves, so the next try waits its
// turn instead of spinning.
void ScreenSession::capture_step() {
    ShareState& share = *share_;
    const SteadyInstant cycle_start = now();
    auto captured = share.capturer.capture();
    const SteadyInstant captured_at = now();
    if (!captured) {
        log().warn("Capture failed: {}", captured.error().text());
    } else {
        video::codec::CapturedImage& image = *captured;
        const auto capture_time = captured_at - cycle_start;
        if (capture_time > std::chrono::milliseconds(20)) {
            log().debug("Slow capture: {:.1f}ms", to_ms(capture_time));
        }
        // Counts from the share's start to the end of the capture: an image finished 1.5 s in gets
        // 1500.
        image.timestamp_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(captured_at - share.started_at)
                .count());
        const SteadyInstant encode_start = now();
        auto packets = share.encoder->encode(image);
        const SteadyInstant encoded_at = now();
        if (!packets) {
            log().warn("Encode failed: {}", packets.error().text());
        } else {
            stats_.capture_us->store(to_us(capture_time));
            stats_.encode_us->store(to_us(encoded_at - encode_start));
            for (auto& packet : *packets) {
                send_encoded(packet);
            }
        }
        // The pixel buffer goes back after encoding, whether or not that succeeded, because the
        // encoder has to read it first. `image` holds no pixels after this.
        share.capturer.return_buffer(std::move(image.rgba));
    }
    drain_system_audio();

    const auto interval = capture_interval(share.rate.level, share.quality);
    // Adding to the old deadline keeps the rhythm steady; the lower bound of now() discards missed
    // turns. With a deadline of 100 ms and an interval of 33 ms, a step ending at 110 gives 133,
    // while one ending at 180 gives 180 rather than a burst of late captures.
    next_deadline_ = std::max(next_deadline_ + interval, now());
    log().debug("📊 ENCODE seq={} {:.1f}ms (budget {:.1f}ms)", share.next_seq,
                to_ms(now() - cycle_start), to_ms(interval));
}

void ScreenSession::send_encoded(video::codec::EncodedPacket& packet) {
    // An empty packet takes no sequence number, so it leaves no gap in the numbering.
    if (packet.data.empty()) {
        return;
    }
    ShareState& share = *share_;
    // The number is used up before the size check. If frame 7 turns out too large, the next one is
    // still 8, and the numbers sent show a gap.
    const std::uint32_t seq = share.next_seq++;
    const std::size_t size = packet.data.size();
    if (packet.keyframe) {
        log().debug("📺 Sent keyframe #{}: {} bytes", seq, size);
    }
    stats_.last_frame_bytes->store(static_cast<std::uint32_t>(size));
    stats_.frames_sent->fetch_add(1);
    if (size > MAX_SENDABLE_FRAME_BYTES) {
        log().warn(
            "📺 Encoded frame seq={} too large to send ({} bytes, max {}) — dropping and forcing "
            "a fresh keyframe",
            seq, size, MAX_SENDABLE_FRAME_BYTES);
        // Later frames build on the dropped one, so viewers need a picture that stands on its own
        // before they can decode properly again.
        share.encoder->request_keyframe();
        return;
    }
    // The result is ignored: a frame the queue refuses is lost, and capturing goes on.
    net_.try_send(NetCommand(NetCommand::SendVideoFrame{
        EncodedFrame{std::move(packet.data), seq, static_cast<std::uint16_t>(packet.width),
                     static_cast<std::uint16_t>(packet.height), packet.keyframe}}));
}

void ScreenSession::drain_system_audio() {
    if (!share_->system_audio) {
        return;
    }
    for (auto& packet : share_->system_audio->take_packets()) {
        net_.try_send(NetCommand(NetCommand::SendSystemAudio{
            std::move(packet.data), packet.seq, static_cast<std::uint16_t>(packet.frame_ms),
            packet.channels}));
    }
}

// Besides forcing the keyframe, the request is noted in the rate state. capture_step() takes its
// interval from that state's level, so the displayed percentage is stored anew from the same
// level.
void ScreenSession::keyframe_requested() {
    if (!share_) {
        return;
    }
    log().info("📺 Viewer requested keyframe — forcing IDR");
    share_->encoder->request_keyframe();
    note_keyframe_request(share_->rate, now());
    stats_.capture_rate_percent->store(capture_rate_percent(share_->rate.level));
}

void ScreenSession::stream_feedback(const ScreenCommand::StreamFeedback& feedback) {
    // The loss arrives as a fraction: 0.05 is stored as 5 percent, while note_viewer_loss() below
    // gets the fraction itself.
    stats_.viewer_loss_percent->store(feedback.loss * 100.0F);
    stats_.rtt_ms->store(feedback.rtt_ms);
    stats_.viewers->store(feedback.viewers);
    if (!share_) {
        return;
    }
    note_viewer_loss(share_->rate, feedback.loss, now());
    stats_.capture_rate_percent->store(capture_rate_percent(share_->rate.level));
}

}  // namespace client
