/*
 * Picks the first encoder in an ordered list of names that can really be opened. Being in the
 * FFmpeg build is not enough, as a hardware encoder may lack its device, so each candidate is
 * opened at the preset's full size as a trial and released again. The encoder returned has no
 * session yet; it opens one for the size of its first image.
 */
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "video/codec/encoder.hpp"
#include "video/codec/ffmpeg_init.hpp"
#include "video/log.hpp"

namespace video::codec {

CodecResult<H264Encoder> select_encoder(Quality quality) {
    return select_encoder(quality, ENCODER_NAMES);
}

CodecResult<H264Encoder> select_encoder(Quality quality, std::span<const std::string_view> names) {
    init_ffmpeg();
    auto& log = logger("video::codec");
    std::vector<std::string> notes;
    for (std::string_view name : names) {
        // FFmpeg wants a terminated string, which a string_view does not promise.
        const std::string name_text(name);
        const AVCodec* codec = avcodec_find_encoder_by_name(name_text.c_str());
        if (!codec) {
            notes.push_back(fmt::format("{}: not in FFmpeg build", name));
            continue;
        }
        const QualityBox box = quality_box(quality);
        auto probe = open_encoder(codec, name, quality, box.width, box.height);
        if (!probe) {
            log.warn("Encoder {} failed to open, trying next: {}", name, probe.error().text());
            notes.push_back(fmt::format("{}: {}", name, probe.error().text()));
            continue;
        }
        log.info("Using FFmpeg encoder: {}", name);
        release_encoder(std::move(probe).value());
        return H264Encoder(name_text, codec, quality);
    }
    // Names the reason for each candidate; an empty list gives an empty text.
    return CodecError(CodecError::Kind::NoEncoder, fmt::format("{}", fmt::join(notes, "; ")));
}

}  // namespace video::codec
