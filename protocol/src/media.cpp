/*
 * Packs voice and system audio records, checks their framing, and adds or strips the sender prefix
 * that a relayed record carries. A record starts with a fixed header in little-endian fields and
 * ends with a payload that runs to the end of the bytes. The unpackers first split off the sender,
 * then run the same check that serves a bare record, and read header fields only after it has
 * passed. Refusals come back as nullopt or false.
 */
#include "protocol/media.hpp"

#include "little_endian.hpp"

namespace protocol {
namespace {

// Both minimums count one payload byte, so a bare header is refused just as the packers refuse an
// empty payload.
constexpr std::size_t MIN_VOICE_BYTES = VOICE_HEADER_BYTES + 1;
constexpr std::size_t MAX_VOICE_BYTES = VOICE_HEADER_BYTES + MAX_VOICE_PAYLOAD_BYTES;
constexpr std::size_t MIN_SYSTEM_AUDIO_BYTES = SYSTEM_AUDIO_HEADER_BYTES + 1;
constexpr std::size_t MAX_SYSTEM_AUDIO_BYTES =
    SYSTEM_AUDIO_HEADER_BYTES + MAX_SYSTEM_AUDIO_PAYLOAD_BYTES;

bool valid_channel_count(std::uint8_t channels) {
    return channels == 1 || channels == 2;
}

}  // namespace

std::optional<Bytes> pack_voice_message(std::uint32_t sequence, std::uint32_t timestamp,
                                        ByteView payload) {
    if (payload.empty() || payload.size() > MAX_VOICE_PAYLOAD_BYTES) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(VOICE_HEADER_BYTES + payload.size());
    out.push_back(MEDIA_FORMAT);
    out.push_back(0);
    // The parameter type sets the field width: these two take four bytes each, at offsets 2 and 6,
    // where unpack_relayed_voice reads them. Sequence 0x01020304 is stored as 04 03 02 01.
    detail::put_le(sequence, out);
    detail::put_le(timestamp, out);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<Bytes> pack_system_audio_message(std::uint32_t sequence, std::uint16_t frame_ms,
                                               std::uint8_t channels, ByteView payload) {
    if (payload.empty() || payload.size() > MAX_SYSTEM_AUDIO_PAYLOAD_BYTES) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(SYSTEM_AUDIO_HEADER_BYTES + payload.size());
    out.push_back(MEDIA_FORMAT);
    out.push_back(channels);
    // Two bytes at offset 2, which puts the sequence at offset 4. Changing the type or the order
    // here moves what unpack_relayed_system_audio reads.
    detail::put_le(frame_ms, out);
    detail::put_le(sequence, out);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bool check_voice_message(ByteView bytes) {
    return bytes.size() >= MIN_VOICE_BYTES && bytes.size() <= MAX_VOICE_BYTES &&
           bytes[0] == MEDIA_FORMAT;
}

// The size test comes first because the later operands index bytes 0 and 1.
bool check_system_audio_message(ByteView bytes) {
    return bytes.size() >= MIN_SYSTEM_AUDIO_BYTES && bytes.size() <= MAX_SYSTEM_AUDIO_BYTES &&
           bytes[0] == MEDIA_FORMAT && valid_channel_count(bytes[1]);
}

Bytes relay_message(std::uint64_t sender, ByteView record) {
    Bytes out;
    out.reserve(RELAY_SENDER_BYTES + record.size());
    detail::put_le(sender, out);
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

std::optional<RelayedMessage> split_relayed_message(ByteView bytes) {
    if (bytes.size() < RELAY_SENDER_BYTES) {
        return std::nullopt;
    }
    // The body is a view into bytes, so it is usable only as long as the caller's buffer. It is
    // empty when the input holds just the sender.
    return RelayedMessage{detail::get_le<std::uint64_t>(bytes, 0),
                          bytes.subspan(RELAY_SENDER_BYTES)};
}

std::optional<RelayedVoice> unpack_relayed_voice(ByteView bytes) {
    const auto relayed = split_relayed_message(bytes);
    if (!relayed || !check_voice_message(relayed->body)) {
        return std::nullopt;
    }
    const ByteView body = relayed->body;
    const ByteView payload = body.subspan(VOICE_HEADER_BYTES);
    // The payload is copied, so the result does not depend on the received buffer.
    return RelayedVoice{relayed->sender, detail::get_le<std::uint32_t>(body, 2),
                        detail::get_le<std::uint32_t>(body, 6),
                        Bytes(payload.begin(), payload.end())};
}

std::optional<RelayedSystemAudio> unpack_relayed_system_audio(ByteView bytes) {
    const auto relayed = split_relayed_message(bytes);
    if (!relayed || !check_system_audio_message(relayed->body)) {
        return std::nullopt;
    }
    const ByteView body = relayed->body;
    const ByteView payload = body.subspan(SYSTEM_AUDIO_HEADER_BYTES);
    return RelayedSystemAudio{relayed->sender, detail::get_le<std::uint32_t>(body, 4),
                              Bytes(payload.begin(), payload.end())};
}

}  // namespace protocol
