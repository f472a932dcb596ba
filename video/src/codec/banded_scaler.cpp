/*
 * Converts a picture between pixel formats in horizontal bands that run in parallel. create cuts
 * the rows and makes one libswscale context per band, set_colour_details gives them the same
 * colour settings, and convert runs each context on its own rows of the shared source and target
 * frames. A context holds state, so a band keeps its own and no two threads use one at once within
 * a conversion.
 */
#include "video/codec/banded_scaler.hpp"

#include <algorithm>
#include <atomic>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "video/codec/scaler.hpp"

namespace video::codec {

std::unique_ptr<BandedScaler> BandedScaler::create(int width, int height, int source_format,
                                                   int target_format, int flags, int bands) {
    const AVPixFmtDescriptor* source =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source_format));
    const AVPixFmtDescriptor* target =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(target_format));
    if (source == nullptr || target == nullptr) {
        return nullptr;
    }
    auto scaler = std::unique_ptr<BandedScaler>(new BandedScaler());
    constexpr auto uncuttable =
        AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM;
    // libswscale converts a picture of odd height another way than one of even height: bands
    // of even height would not make the whole picture's rows.
    const bool cuttable = ((source->flags | target->flags) & uncuttable) == 0 && height % 2 == 0;
    scaler->source_shift_ = source->log2_chroma_h;
    scaler->target_shift_ = target->log2_chroma_h;
    scaler->source_planes_ = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(source_format));
    scaler->target_planes_ = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(target_format));
    // A cut must fall on a whole chroma row in both formats: with 4:2:0 on either side the step is
    // 2 and bands start on even rows.
    const int row_step = 1 << std::max(source->log2_chroma_h, target->log2_chroma_h);
    scaler->bands_ = split_rows(height, cuttable ? bands : 1, row_step);
    for (const Band& band : scaler->bands_) {
        ScalerPtr part = make_scaler(
            {width, band.rows, source_format, width, band.rows, target_format, flags}, 1);
        if (!part) {
            return nullptr;
        }
        scaler->scalers_.push_back(std::move(part));
    }
    // One thread fewer than bands, because the thread that calls convert takes bands as well.
    if (scaler->bands_.size() > 1) {
        scaler->workers_ = std::make_unique<BandWorkers>(scaler->bands_.size() - 1);
    }
    return scaler;
}

bool BandedScaler::set_colour_details(const int* table, int source_full, int target_full) {
    bool all = true;
    for (const ScalerPtr& part : scalers_) {
        // The call stands before "&& all" so that the remaining contexts are still set after one
        // has failed.
        all = sws_setColorspaceDetails(part.get(), table, source_full, table, target_full, 0,
                                       1 << 16, 1 << 16) >= 0 &&
              all;
    }
    return all;
}

namespace {

// Where a band starts in a plane: chroma planes (1 and 2) have fewer rows, alpha (3) has all.
std::ptrdiff_t band_offset(int first_row, int plane, int chroma_shift, int linesize) {
    // With a shift of 1, a band from row 270 starts at chroma row 135.
    const int row = plane == 1 || plane == 2 ? first_row >> chroma_shift : first_row;
    return std::ptrdiff_t{row} * linesize;
}

}  // namespace

int BandedScaler::convert(const AVFrame& source, AVFrame& target) {
    // With several bands, a target whose first stride breaks the alignment is refused before any
    // row is written.
    if (bands_.size() > 1 && target.linesize[0] % BANDED_TARGET_ALIGNMENT != 0) {
        return AVERROR(EINVAL);
    }
    std::atomic<int> failure{0};
    const auto convert_band = [&](std::size_t index) {
        const Band& band = bands_[index];
        const std::uint8_t* in[4] = {};
        for (int plane = 0; plane < source_planes_; ++plane) {
            in[plane] = source.data[plane] +
                        band_offset(band.first_row, plane, source_shift_, source.linesize[plane]);
        }
        std::uint8_t* out[4] = {};
        for (int plane = 0; plane < target_planes_; ++plane) {
            out[plane] = target.data[plane] +
                         band_offset(band.first_row, plane, target_shift_, target.linesize[plane]);
        }
        // Each context was made for a picture of band.rows rows, so the slice starts at 0 and the
        // offsets above select the rows.
        const int result = sws_scale(scalers_[index].get(), in, source.linesize, 0, band.rows, out,
                                     target.linesize);
        if (result < 0) {
            // Bands may fail on several threads at once, hence the atomic; the last code stored is
            // returned, and the other bands still run.
            failure = result;
        }
    };
    if (workers_) {
        workers_->run(bands_.size(), convert_band);
    } else {
        convert_band(0);
    }
    return failure.load();
}

}  // namespace video::codec
