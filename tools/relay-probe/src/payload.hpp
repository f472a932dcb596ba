#pragma once

// The bytes the probe sends, a function of the packet's number alone, so a receiver (or a
// test) can tell that what arrived is exactly what was sent.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace relay_probe {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kDefaultVoiceBytes = 40;
inline constexpr std::size_t kStreamSoundBytes = 120;

inline Bytes pattern(std::uint32_t seed, std::size_t size) {
    Bytes bytes(size);
    std::uint32_t state = seed * 2654435761U + 12345U;
    for (auto& byte : bytes) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

inline Bytes voice_payload(std::uint32_t sequence, std::size_t size) {
    return pattern(sequence, size);
}
inline Bytes video_frame_bytes(std::uint32_t frame_seq, std::size_t size) {
    return pattern(0x10000U + frame_seq, size);
}
inline Bytes stream_sound_payload(std::uint32_t sequence) {
    return pattern(0x20000U + sequence, kStreamSoundBytes);
}

// Lower-case hex of the SHA-256 of the bytes.
inline std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char byte : digest) {
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}

}  // namespace relay_probe
