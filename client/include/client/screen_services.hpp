#pragma once

// What the screen thread takes from outside: the clock, the screen-capture facility, the video
// encoder and decoder and the audio host. The defaults are the real ones; tests replace them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/records.hpp"
#include "platform/audio/host.hpp"
#include "video/capture/screen_source.hpp"
#include "video/codec/decoder.hpp"
#include "video/codec/encoder.hpp"
#include "video/codec/errors.hpp"
#include "video/codec/images.hpp"
#include "video/quality.hpp"

namespace client {

using ScreenClock = std::function<SteadyInstant()>;

struct ChosenEncoder {
    std::unique_ptr<video::codec::VideoEncoder> encoder;
    std::string name;
};
using OpenEncoder = std::function<video::codec::CodecResult<ChosenEncoder>(video::Quality quality)>;
using OpenDecoder =
    std::function<video::codec::CodecResult<std::unique_ptr<video::codec::VideoDecoder>>()>;

// The first usable of these FFmpeg encoder names, tried in order.
OpenEncoder ffmpeg_encoder(std::vector<std::string> names);
OpenEncoder default_encoder();
OpenDecoder ffmpeg_decoder();

struct ScreenServices {
    ScreenClock now = [] { return std::chrono::steady_clock::now(); };
    // The screen-capture facility the shared monitor is taken from.
    video::capture::ScreenSourceFactory screen = video::capture::open_x11_screen;
    OpenEncoder open_encoder = default_encoder();
    OpenDecoder open_decoder = ffmpeg_decoder();
    // System sound and stream sound; null means the process's audio host.
    std::shared_ptr<platform::audio::Host> audio_host;
};

}  // namespace client
