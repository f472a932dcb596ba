/*
 * Supplies the factories through which a screen session opens its FFmpeg encoders and decoders.
 * Each returns a callable that does no codec work until it is called, and a codec that cannot be
 * opened comes back as an error result.
 */
#include "client/screen_services.hpp"

#include <string_view>
#include <utility>

#include "video/codec/ffmpeg_init.hpp"

namespace client {

OpenEncoder ffmpeg_encoder(std::vector<std::string> names) {
    // The callable outlives this function, so it owns the names; the views built on each call
    // point into that captured copy.
    return [names = std::move(names)](
               video::Quality quality) -> video::codec::CodecResult<ChosenEncoder> {
        video::codec::init_ffmpeg();
        const std::vector<std::string_view> views(names.begin(), names.end());
        auto selected = video::codec::select_encoder(quality, views);
        if (!selected) {
            return selected.error();
        }
        auto encoder = std::make_unique<video::codec::H264Encoder>(std::move(selected).value());
        // Copied out while `encoder` still owns the object, since the next line moves it away.
        std::string name = encoder->name();
        return ChosenEncoder{std::move(encoder), std::move(name)};
    };
}

OpenEncoder default_encoder() {
    return ffmpeg_encoder({video::codec::ENCODER_NAMES.begin(), video::codec::ENCODER_NAMES.end()});
}

OpenDecoder ffmpeg_decoder() {
    return []() -> video::codec::CodecResult<std::unique_ptr<video::codec::VideoDecoder>> {
        video::codec::init_ffmpeg();
        auto opened = video::codec::open_decoder();
        if (!opened) {
            return opened.error();
        }
        return std::unique_ptr<video::codec::VideoDecoder>(
            std::make_unique<video::codec::H264Decoder>(std::move(opened).value()));
    };
}

}  // namespace client
