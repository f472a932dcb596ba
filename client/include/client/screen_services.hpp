#pragma once

// What the screen thread takes from outside: the clock, the monitor capture, the video
// encoder and decoder and the audio host. The defaults are the real ones; tests replace them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "client/records.hpp"
#include "platform/audio/host.hpp"
#include "video/codec/decoder.hpp"
#include "video/codec/encoder.hpp"
#include "video/codec/errors.hpp"
#include "video/codec/images.hpp"
#include "video/quality.hpp"

namespace client {

using ScreenClock = std::function<SteadyInstant()>;

// The monitor of a running share.
class ShareCapturer {
  public:
    virtual ~ShareCapturer() = default;
    // The monitor's current picture, its timestamp left at 0.
    virtual std::variant<video::codec::CapturedImage, video::codec::CaptureError> capture() = 0;
};

using CapturerResult = std::variant<std::unique_ptr<ShareCapturer>, video::codec::CaptureError>;
// Opens the monitor of that index for the preset.
using OpenCapturer = std::function<CapturerResult(std::size_t monitor, video::Quality quality)>;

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
OpenCapturer default_capturer();

struct ScreenServices {
    ScreenClock now = [] { return std::chrono::steady_clock::now(); };
    OpenCapturer open_capturer = default_capturer();
    OpenEncoder open_encoder = default_encoder();
    OpenDecoder open_decoder = ffmpeg_decoder();
    // System sound and stream sound; null means the process's audio host.
    std::shared_ptr<platform::audio::Host> audio_host;
};

}  // namespace client
