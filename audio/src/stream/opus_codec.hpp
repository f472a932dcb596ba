#pragma once

// Owning wrappers around the libopus encoder and decoder of the stream sound (48 kHz stereo),
// with libopus failures turned into texts of the form "<call>: <libopus error string>".

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <opus/opus.h>

#include "platform/result.hpp"
#include "stream/system_audio_framer.hpp"

namespace audio::stream {

std::string opus_error_text(const char* call, int code);

class OpusStereoDecoder {
  public:
    static platform::Result<OpusStereoDecoder> create();

    // Decodes one packet (an empty one asks for concealment) into `pcm`, which must hold one
    // 20 ms stereo frame. Returns the samples produced per channel.
    platform::Result<int> decode(std::span<const std::uint8_t> packet, std::span<float> pcm);

  private:
    struct Destroy {
        void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
    };
    explicit OpusStereoDecoder(OpusDecoder* decoder) : decoder_(decoder) {}
    std::unique_ptr<OpusDecoder, Destroy> decoder_;
};

class OpusStereoEncoder final : public StereoFrameEncoder {
  public:
    // 48 kHz stereo in the general-audio application mode.
    static platform::Result<OpusStereoEncoder> create();

    platform::Result<void> set_bitrate(int bits_per_second);
    platform::Result<void> set_dtx(bool enabled);

    // Encodes one 20 ms stereo frame into `out`; returns the packet length.
    platform::Result<std::size_t> encode(std::span<const float> frame,
                                         std::span<std::uint8_t> out) override;

  private:
    struct Destroy {
        void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
    };
    explicit OpusStereoEncoder(OpusEncoder* encoder) : encoder_(encoder) {}
    std::unique_ptr<OpusEncoder, Destroy> encoder_;
};

}  // namespace audio::stream
