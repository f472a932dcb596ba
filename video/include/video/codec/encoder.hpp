#pragma once

// H.264 encoding of RGBA screen images through FFmpeg: the encoder choice, one encoding
// session per source size, and forced keyframes.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "video/codec/errors.hpp"
#include "video/codec/ffmpeg_handles.hpp"
#include "video/codec/images.hpp"
#include "video/quality.hpp"

struct AVCodec;

namespace video::codec {

// Tried in this order: hardware encoders first, x264 last.
inline constexpr std::array<std::string_view, 4> ENCODER_NAMES = {"h264_nvenc", "h264_qsv",
                                                                  "h264_amf", "libx264"};

// A session's first image and at least one image in any span longer than this are keyframes.
inline constexpr std::uint64_t FORCED_KEYFRAME_SPACING_MS = 1999;

struct FrameSize {
    std::uint32_t width;
    std::uint32_t height;
    bool operator==(const FrameSize&) const = default;
};

// The encoded size of a source in the preset's box: never enlarged, aspect kept, each side
// even and at least 2.
FrameSize fit_into_box(Quality quality, std::uint32_t width, std::uint32_t height);

// Where the last successful encode call spent its time, in microseconds.
struct EncodeTimings {
    std::uint32_t copy_us = 0;     // the rows into the source frame
    std::uint32_t convert_us = 0;  // RGBA to the encoder's format (and size)
    std::uint32_t encode_us = 0;   // the encoder itself, packets drained
};

// One opened encoding context and what belongs to it.
struct EncoderSession {
    // Capture timestamps of the images sent in and not yet returned as packets.
    std::deque<std::uint64_t> pending;
    ScalerPtr scaler;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    int output_format = 0;  // AVPixelFormat
    FramePtr source_frame;
    FramePtr output_frame;
    CodecContextPtr context;
    PacketPtr packet;
};

CodecResult<EncoderSession> open_encoder(const AVCodec* codec, std::string_view name,
                                         Quality quality, std::uint32_t source_width,
                                         std::uint32_t source_height);
// Frees the session; images still inside the encoder are lost.
void release_encoder(EncoderSession session);

class VideoEncoder {
  public:
    virtual ~VideoEncoder() = default;
    // The packets the encoder has ready, usually one per image. A failure leaves the encoder
    // usable: the next image tries again.
    virtual CodecResult<std::vector<EncodedPacket>> encode(const CapturedImage& image) = 0;
    virtual Quality quality() const = 0;
    // The next image becomes a keyframe.
    virtual void request_keyframe() = 0;
};

class H264Encoder final : public VideoEncoder {
  public:
    H264Encoder(std::string name, const AVCodec* codec, Quality quality);

    CodecResult<std::vector<EncodedPacket>> encode(const CapturedImage& image) override;
    Quality quality() const override { return quality_; }
    void request_keyframe() override { keyframe_requested_ = true; }

    const std::string& name() const { return name_; }
    // The presentation timestamp given to the last image encoded.
    std::optional<std::uint64_t> last_pts() const {
        return have_last_pts_ ? std::optional(last_pts_) : std::nullopt;
    }
    // The open session's context (none before the first image), for its figures.
    const AVCodecContext* context() const { return session_ ? session_->context.get() : nullptr; }
    const EncodeTimings& last_timings() const { return timings_; }

  private:
    std::optional<CodecError> ensure_session(std::uint32_t width, std::uint32_t height);
    std::optional<CodecError> drain(std::vector<EncodedPacket>& out);

    bool keyframe_sent_ = false;
    std::uint64_t last_forced_ms_ = 0;
    bool have_last_pts_ = false;
    std::uint64_t last_pts_ = 0;
    std::optional<EncoderSession> session_;
    std::string name_;
    const AVCodec* codec_;
    bool keyframe_requested_ = false;
    Quality quality_;
    EncodeTimings timings_;
};

// The first of the names that FFmpeg has and that opens at the preset's box size.
CodecResult<H264Encoder> select_encoder(Quality quality);
CodecResult<H264Encoder> select_encoder(Quality quality, std::span<const std::string_view> names);

}  // namespace video::codec
