// Arbitrary bytes as a share-tools packet file, and arbitrary packets with arbitrary sequence
// numbers through the stream sound decoder: no crash, no frame longer than 20 ms of stereo.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

#include "audio/stream/decoder.hpp"
#include "audio/stream/packet_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)audio::stream::parse_packet_file(bytes, "input");

    // Damaged packets are logged as errors; keep the run's output to the fuzzer's own.
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    static auto decoder = audio::stream::StreamSoundDecoder::create();
    if (!decoder) {
        return 0;
    }
    const auto check = [](const audio::stream::StreamFrame& frame) {
        if (frame.pcm.size() > static_cast<std::size_t>(audio::stream::kStreamFrameSamples)) {
            std::abort();
        }
    };
    // Records of: seq (4 bytes), length (1 byte), packet bytes.
    std::size_t at = 0;
    while (size - at >= 5) {
        audio::stream::StreamPacket packet;
        packet.seq = static_cast<std::uint32_t>(data[at]) |
                     static_cast<std::uint32_t>(data[at + 1]) << 8 |
                     static_cast<std::uint32_t>(data[at + 2]) << 16 |
                     static_cast<std::uint32_t>(data[at + 3]) << 24;
        const std::size_t length = std::min<std::size_t>(data[at + 4], size - at - 5);
        packet.data.assign(data + at + 5, data + at + 5 + length);
        at += 5 + length;
        decoder->handle(packet, check);
    }
    return 0;
}
