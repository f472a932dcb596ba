// Arbitrary bytes into every decoder, unpacker and name helper of the wire protocol, and
// a script of chunks and clock steps into the reassembler.

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/encoding.hpp"
#include "protocol/media.hpp"
#include "protocol/messages.hpp"
#include "protocol/user_data.hpp"
#include "protocol/video.hpp"

namespace {

using namespace protocol;

// Traps instead of returning an error, so a broken rule ends the run at once and the fuzzer keeps
// the input that caused it.
void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// A decoded message re-encodes, and the re-encoding decodes to the same bytes again.
template <typename Decode>
void check_round_trip(ByteView bytes, Decode decode) {
    auto decoded = decode(bytes);
    if (!decoded.ok()) {
        // A refused input is a valid outcome. Only what the decoder accepts has to meet the checks
        // below.
        return;
    }
    const auto encoded = encode(*decoded);
    require(encoded.has_value());
    auto again = decode(ByteView(*encoded));
    require(again.ok());
    // Compares the two encodings and not the messages, so a NaN field, which never equals itself,
    // could not fail the check. The input itself is not compared, so an accepted input may differ
    // from its re-encoding.
    require(encode(*again) == encoded);
}

void fuzz_primitives(ByteView bytes) {
    Cursor cursor(bytes);
    // Each round tries all the field readers in turn from wherever the last one left the cursor,
    // so fields are also read at odd offsets.
    while (cursor.remaining() > 0) {
        const std::size_t before = cursor.remaining();
        (void)cursor.read_varint();
        (void)cursor.read_u16();
        (void)cursor.read_bool();
        (void)cursor.read_f32();
        (void)cursor.read_string();
        (void)cursor.read_bytes();
        // Without this stop the loop would never end: with the cursor unmoved, the next round
        // would repeat the same refused reads.
        if (cursor.remaining() == before) {
            break;  // every read refused: the rest is not a field
        }
    }
}

void fuzz_names(ByteView bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string clean = sanitize_name(text);
    require(clean.size() <= MAX_NAME_BYTES);
    // Valid text must stay valid through cleaning and cutting; for invalid input only the size
    // limit above is required.
    if (is_valid_utf8(text)) {
        require(is_valid_utf8(clean));
        // The limit runs from 0 to 39 with the input's size, so the cut can fall inside a
        // multi-byte character. A 45-byte input gives a limit of 5.
        require(is_valid_utf8(truncate_name(text, bytes.size() % 40)));
    }
    const UserData data = encode_user_data(text);
    require(data[0] <= MAX_NAME_BYTES);
    // Here the raw input plays the encoded user data, so a name that comes out must be non-empty
    // and within the limit whatever the bytes claim.
    if (const auto name = decode_user_data(bytes)) {
        require(!name->empty() && name->size() <= MAX_NAME_BYTES);
    }
}

void fuzz_media(ByteView bytes) {
    (void)check_voice_message(bytes);
    (void)check_system_audio_message(bytes);
    (void)check_video_chunk(bytes);
    if (const auto voice = unpack_relayed_voice(bytes)) {
        require(!voice->payload.empty() && voice->payload.size() <= MAX_VOICE_PAYLOAD_BYTES);
        // Whatever the relayed unpacker accepts must also be accepted by the packer, so the two
        // have to agree on the payload limits.
        require(pack_voice_message(voice->sequence, voice->timestamp, voice->payload).has_value());
    }
    if (const auto sound = unpack_relayed_system_audio(bytes)) {
        require(!sound->payload.empty() && sound->payload.size() <= MAX_SYSTEM_AUDIO_PAYLOAD_BYTES);
    }
    if (const auto relayed = split_relayed_message(bytes)) {
        // The sender prefix and the body together must account for the whole message, with no byte
        // lost or counted twice.
        require(relayed->body.size() + RELAY_SENDER_BYTES == bytes.size());
    }
}

// The script: one control byte, then for a chunk a length byte pair and the chunk.
// Control bits: 0-1 sender, 2-5 clock step (×250 ms), 6 remove the sender, 7 chunk
// header written from the script's own fields so that valid chunks are common.
void fuzz_reassembler(ByteView bytes) {
    Reassembler reassembler;
    auto now = Reassembler::Clock::time_point{} + std::chrono::hours(1);
    std::size_t pos = 0;
    // A record needs its three leading bytes; one or two left over at the end are ignored.
    while (pos + 3 <= bytes.size()) {
        const std::uint8_t control = bytes[pos];
        // The remainder allows lengths from 0 to MAX_CHUNK_BYTES + 1, so a chunk one byte over the
        // limit can be tried too.
        const std::size_t length =
            (static_cast<std::size_t>(bytes[pos + 1]) << 8 | bytes[pos + 2]) %
            (MAX_CHUNK_BYTES + 2);
        pos += 3;
        const std::uint64_t sender = control & 3;
        // The clock only moves forward, by 0 to 3750 ms a record. A control byte of 0x14 means
        // sender 0 and 5 steps, or 1250 ms.
        now += std::chrono::milliseconds(250 * ((control >> 2) & 15));
        // A removal has used up its three bytes and moved the clock, but takes no chunk bytes: the
        // next record starts right after it.
        if ((control & 0x40) != 0) {
            reassembler.remove_sender(sender);
            continue;
        }
        const std::size_t available = std::min(length, bytes.size() - pos);
        Bytes chunk(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                    bytes.begin() + static_cast<std::ptrdiff_t>(pos + available));
        pos += available;
        if ((control & 0x80) != 0 && chunk.size() >= CHUNK_HEADER_BYTES) {
            chunk[0] = MEDIA_FORMAT;
            // Byte 3 must be set before byte 2: it becomes 1 to 4, so the next remainder never
            // divides by zero and byte 2 ends up below byte 3. Raw values 7 and 9 in bytes 2 and 3
            // become 1 and 2.
            chunk[3] = static_cast<std::uint8_t>(chunk[3] % 4 + 1);
            chunk[2] = static_cast<std::uint8_t>(chunk[2] % chunk[3]);
            chunk[8] = 0;
            chunk[9] = 2;  // width 512
            chunk[10] = 0;
            chunk[11] = 2;  // height 512
        }
        if (const auto frame = reassembler.push_chunk(sender, chunk, now)) {
            require(frame->data.size() <= MAX_FRAME_BYTES);
            // A frame completed by this push must belong to the sender of the chunk, so chunks of
            // different senders are never joined under the wrong one.
            require(frame->sender == sender);
        }
        // Checked after refused chunks as well, since the limit on pending frames must hold
        // whatever was pushed.
        require(reassembler.pending_frames() <= MAX_PENDING_FRAMES);
    }
}

}  // namespace

// libFuzzer calls this once before the first input, so logging is already off when the decoders
// start refusing damaged bytes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    check_round_trip(bytes, decode_client_message);
    check_round_trip(bytes, decode_server_message);
    fuzz_primitives(bytes);
    fuzz_names(bytes);
    fuzz_media(bytes);
    fuzz_reassembler(bytes);
    return 0;
}
