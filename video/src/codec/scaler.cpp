/*
 * Builds a swscale context through its options, since the usual sws_getContext takes no thread
 * count. A failure at any step gives a null pointer, and the owning handle frees the context.
 */
#include "video/codec/scaler.hpp"

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace video::codec {

ScalerPtr make_scaler(const ScalerShape& shape, int threads) {
    ScalerPtr scaler(sws_alloc_context());
    if (!scaler) {
        return nullptr;
    }
    SwsContext* s = scaler.get();
    // The chain stops at the first option refused. All must be set before sws_init_context, which
    // picks its conversion routines by them.
    const bool set = av_opt_set_int(s, "srcw", shape.source_width, 0) >= 0 &&
                     av_opt_set_int(s, "srch", shape.source_height, 0) >= 0 &&
                     av_opt_set_int(s, "src_format", shape.source_format, 0) >= 0 &&
                     av_opt_set_int(s, "dstw", shape.target_width, 0) >= 0 &&
                     av_opt_set_int(s, "dsth", shape.target_height, 0) >= 0 &&
                     av_opt_set_int(s, "dst_format", shape.target_format, 0) >= 0 &&
                     av_opt_set_int(s, "sws_flags", shape.flags, 0) >= 0 &&
                     av_opt_set_int(s, "threads", threads, 0) >= 0;
    if (!set || sws_init_context(s, nullptr, nullptr) < 0) {
        return nullptr;
    }
    return scaler;
}

}  // namespace video::codec
