/*
 * Turns an FFmpeg error code into text, falling back to the bare number when FFmpeg knows none.
 */
#include "codec/ffmpeg_text.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace video::codec {

std::string ffmpeg_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) {
        return "error " + std::to_string(code);
    }
    return text;
}

}  // namespace video::codec
