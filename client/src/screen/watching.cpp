/*
 * Plays the shares of other peers. Arriving frames go into a buffer kept for each sharer, created
 * with its decoder on the first frame; the viewing pass later pops the due ones, decodes them and
 * offers the pictures to the viewer. System audio attaches to an existing stream and opens its
 * output when first needed. Two sets of peer ids, for failed decoders and stopped shares, decide
 * whose frames are refused, and share announcements and the session's end clear them.
 */
#include <utility>

#include "log.hpp"
#include "screen/screen_session.hpp"

namespace client {
namespace {

spdlog::logger& log() {
    return logger("client::screen");
}

float to_ms(SteadyInstant::duration elapsed) {
    return std::chrono::duration<float, std::milli>(elapsed).count();
}

}  // namespace

void ScreenSession::incoming_frame(ScreenCommand::IncomingFrame frame) {
    const std::uint64_t sharer = frame.sender;
    // A frame completed just after its share stopped must not start a stream for it.
    if (failed_decoders_.contains(sharer) || stopped_sharers_.contains(sharer)) {
        return;
    }
    auto found = peers_.find(sharer);
    if (found == peers_.end()) {
        auto decoder = services_.open_decoder();
        if (!decoder) {
            const std::string text = decoder.error().text();
            log().warn("FFmpeg decoder unavailable: {}", text);
            log().warn("📺 Decoder init failed for peer {}: {}", sharer, text);
            // Remembered so that the peer's following frames do not each try again and repeat the
            // error. A new start or stop of its share, or the end of the session, lifts the block.
            failed_decoders_.insert(sharer);
            send_event(ScreenEvent::Error{"Video decoder init failed: " + text});
            return;
        }
        log().info("📺 Created decoder for peer {} ({}x{})", sharer, frame.width, frame.height);
        found = peers_.try_emplace(sharer, std::move(decoder.value())).first;
    }
    // The arrival time is taken from the local clock here and later becomes the picture's
    // received_at.
    found->second.buffer.push_frame(video::buffer::BufferedFrame{
        std::move(frame.data), now(), frame.seq, frame.width, frame.height, frame.keyframe});
}

void ScreenSession::run_viewing_pass() {
    for (auto& [sharer, stream] : peers_) {
        view_sharer(sharer, stream);
    }
}

// Decodes this sharer's due frames until none is left, the time budget is spent or the buffer
// stops playing. The budget is checked after a frame, so a due frame is handled even if it alone
// takes longer, and every sharer gets a budget of its own.
void ScreenSession::view_sharer(std::uint64_t sharer, PeerStream& stream) {
    const SteadyInstant pass_start = now();
    while (auto frame = stream.buffer.pop_frame(now())) {
        if (frame->keyframe) {
            // A keyframe needs no earlier picture, so whatever the decoder still holds from before
            // is discarded first.
            stream.decoder->flush();
            log().debug("📺 Keyframe #{} from peer {}: {} bytes (buffer depth: {:.0f}ms)",
                        frame->seq, sharer, frame->data.size(), stream.buffer.depth_ms());
        }
        // Read now because the bytes are moved into the decoder's packet just below.
        const std::size_t encoded_bytes = frame->data.size();
        const SteadyInstant decode_start = now();
        auto decoded = stream.decoder->decode(video::codec::EncodedPacket{
            std::move(frame->data), 0, frame->width, frame->height, frame->keyframe});
        const SteadyInstant decoded_at = now();
        // There are three outcomes: an error is logged and the loop goes on, a picture is
        // delivered, and a success without a picture needs nothing more.
        if (!decoded) {
            log().warn("Decode error for peer {} seq {}: {}", sharer, frame->seq,
                       decoded.error().text());
        } else if (decoded->has_value()) {
            const float decode_ms = to_ms(decoded_at - decode_start);
            // Keyframes are allowed more time: 20 ms is reported for an ordinary frame but not for
            // a keyframe. The limit affects only the log.
            if (decode_ms > (frame->keyframe ? 33.0F : 15.0F)) {
                log().warn("Slow decode: {:.1f}ms for seq {}", decode_ms, frame->seq);
            }
            deliver_picture(sharer, stream, *frame, encoded_bytes, std::move(**decoded),
                            decoded_at);
        }
        if (now() - pass_start >= SHARER_PASS_BUDGET || !stream.buffer.playing()) {
            break;
        }
    }
    if (stream.buffer.take_keyframe_request(now())) {
        log().info("📺 Requesting keyframe from peer {}", sharer);
        net_.try_send(NetCommand(NetCommand::RequestKeyframe{sharer}));
    }
}

void ScreenSession::deliver_picture(std::uint64_t sharer, PeerStream& stream,
                                    const video::buffer::BufferedFrame& frame,
                                    std::size_t encoded_bytes, video::codec::DecodedImage picture,
                                    SteadyInstant decoded_at) {
    // Tickets limit how many pictures may be on their way to a slow viewer. The drop comes after
    // decoding, so the decoder has still seen the frame and can decode those that build on it.
    auto ticket = stream.frames_in_flight.try_take();
    if (!ticket) {
        ++pictures_dropped_;
        log().debug("📺 Viewer of peer {} behind: picture seq {} dropped ({} so far)", sharer,
                    frame.seq, pictures_dropped_);
        return;
    }
    ViewerFrame out;
    out.rgba = std::move(picture.rgba);
    out.received_at = frame.arrival;
    out.decoded_at = decoded_at;
    out.peer = sharer;
    out.encoded_bytes = encoded_bytes;
    out.width = picture.width;
    out.height = picture.height;
    out.seq = frame.seq;
    out.depth_ms = stream.buffer.depth_ms();
    out.target_ms = stream.buffer.target_ms();
    out.jitter_ms = stream.buffer.jitter_ms();
    out.keyframe = frame.keyframe;
    // The ticket leaves with the picture and lives as long as the ViewerFrame that holds it.
    out.ticket = std::move(*ticket);
    // A picture the event queue refuses is counted as dropped too, so the counter covers both
    // causes, across all peers.
    if (events_.try_send(ScreenEvent(ScreenEvent::Frame{std::move(out)})) !=
        platform::SendStatus::Sent) {
        ++pictures_dropped_;
    }
    waker_();
}

// Sound alone never creates a stream: until a video frame has made one for the sender, its packets
// are dropped.
void ScreenSession::incoming_system_audio(ScreenCommand::IncomingSystemAudio packet) {
    const auto found = peers_.find(packet.sender);
    if (found == peers_.end()) {
        return;
    }
    PeerStream& stream = found->second;
    if (!stream.stream_audio) {
        const SteadyInstant at = now();
        // After a failed opening, packets are dropped until STREAM_OUTPUT_RETRY has passed; the
        // first one at or after that time tries again. Otherwise each packet would try to open the
        // device.
        if (stream.next_output_attempt && at < *stream.next_output_attempt) {
            return;
        }
        auto opened = audio::stream::open_stream_output(output_level_, services_.audio_host);
        if (!opened) {
            log().warn("Failed to create stream audio decoder for peer {}: {}", packet.sender,
                       opened.error().message);
            stream.next_output_attempt = at + STREAM_OUTPUT_RETRY;
            return;
        }
        log().info("🔊🎬 Started stream audio decoder for peer {}", packet.sender);
        stream.stream_audio.emplace(std::move(opened.value()));
        stream.next_output_attempt.reset();
    }
    stream.stream_audio->push_packet(std::move(packet.data), packet.seq);
}

// Lifts both blocks, so a peer whose decoder failed earlier gets a fresh attempt with its next
// frame.
void ScreenSession::peer_share_started(const ScreenCommand::PeerShareStarted& started) {
    failed_decoders_.erase(started.id);
    stopped_sharers_.erase(started.id);
    send_event(ScreenEvent::PeerShareStarted{started.id, started.width, started.height});
}

// Drops the stream with its buffered frames and marks the peer as stopped, so a late frame is
// refused until the peer announces a share again or the session ends.
void ScreenSession::peer_share_stopped(const ScreenCommand::PeerShareStopped& stopped) {
    peers_.erase(stopped.id);
    failed_decoders_.erase(stopped.id);
    stopped_sharers_.insert(stopped.id);
    send_event(ScreenEvent::PeerShareStopped{stopped.id});
}

// The id sets are emptied as well, so ids noted in this session block nobody in the next. The
// user's own share is not touched here.
void ScreenSession::session_ended() {
    if (!peers_.empty()) {
        log().info("📺 Session ended: releasing {} watched stream(s)", peers_.size());
    }
    peers_.clear();
    failed_decoders_.clear();
    stopped_sharers_.clear();
}

}  // namespace client
