/*
 * Decodes H.264 packets into tightly packed RGBA images. Each packet is sent to FFmpeg, the newest
 * picture that comes back is kept, and a scaler converts it into a reused RGBA frame whose rows
 * are then copied out without padding. The scaler is cached under the picture's size, format and
 * colour tags and rebuilt when one of them changes. The codec keeps reference pictures between
 * packets, so packets must come in stream order, and flush drops that state for a jump.
 */
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include "codec/ffmpeg_text.hpp"
#include "video/codec/decoder.hpp"
#include "video/codec/ffmpeg_init.hpp"
#include "video/codec/scaler.hpp"
#include "video/log.hpp"

namespace video::codec {
namespace {

// One in 16.16 fixed point, which leaves contrast and saturation unchanged in swscale.
constexpr int UNIT_16_16 = 1 << 16;
constexpr int HD_HEIGHT = 720;

CodecError decode_failed(int code) {
    return CodecError(CodecError::Kind::Decode, ffmpeg_error_text(code));
}

bool busy_or_ended(int code) {
    return code == AVERROR(EAGAIN) || code == AVERROR_EOF;
}

bool too_large(int width, int height) {
    // The casts turn a negative size into a huge one, so that it counts as too large as well.
    return static_cast<std::uint32_t>(width) > MAX_DECODED_WIDTH ||
           static_cast<std::uint32_t>(height) > MAX_DECODED_HEIGHT;
}

CodecError too_large_error(int width, int height) {
    return CodecError(CodecError::Kind::Decode,
                      fmt::format("picture too large: {}x{}", width, height));
}

// The YUV→RGB matrix by the stream's tag; untagged streams by the usual convention of size.
int matrix_for(int colour_space, int height) {
    switch (colour_space) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_SMPTE240M:
            return SWS_CS_ITU601;
        default:
            // An untagged picture of 480 lines gets BT.601, one of 720 lines BT.709.
            return height < HD_HEIGHT ? SWS_CS_ITU601 : SWS_CS_ITU709;
    }
}

}  // namespace

CodecResult<H264Decoder> open_decoder() {
    init_ffmpeg();
    const auto init_failed = [](std::string text) {
        return CodecError(CodecError::Kind::DecoderInit, std::move(text));
    };
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        return init_failed("H264 decoder not found in FFmpeg");
    }
    // The handles own what they hold, so each early return below frees whatever was allocated
    // until then.
    H264Decoder decoder;
    decoder.context_.reset(avcodec_alloc_context3(codec));
    if (!decoder.context_) {
        return init_failed(ffmpeg_error_text(AVERROR(ENOMEM)));
    }
    // The picture size comes from the stream itself: a hostile stream must not make the
    // decoder allocate pictures larger than any share can be.
    decoder.context_->max_pixels = std::int64_t{MAX_DECODED_WIDTH} * MAX_DECODED_HEIGHT;
    if (const int error = avcodec_open2(decoder.context_.get(), codec, nullptr); error < 0) {
        return init_failed(ffmpeg_error_text(error));
    }
    decoder.latest_.reset(av_frame_alloc());
    decoder.spare_.reset(av_frame_alloc());
    decoder.packet_.reset(av_packet_alloc());
    if (!decoder.latest_ || !decoder.spare_ || !decoder.packet_) {
        return init_failed(ffmpeg_error_text(AVERROR(ENOMEM)));
    }
    return decoder;
}

CodecResult<std::optional<DecodedImage>> H264Decoder::decode(const EncodedPacket& packet) {
    if (packet.data.empty()) {
        // No input is no picture and no error. In FFmpeg's API a packet without data can mean the
        // end of the stream, so none is sent.
        return std::optional<DecodedImage>();
    }
    AVPacket* input = packet_.get();
    // FFmpeg's readers may run past the end of the data and need padding there. av_new_packet
    // allocates it, while the caller's vector need not have any, hence the copy.
    if (const int error = av_new_packet(input, static_cast<int>(packet.data.size())); error < 0) {
        return decode_failed(error);
    }
    std::memcpy(input->data, packet.data.data(), packet.data.size());
    input->pts = static_cast<std::int64_t>(packet.timestamp_ms);
    input->dts = input->pts;
    const int sent = avcodec_send_packet(context_.get(), input);
    // Done before the result is looked at, so that the reused packet is released on success and
    // failure alike; the codec keeps a reference of its own to what it accepted.
    av_packet_unref(input);
    // Without a picture, the size the parameter sets named tells why: FFmpeg refuses to
    // allocate a picture beyond the bound, and may do so without failing the call.
    if (sent < 0) {
        return too_large(context_->width, context_->height)
                   ? too_large_error(context_->width, context_->height)
                   : decode_failed(sent);
    }

    int received = avcodec_receive_frame(context_.get(), spare_.get());
    if (busy_or_ended(received)) {
        if (too_large(context_->width, context_->height)) {
            return too_large_error(context_->width, context_->height);
        }
        return std::optional<DecodedImage>();
    }
    if (received < 0) {
        return decode_failed(received);
    }
    // Only the newest picture of this packet is converted.
    while (received >= 0) {
        // A receive call clears its target frame first, even when it then has nothing to give. The
        // swap keeps the last good picture in latest_, out of reach of the call that ends the
        // loop.
        std::swap(latest_, spare_);
        received = avcodec_receive_frame(context_.get(), spare_.get());
    }
    if (!busy_or_ended(received)) {
        return decode_failed(received);
    }

    const AVFrame* frame = latest_.get();
    // FFmpeg's pixel limit bounds only the area: 4112x64 has 263168 pixels and passes it, yet is
    // too wide.
    if (too_large(frame->width, frame->height)) {
        return too_large_error(frame->width, frame->height);
    }
    // The colour tags belong to the key because a stream can change them at the same size, and the
    // old scaler would then give wrong colours.
    const ScalerKey key{frame->width, frame->height, frame->format, frame->colorspace,
                        frame->color_range};
    if (!scaler_ || scaler_key_ != key) {
        if (auto failed = rebuild_scaler(key)) {
            return *failed;
        }
    }

    const int scaled = sws_scale_frame(scaler_.get(), rgba_.get(), frame);
    if (scaled < 0) {
        return CodecError(CodecError::Kind::ColorConversion, ffmpeg_error_text(scaled));
    }

    DecodedImage image;
    // Takes over the storage kept for reuse and leaves the member empty, so that one buffer is not
    // handed out twice. clear keeps the capacity, so the reserve below allocates only if the
    // storage is too small.
    image.rgba = std::move(output_);
    output_ = {};
    image.rgba.clear();
    const std::size_t row_bytes = static_cast<std::size_t>(frame->width) * 4;
    image.rgba.reserve(row_bytes * static_cast<std::size_t>(frame->height));
    // Frame rows may be padded for alignment: a row 322 pixels wide has 1288 bytes of picture, but
    // the next one starts linesize bytes on.
    for (int row = 0; row < frame->height; ++row) {
        const std::uint8_t* line =
            rgba_->data[0] + static_cast<std::ptrdiff_t>(row) * rgba_->linesize[0];
        image.rgba.insert(image.rgba.end(), line, line + row_bytes);
    }
    image.timestamp_ms = packet.timestamp_ms;
    image.width = static_cast<std::uint32_t>(frame->width);
    image.height = static_cast<std::uint32_t>(frame->height);
    return std::optional<DecodedImage>(std::move(image));
}

// Builds the scaler and its output frame in locals and stores them with the key only when both are
// ready. After a failure all three members are empty, so the next picture tries again.
std::optional<CodecError> H264Decoder::rebuild_scaler(const ScalerKey& key) {
    auto& log = logger("video::codec");
    if (scaler_) {
        log.info("decoder: stream parameters changed, rebuilding scaler ({}x{})", key.width,
                 key.height);
    }
    // The old scaler and its output go first, so that both are never held at once.
    scaler_.reset();
    rgba_.reset();
    scaler_key_.reset();
    ScalerPtr scaler = make_scaler({key.width, key.height, key.pixel_format, key.width, key.height,
                                    AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR});
    if (!scaler) {
        return CodecError(CodecError::Kind::ColorConversion,
                          ffmpeg_error_text(AVERROR_INVALIDDATA));
    }
    const int* coefficients = sws_getCoefficients(matrix_for(key.colour_space, key.height));
    // Only a stream tagged as JPEG range is read as full range; an untagged one counts as limited.
    // The output is full-range RGB.
    const int source_full = key.colour_range == AVCOL_RANGE_JPEG ? 1 : 0;
    if (sws_setColorspaceDetails(scaler.get(), coefficients, source_full, coefficients, 1, 0,
                                 UNIT_16_16, UNIT_16_16) < 0) {
        log.warn("sws_setColorspaceDetails unsupported for this conversion");
    }
    FramePtr rgba(av_frame_alloc());
    if (!rgba) {
        return CodecError(CodecError::Kind::ColorConversion, ffmpeg_error_text(AVERROR(ENOMEM)));
    }
    rgba->format = AV_PIX_FMT_RGBA;
    rgba->width = key.width;
    rgba->height = key.height;
    // Allocated here once per key, so that sws_scale_frame writes each picture into the same
    // buffer.
    if (const int error = av_frame_get_buffer(rgba.get(), THREADED_RGBA_ROW_ALIGNMENT); error < 0) {
        return CodecError(CodecError::Kind::ColorConversion, ffmpeg_error_text(error));
    }
    scaler_ = std::move(scaler);
    rgba_ = std::move(rgba);
    scaler_key_ = key;
    return std::nullopt;
}

// The scaler and the reusable buffers stay, so a stream that goes on with the same parameters
// needs no rebuild.
void H264Decoder::flush() {
    avcodec_flush_buffers(context_.get());
}

}  // namespace video::codec
