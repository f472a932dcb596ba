// Arbitrary bytes as a run of H.264 packets (each preceded by a two-byte length) through one
// decoder: no crash, and every picture it hands out is no larger than a share can be and has
// exactly width × 4 × height bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "video/codec/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // FFmpeg reports damaged input as errors; keep the run's output to the fuzzer's own.
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    // One decoder for the run (opening one per input would dominate), flushed per input.
    static auto decoder = video::codec::open_decoder();
    if (!decoder) {
        std::abort();
    }
    decoder->flush();
    std::size_t position = 0;
    while (position + 2 <= size) {
        const std::size_t length = std::size_t{data[position]} << 8 | data[position + 1];
        position += 2;
        const std::size_t take = std::min(length, size - position);
        video::codec::EncodedPacket packet;
        packet.data.assign(data + position, data + position + take);
        position += take;
        if (take > 0 && data[position - 1] == 0xFF) {
            decoder->flush();
        }
        auto decoded = decoder->decode(packet);
        if (decoded && decoded->has_value()) {
            const auto& image = **decoded;
            if (image.width == 0 || image.height == 0 ||
                image.width > video::codec::MAX_DECODED_WIDTH ||
                image.height > video::codec::MAX_DECODED_HEIGHT ||
                image.rgba.size() != std::size_t{image.width} * 4 * image.height) {
                std::abort();
            }
        }
    }
    return 0;
}
