/*
 * Deleters that give FFmpeg objects back through the library's own free functions; where such a
 * function takes the pointer's address, only the operator's local copy is nulled.
 */
#include "video/codec/ffmpeg_handles.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace video::codec {

void CodecContextFree::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}

void FrameFree::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

void PacketFree::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

void ScalerFree::operator()(SwsContext* scaler) const {
    sws_freeContext(scaler);
}

}  // namespace video::codec
