#pragma once

#include <string>

namespace video::codec {

// FFmpeg's own text for an error code.
std::string ffmpeg_error_text(int code);

}  // namespace video::codec
