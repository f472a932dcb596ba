#pragma once

// H.264 decoding through FFmpeg's native decoder into tightly packed RGBA.

#include <cstdint>
#include <optional>
#include <vector>

#include "video/codec/errors.hpp"
#include "video/codec/ffmpeg_handles.hpp"
#include "video/codec/images.hpp"

namespace video::codec {

// The largest picture a decoder takes: the largest preset's box. The encoder only shrinks a
// picture into its box and rounds the sides down to even, and the box's sides are whole
// 16-pixel macroblocks, so a coded picture of a real share never exceeds it.
inline constexpr std::uint32_t MAX_DECODED_WIDTH = 2560;
inline constexpr std::uint32_t MAX_DECODED_HEIGHT = 1440;

class VideoDecoder {
  public:
    virtual ~VideoDecoder() = default;
    // Nothing, the newest picture the packet completed, or an error; after an error the
    // decoder stays usable.
    virtual CodecResult<std::optional<DecodedImage>> decode(const EncodedPacket& packet) = 0;
    // Storage that the next decode fills instead of allocating.
    virtual void return_buffer(std::vector<std::uint8_t> bytes) = 0;
    // Drops every picture buffered inside the decoder.
    virtual void flush() = 0;
};

class H264Decoder final : public VideoDecoder {
  public:
    CodecResult<std::optional<DecodedImage>> decode(const EncodedPacket& packet) override;
    void return_buffer(std::vector<std::uint8_t> bytes) override { output_ = std::move(bytes); }
    void flush() override;

  private:
    friend CodecResult<H264Decoder> open_decoder();
    H264Decoder() = default;

    struct ScalerKey {
        int width;
        int height;
        int pixel_format;
        int colour_space;
        int colour_range;
        bool operator==(const ScalerKey&) const = default;
    };

    std::optional<CodecError> rebuild_scaler(const ScalerKey& key);

    std::vector<std::uint8_t> output_;
    ScalerPtr scaler_;
    std::optional<ScalerKey> scaler_key_;
    FramePtr latest_;
    FramePtr spare_;
    FramePtr rgba_;
    CodecContextPtr context_;
    PacketPtr packet_;
};

CodecResult<H264Decoder> open_decoder();

}  // namespace video::codec
