#pragma once

namespace video::codec {

// FFmpeg's one-time set-up, run once per process whoever calls it: registers libavdevice's
// devices and sends FFmpeg's (and x264's) log messages to the "video::codec" logger, one line
// each, at the matching level.
void init_ffmpeg();

}  // namespace video::codec
