/*
 * Encodes RGBA images into H.264 packets through a session tied to the source size. Each image is
 * copied into the source frame, converted and scaled into the output frame and sent; then the
 * packets that are ready are drained. The session's queue of capture times runs beside the
 * encoder: an accepted frame adds one and a packet with data takes the oldest, so packets must
 * leave in the order the frames came in.
 */
#include <chrono>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include "codec/ffmpeg_text.hpp"
#include "video/codec/encoder.hpp"
#include "video/log.hpp"

namespace video::codec {
namespace {

spdlog::logger& log() {
    return logger("video::codec");
}

using Clock = std::chrono::steady_clock;

std::uint32_t us_between(Clock::time_point from, Clock::time_point to) {
    // The 32-bit count wraps after about 71 minutes, far beyond the steps timed here.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

CodecError encode_failed(int code) {
    return CodecError(CodecError::Kind::Encode, ffmpeg_error_text(code));
}

}  // namespace

H264Encoder::H264Encoder(std::string name, const AVCodec* codec, Quality quality)
    : name_(std::move(name)), codec_(codec), quality_(quality) {}

std::optional<CodecError> H264Encoder::ensure_session(std::uint32_t width, std::uint32_t height) {
    if (session_ && session_->source_width == width && session_->source_height == height) {
        return std::nullopt;
    }
    if (session_) {
        log().info(
            "encoder: source resolution changed {}x{} → {}x{}, reopening session ({} in-flight "
            "frame(s) dropped)",
            session_->source_width, session_->source_height, width, height,
            session_->pending.size());
    }
    // Opened while the old session still exists: if this fails, the old one stays in place and
    // images of its size can still be encoded.
    auto opened = open_encoder(codec_, name_, quality_, width, height);
    if (!opened) {
        return opened.error();
    }
    EncoderSession& session = opened.value();
    const bool same_size = session.output_width == width && session.output_height == height;
    log().info("encoder session: {}x{} → {}x{} ({})", width, height, session.output_width,
               session.output_height,
               same_size ? "colorspace only" : "bicubic downscale + colorspace");
    if (session_) {
        release_encoder(std::move(*session_));
    }
    session_ = std::move(opened).value();
    // A new encoder has no reference pictures, so its first frame must be a keyframe. The last pts
    // is kept, so time goes on rising across sessions.
    keyframe_sent_ = false;
    return std::nullopt;
}

CodecResult<std::vector<EncodedPacket>> H264Encoder::encode(const CapturedImage& image) {
    // Checked before anything changes, so that a bad image cannot use up a keyframe that was
    // due (the first of a session, a timed one or a requested one).
    const std::uint64_t row_bytes = std::uint64_t{image.width} * 4;
    // Computed in 64 bits: in 32 bits, 32768 x 32768 x 4 would wrap to 0 and a buffer of any size
    // would pass.
    const std::uint64_t needed = row_bytes * image.height;
    if (image.rgba.size() < needed) {
        return CodecError(CodecError::Kind::Encode,
                          fmt::format("frame data too small: {} bytes for {}x{} RGBA (need {})",
                                      image.rgba.size(), image.width, image.height, needed));
    }
    if (auto failed = ensure_session(image.width, image.height)) {
        return *failed;
    }
    EncoderSession& session = *session_;

    // The encoder needs rising times, so a repeated or earlier one becomes the last plus one:
    // after 100, images at 100 and 90 are sent as 101 and 102. The packets still carry the images'
    // own times, from the queue.
    const std::uint64_t pts =
        (have_last_pts_ && image.timestamp_ms <= last_pts_) ? last_pts_ + 1 : image.timestamp_ms;
    // A time before the last forced keyframe counts as no time passed; the unsigned difference
    // would wrap and force a keyframe at once.
    const std::uint64_t since_forced =
        image.timestamp_ms > last_forced_ms_ ? image.timestamp_ms - last_forced_ms_ : 0;
    const bool force =
        !keyframe_sent_ || since_forced > FORCED_KEYFRAME_SPACING_MS || keyframe_requested_;

    const auto copy_start = Clock::now();
    AVFrame* source = session.source_frame.get();
    for (std::uint32_t row = 0; row < image.height; ++row) {
        // Copied row by row, since the frame's rows may be padded while the image's are tight.
        std::memcpy(source->data[0] + static_cast<std::ptrdiff_t>(row) * source->linesize[0],
                    image.rgba.data() + row * row_bytes, row_bytes);
    }

    const auto convert_start = Clock::now();
    AVFrame* output = session.output_frame.get();
    // The encoder may still hold a reference to the previous picture's buffers.
    if (const int error = av_frame_make_writable(output); error < 0) {
        return encode_failed(error);
    }
    const int scaled = sws_scale_frame(session.scaler.get(), output, source);
    if (scaled < 0) {
        return CodecError(CodecError::Kind::ColorConversion, ffmpeg_error_text(scaled));
    }

    const auto encode_start = Clock::now();
    output->pts = static_cast<std::int64_t>(pts);
    // FFmpeg 5.1 has no key flag on frames: an intra picture type, made an IDR by the
    // "forced-idr" option.
    output->pict_type = force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

    std::vector<EncodedPacket> packets;
    int sent = avcodec_send_frame(session.context.get(), output);
    // A full encoder takes no frame until its packets are read, so they are drained and the same
    // frame is sent once more. A second refusal is an error.
    if (sent == AVERROR(EAGAIN)) {
        if (auto failed = drain(packets)) {
            return *failed;
        }
        sent = avcodec_send_frame(session.context.get(), output);
    }
    if (sent < 0) {
        return encode_failed(sent);
    }

    // Updated only once the frame is accepted, so that a failed conversion or send leaves a due
    // keyframe due for the next image.
    last_pts_ = pts;
    have_last_pts_ = true;
    if (force) {
        keyframe_requested_ = false;
        keyframe_sent_ = true;
        last_forced_ms_ = image.timestamp_ms;
    }
    // Queued before the drain below, so that a packet made from this very frame finds its time.
    session.pending.push_back(image.timestamp_ms);

    if (auto failed = drain(packets)) {
        return *failed;
    }
    timings_ = {us_between(copy_start, convert_start), us_between(convert_start, encode_start),
                us_between(encode_start, Clock::now())};
    return packets;
}

// Appends the packets that are ready to the caller's list and stops when the encoder wants more
// input or has ended, neither of which is an error.
std::optional<CodecError> H264Encoder::drain(std::vector<EncodedPacket>& out) {
    EncoderSession& session = *session_;
    AVPacket* packet = session.packet.get();
    while (true) {
        const int received = avcodec_receive_packet(session.context.get(), packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            return std::nullopt;
        }
        if (received < 0) {
            return encode_failed(received);
        }
        // Skipped without taking a time from the queue, which would shift the times of all later
        // packets.
        if (packet->size <= 0) {
            av_packet_unref(packet);
            continue;
        }
        // The pts serves only when the queue is empty; a negative or unset one becomes 0.
        std::uint64_t timestamp = packet->pts > 0 ? static_cast<std::uint64_t>(packet->pts) : 0;
        if (!session.pending.empty()) {
            timestamp = session.pending.front();
            session.pending.pop_front();
        }
        EncodedPacket encoded;
        // The bytes are copied because the unref below gives up the packet's buffer.
        encoded.data.assign(packet->data, packet->data + packet->size);
        encoded.timestamp_ms = timestamp;
        encoded.width = session.output_width;
        encoded.height = session.output_height;
        encoded.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        out.push_back(std::move(encoded));
        av_packet_unref(packet);
    }
}

}  // namespace video::codec
