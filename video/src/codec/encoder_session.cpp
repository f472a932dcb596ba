/*
 * Sets up what is needed to encode RGBA pictures as H.264 and returns it as one EncoderSession.
 * open_encoder derives the output size from the quality's box, opens the codec with rates and
 * options for its name, makes a scaler from RGBA to the encoder's format, and allocates a frame
 * for each side of it and a packet. Each step keeps its result in an owning pointer, so a failure
 * frees what the earlier steps made and returns a CodecError.
 */
#include <algorithm>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include "codec/ffmpeg_text.hpp"
#include "video/codec/encoder.hpp"
#include "video/codec/scaler.hpp"
#include "video/log.hpp"

namespace video::codec {
namespace {

// Alignment handed to av_frame_get_buffer, in bytes. It can pad rows, so code that fills a frame
// has to step by linesize, not by width * 4.
constexpr int FRAME_ALIGNMENT = 32;
// 1.0 in 16.16 fixed point, which leaves contrast and saturation as they are.
constexpr int UNIT_16_16 = 1 << 16;

// An options dictionary, freed with the object whatever the encoder did with it.
class Options {
  public:
    Options() = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    ~Options() { av_dict_free(&dictionary_); }

    void set(const char* key, const std::string& value) {
        av_dict_set(&dictionary_, key, value.c_str(), 0);
    }
    AVDictionary** get() { return &dictionary_; }

  private:
    AVDictionary* dictionary_ = nullptr;
};

// Option names differ between encoders, such as forced-idr and forced_idr, and avcodec_open2 does
// not fail on an unknown one but leaves it in the dictionary. An encoder name not listed here gets
// no options.
void set_encoder_options(Options& options, std::string_view name, Quality quality) {
    const std::string maxrate = std::to_string(quality_peak_rate(quality));
    const std::string bufsize(RATE_BUFFER_BITS);
    if (name == "h264_nvenc") {
        options.set("preset", "p1");
        options.set("tune", "ull");
        options.set("rc", "cbr");
        options.set("zerolatency", "1");
        options.set("maxrate", maxrate);
        options.set("bufsize", bufsize);
        options.set("forced-idr", "1");
    } else if (name == "h264_qsv") {
        options.set("preset", "veryfast");
        options.set("low_power", "1");
        options.set("maxrate", maxrate);
        options.set("bufsize", bufsize);
        options.set("forced_idr", "1");
    } else if (name == "h264_amf") {
        options.set("usage", "ultralowlatency");
        options.set("quality", "speed");
        options.set("maxrate", maxrate);
        options.set("bufsize", bufsize);
        options.set("forced_idr", "1");
    } else if (name == "libx264") {
        options.set("preset", "veryfast");
        options.set("tune", "zerolatency");
        options.set("maxrate", maxrate);
        options.set("bufsize", bufsize);
        options.set("aq-mode", "3");
        options.set("profile", "high");
        options.set("forced-idr", "1");
    }
}

// On failure returns null with the FFmpeg code in error. The pixels of a new frame are not
// initialised.
FramePtr allocate_frame(AVPixelFormat format, std::uint32_t width, std::uint32_t height,
                        int& error) {
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        error = AVERROR(ENOMEM);
        return nullptr;
    }
    frame->format = format;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    error = av_frame_get_buffer(frame.get(), FRAME_ALIGNMENT);
    if (error < 0) {
        return nullptr;
    }
    return frame;
}

// 4:2:0 chroma has half the width and height, so sides are rounded down to even: 853 becomes 852,
// while 0, 1 and 3 become 2.
std::uint32_t even_at_least_two(std::uint64_t side) {
    const auto even = static_cast<std::uint32_t>(side & ~std::uint64_t{1});
    return even < 3 ? 2 : even;
}

}  // namespace

// Shrinks the source to the box with its proportions kept, and does not enlarge a smaller one.
// Zero sides count as 1, so that the divisions below are defined.
FrameSize fit_into_box(Quality quality, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t w = std::max<std::uint32_t>(width, 1);
    const std::uint64_t h = std::max<std::uint32_t>(height, 1);
    const QualityBox box = quality_box(quality);
    const std::uint64_t W = box.width;
    const std::uint64_t H = box.height;
    std::uint64_t out_w = w;
    std::uint64_t out_h = h;
    if (W < w || H < h) {
        // Compares the aspect ratios by cross products, without rounding. For 1920x1200 in a
        // 1280x720 box, 1382400 < 1536000, so the height is the limit and the result is 1152x720.
        if (H * w < W * h) {
            out_h = H;
            out_w = H * w / h;
        } else {
            out_w = W;
            out_h = W * h / w;
        }
    }
    return {even_at_least_two(out_w), even_at_least_two(out_h)};
}

CodecResult<EncoderSession> open_encoder(const AVCodec* codec, std::string_view name,
                                         Quality quality, std::uint32_t source_width,
                                         std::uint32_t source_height) {
    const auto init_failed = [&](int code) {
        return CodecError(CodecError::Kind::EncoderInit,
                          fmt::format("{}: {}", name, ffmpeg_error_text(code)));
    };
    const FrameSize out = fit_into_box(quality, source_width, source_height);
    const AVPixelFormat format = name == "h264_qsv" ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;

    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return init_failed(AVERROR(ENOMEM));
    }
    context->width = static_cast<int>(out.width);
    context->height = static_cast<int>(out.height);
    // Timestamps count milliseconds, independent of the frame rate below.
    context->time_base = AVRational{1, 1000};
    context->framerate = AVRational{static_cast<int>(quality_frame_rate(quality)), 1};
    context->bit_rate = static_cast<std::int64_t>(quality_bit_rate(quality));
    context->rc_max_rate = static_cast<std::int64_t>(quality_peak_rate(quality));
    context->gop_size = static_cast<int>(quality_keyframe_interval(quality));
    // B-frames would make the encoder hold pictures back until a later one arrives.
    context->max_b_frames = 0;
    context->pix_fmt = format;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;

    {
        Options options;
        set_encoder_options(options, name, quality);
        if (const int error = avcodec_open2(context.get(), codec, options.get()); error < 0) {
            return init_failed(error);
        }
    }

    // At equal sizes fast bilinear shifts columns by a growing fraction of a pixel, which
    // blurs text towards the right: plain bilinear keeps every column in place.
    const bool same_size = out.width == source_width && out.height == source_height;
    ScalerPtr scaler =
        make_scaler({static_cast<int>(source_width), static_cast<int>(source_height),
                     AV_PIX_FMT_RGBA, static_cast<int>(out.width), static_cast<int>(out.height),
                     format, same_size ? SWS_BILINEAR : SWS_BICUBIC});
    if (!scaler) {
        return CodecError(CodecError::Kind::ColorConversion,
                          ffmpeg_error_text(AVERROR_INVALIDDATA));
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Source range 1 is full and target range 0 is limited, to match AVCOL_RANGE_MPEG: white at
    // 255 becomes luma 235. A refusal is only logged, and the session opens with the scaler's own
    // colour settings.
    if (sws_setColorspaceDetails(scaler.get(), bt709, 1, bt709, 0, 0, UNIT_16_16, UNIT_16_16) < 0) {
        logger("video::codec").warn("sws_setColorspaceDetails unsupported for this conversion");
    }

    int error = 0;
    FramePtr source_frame = allocate_frame(AV_PIX_FMT_RGBA, source_width, source_height, error);
    if (!source_frame) {
        return init_failed(error);
    }
    FramePtr output_frame = allocate_frame(format, out.width, out.height, error);
    if (!output_frame) {
        return init_failed(error);
    }
    // The same colour description as the context's, so that frame and stream agree.
    output_frame->color_range = AVCOL_RANGE_MPEG;
    output_frame->color_primaries = AVCOL_PRI_BT709;
    output_frame->color_trc = AVCOL_TRC_BT709;
    output_frame->colorspace = AVCOL_SPC_BT709;

    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        return init_failed(AVERROR(ENOMEM));
    }

    // Filled only after the steps above have succeeded, so no half-built session leaves this
    // function.
    EncoderSession session;
    session.scaler = std::move(scaler);
    session.source_width = source_width;
    session.source_height = source_height;
    session.output_width = out.width;
    session.output_height = out.height;
    session.output_format = format;
    session.source_frame = std::move(source_frame);
    session.output_frame = std::move(output_frame);
    session.context = std::move(context);
    session.packet = std::move(packet);
    return session;
}

void release_encoder(EncoderSession session) {
    // Everything the session holds is freed with it.
    (void)session;
}

}  // namespace video::codec
