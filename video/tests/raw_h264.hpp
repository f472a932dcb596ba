#pragma once

// Streams the library's own encoder cannot make: a libx264 context opened directly, with any
// size and any colour tags, fed planar YUV 4:2:0 that the test fills itself; and hand-written
// parameter sets for sizes no encoder would produce.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "video/codec/ffmpeg_handles.hpp"
#include "video/codec/ffmpeg_init.hpp"

namespace video::codec::test {

struct Yuv {
    std::uint8_t y, cb, cr;
};

class RawH264Encoder {
  public:
    RawH264Encoder(int width, int height, AVColorSpace colour_space,
                   AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED,
                   AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED) {
        init_ffmpeg();
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) {
            throw std::runtime_error("libx264 missing");
        }
        context_.reset(avcodec_alloc_context3(codec));
        context_->width = width;
        context_->height = height;
        context_->time_base = AVRational{1, 1000};
        context_->framerate = AVRational{30, 1};
        context_->pix_fmt = AV_PIX_FMT_YUV420P;
        context_->max_b_frames = 0;
        context_->colorspace = colour_space;
        context_->color_primaries = primaries;
        context_->color_trc = transfer;
        context_->color_range = AVCOL_RANGE_MPEG;
        context_->thread_count = 1;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set(&options, "crf", "12", 0);
        const int opened = avcodec_open2(context_.get(), codec, &options);
        av_dict_free(&options);
        if (opened < 0) {
            throw std::runtime_error("libx264 did not open");
        }
        frame_.reset(av_frame_alloc());
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = width;
        frame_->height = height;
        av_frame_get_buffer(frame_.get(), 32);
        packet_.reset(av_packet_alloc());
    }

    // One flat picture; returns its access unit.
    std::vector<std::uint8_t> encode_flat(Yuv colour) {
        av_frame_make_writable(frame_.get());
        for (int row = 0; row < frame_->height; ++row) {
            std::fill_n(frame_->data[0] + row * frame_->linesize[0], frame_->width, colour.y);
        }
        for (int row = 0; row < frame_->height / 2; ++row) {
            std::fill_n(frame_->data[1] + row * frame_->linesize[1], frame_->width / 2, colour.cb);
            std::fill_n(frame_->data[2] + row * frame_->linesize[2], frame_->width / 2, colour.cr);
        }
        frame_->pts = next_pts_++;
        std::vector<std::uint8_t> unit;
        if (avcodec_send_frame(context_.get(), frame_.get()) < 0) {
            throw std::runtime_error("libx264 refused a frame");
        }
        while (avcodec_receive_packet(context_.get(), packet_.get()) == 0) {
            unit.insert(unit.end(), packet_->data, packet_->data + packet_->size);
            av_packet_unref(packet_.get());
        }
        return unit;
    }

  private:
    CodecContextPtr context_;
    FramePtr frame_;
    PacketPtr packet_;
    std::int64_t next_pts_ = 0;
};

// Writes H.264 syntax elements, then packs them as a NAL unit with start code and emulation
// prevention.
class BitWriter {
  public:
    void bits(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            bit((value >> i) & 1);
        }
    }
    void ue(std::uint32_t value) {
        const std::uint64_t coded = std::uint64_t{value} + 1;
        int length = 0;
        while ((coded >> length) > 1) {
            ++length;
        }
        bits(0, length);
        for (int i = length; i >= 0; --i) {
            bit(static_cast<int>((coded >> i) & 1));
        }
    }
    void se(std::int32_t value) {
        ue(value > 0 ? static_cast<std::uint32_t>(2 * value - 1)
                     : static_cast<std::uint32_t>(-2 * value));
    }
    // rbsp_trailing_bits, then the NAL header, start code and emulation prevention.
    std::vector<std::uint8_t> nal(std::uint8_t header) {
        bit(1);
        while (filled_ != 0) {
            bit(0);
        }
        std::vector<std::uint8_t> out = {0, 0, 0, 1, header};
        int zeros = 0;
        for (std::uint8_t byte : bytes_) {
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

  private:
    void bit(int value) {
        if (filled_ == 0) {
            bytes_.push_back(0);
        }
        bytes_.back() |= static_cast<std::uint8_t>(value << (7 - filled_));
        filled_ = (filled_ + 1) % 8;
    }
    std::vector<std::uint8_t> bytes_;
    int filled_ = 0;
};

// A baseline SPS, PPS and the start of an IDR slice for a picture of the given size in
// macroblocks: enough for a decoder to take the size from the stream and set itself up.
inline std::vector<std::uint8_t> claimed_size_stream(std::uint32_t width_mbs,
                                                     std::uint32_t height_mbs) {
    BitWriter sps;
    sps.bits(66, 8);  // profile_idc: baseline
    sps.bits(0, 8);   // constraint flags
    sps.bits(51, 8);  // level_idc
    sps.ue(0);        // seq_parameter_set_id
    sps.ue(0);        // log2_max_frame_num_minus4
    sps.ue(2);        // pic_order_cnt_type
    sps.ue(1);        // max_num_ref_frames
    sps.bits(0, 1);   // gaps_in_frame_num_value_allowed_flag
    sps.ue(width_mbs - 1);
    sps.ue(height_mbs - 1);
    sps.bits(1, 1);  // frame_mbs_only_flag
    sps.bits(1, 1);  // direct_8x8_inference_flag
    sps.bits(0, 1);  // frame_cropping_flag
    sps.bits(0, 1);  // vui_parameters_present_flag

    BitWriter pps;
    pps.ue(0);       // pic_parameter_set_id
    pps.ue(0);       // seq_parameter_set_id
    pps.bits(0, 1);  // entropy_coding_mode_flag
    pps.bits(0, 1);  // bottom_field_pic_order_in_frame_present_flag
    pps.ue(0);       // num_slice_groups_minus1
    pps.ue(0);       // num_ref_idx_l0_default_active_minus1
    pps.ue(0);       // num_ref_idx_l1_default_active_minus1
    pps.bits(0, 1);  // weighted_pred_flag
    pps.bits(0, 2);  // weighted_bipred_idc
    pps.se(0);       // pic_init_qp_minus26
    pps.se(0);       // pic_init_qs_minus26
    pps.se(0);       // chroma_qp_index_offset
    pps.bits(1, 1);  // deblocking_filter_control_present_flag
    pps.bits(0, 1);  // constrained_intra_pred_flag
    pps.bits(0, 1);  // redundant_pic_cnt_present_flag

    BitWriter slice;
    slice.ue(0);       // first_mb_in_slice
    slice.ue(7);       // slice_type: I, all slices
    slice.ue(0);       // pic_parameter_set_id
    slice.bits(0, 4);  // frame_num
    slice.ue(0);       // idr_pic_id
    slice.bits(0, 1);  // no_output_of_prior_pics_flag
    slice.bits(0, 1);  // long_term_reference_flag
    slice.se(0);       // slice_qp_delta
    slice.ue(1);       // disable_deblocking_filter_idc
    for (int mb = 0; mb < 64; ++mb) {
        slice.ue(0);  // mb_type I_NxN, then whatever follows: garbage is fine
    }

    std::vector<std::uint8_t> stream = sps.nal(0x67);
    const auto p = pps.nal(0x68);
    const auto s = slice.nal(0x65);
    stream.insert(stream.end(), p.begin(), p.end());
    stream.insert(stream.end(), s.begin(), s.end());
    return stream;
}

}  // namespace video::codec::test
