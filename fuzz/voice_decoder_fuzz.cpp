// Arbitrary packets, sequence numbers and arrival times through the voice decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <spdlog/spdlog.h>

#include "audio/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Loggers made later take the default level: keep the decode-error lines out.
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    auto stats = std::make_shared<audio::AudioStats>();
    std::size_t samples = 0;
    audio::decoder::VoiceDecoder decoder(
        [&samples](audio::DecodedFrame&& frame) { samples += frame.pcm.size(); }, stats);
    auto now = audio::decoder::Clock::time_point{};
    std::uint32_t seq = 0;
    std::size_t at = 0;
    // Each record: peer (1), sequence step (1, signed), wait in ms (1), length (1), payload.
    while (at + 4 <= size) {
        std::uint64_t peer = data[at] % 4;
        seq += static_cast<std::uint32_t>(static_cast<std::int8_t>(data[at + 1]));
        if (data[at + 1] == 0x80) {
            seq += 0x80000000u;  // a far jump
        }
        now += std::chrono::milliseconds(data[at + 2] % 64);
        std::size_t length = std::min<std::size_t>(data[at + 3], size - at - 4);
        at += 4;
        audio::VoicePacket packet{std::vector<std::uint8_t>(data + at, data + at + length), peer,
                                  seq, seq * 480};
        at += length;
        decoder.handle_packet(std::move(packet), now);
        decoder.sweep(now);
        if (peer == 3 && length == 0) {
            decoder.drop_peer(peer);
        }
    }
    decoder.sweep(now + std::chrono::seconds(1));
    return 0;
}
