/*
 * Wraps the libopus stereo encoder and decoder in objects that own their handle and report
 * failures as results. Buffers are interleaved floats, while libopus counts samples per channel,
 * so sizes are divided by the channel count on the way in. Negative return codes become error text
 * that names the call.
 */
#include "stream/opus_codec.hpp"

#include "audio/stream/packets.hpp"

namespace audio::stream {

std::string opus_error_text(const char* call, int code) {
    // opus_strerror maps every code outside its table to its own "unknown error" text.
    return std::string(call) + ": " + opus_strerror(code);
}

platform::Result<OpusStereoDecoder> OpusStereoDecoder::create() {
    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(kStreamSampleRate, kStreamChannels, &error);
    if (error != OPUS_OK || decoder == nullptr) {
        return platform::fail(opus_error_text("opus_decoder_create", error));
    }
    return OpusStereoDecoder(decoder);
}

// Returns samples per channel, so a caller reads twice that many floats. The size of pcm is the
// most a packet may produce: 1920 floats allow 960 per channel.
platform::Result<int> OpusStereoDecoder::decode(std::span<const std::uint8_t> packet,
                                                std::span<float> pcm) {
    const int frame = static_cast<int>(pcm.size() / kStreamChannels);
    const int n =
        packet.empty()
            ? opus_decode_float(decoder_.get(), nullptr, 0, pcm.data(), frame, 0)
            : opus_decode_float(decoder_.get(), packet.data(),
                                static_cast<opus_int32>(packet.size()), pcm.data(), frame, 0);
    if (n < 0) {
        return platform::fail(opus_error_text("opus_decode_float", n));
    }
    return n;
}

// The AUDIO application favours fidelity to the input, which suits music and mixed sound better
// than the speech mode.
platform::Result<OpusStereoEncoder> OpusStereoEncoder::create() {
    int error = OPUS_OK;
    OpusEncoder* encoder =
        opus_encoder_create(kStreamSampleRate, kStreamChannels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || encoder == nullptr) {
        return platform::fail(opus_error_text("opus_encoder_create", error));
    }
    return OpusStereoEncoder(encoder);
}

platform::Result<void> OpusStereoEncoder::set_bitrate(int bits_per_second) {
    const int rc = opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(bits_per_second));
    if (rc != OPUS_OK) {
        return platform::fail(opus_error_text("OPUS_SET_BITRATE", rc));
    }
    return {};
}

// With discontinuous transmission on, silence can shrink to packets of a byte or two.
platform::Result<void> OpusStereoEncoder::set_dtx(bool enabled) {
    const int rc = opus_encoder_ctl(encoder_.get(), OPUS_SET_DTX(enabled ? 1 : 0));
    if (rc != OPUS_OK) {
        return platform::fail(opus_error_text("OPUS_SET_DTX", rc));
    }
    return {};
}

// The frame must last a duration Opus accepts, such as 10 or 20 ms, or the call fails. The size of
// out caps the packet, and only the returned number of bytes is valid.
platform::Result<std::size_t> OpusStereoEncoder::encode(std::span<const float> frame,
                                                        std::span<std::uint8_t> out) {
    const int n = opus_encode_float(encoder_.get(), frame.data(),
                                    static_cast<int>(frame.size() / kStreamChannels), out.data(),
                                    static_cast<opus_int32>(out.size()));
    if (n < 0) {
        return platform::fail(opus_error_text("opus_encode_float", n));
    }
    return static_cast<std::size_t>(n);
}

}  // namespace audio::stream
