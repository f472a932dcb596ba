/*
 * Converts server messages to and from bytes, and picks the channel and the wording that go with
 * them. An encoded message is one tag, equal to the index of its variant alternative, followed by
 * its fields with no names or separators. The write_fields overloads and the cases of read_fields
 * therefore have to agree on field order and type. Decoding checks the tag and the size first,
 * then reads through a FieldReader that keeps the first failure, and finish turns it into an error
 * or a message.
 */
#include <type_traits>

#include "field_reader.hpp"
#include "protocol/channels.hpp"
#include "protocol/messages.hpp"

namespace protocol {
namespace {

constexpr std::uint32_t SERVER_TAG_COUNT = std::variant_size_v<ServerMessage>;
constexpr std::uint32_t SERVER_IMAGE_TAG = 12;
// The tag is written as a bare number, so this stops the build if a change to the variant moves
// ChatImage to another index.
static_assert(
    std::is_same_v<std::variant_alternative_t<SERVER_IMAGE_TAG, ServerMessage>, server::ChatImage>);

// One raw byte matches the reader, which expects a variable-length number: values below 128 have
// the same single-byte form there.
void write_reason(DenyReason reason, Bytes& out) {
    out.push_back(static_cast<std::uint8_t>(reason));
}

void write_fields(const server::Welcome& m, Bytes& out) {
    // The entry count goes first because nothing marks the end of the list; read_welcome uses it
    // to know where own_id begins.
    write_varint(m.users.size(), out);
    for (const auto& [id, name] : m.users) {
        write_varint(id, out);
        write_string(name, out);
    }
    write_varint(m.own_id, out);
    write_string(m.server_name, out);
    write_string(m.greeting, out);
}
void write_fields(const server::UserJoined& m, Bytes& out) {
    write_varint(m.id, out);
    write_string(m.name, out);
}
void write_fields(const server::UserLeft& m, Bytes& out) {
    write_varint(m.id, out);
}
void write_fields(const server::Chat& m, Bytes& out) {
    write_varint(m.from, out);
    write_string(m.text, out);
}
void write_fields(const server::Speaking& m, Bytes& out) {
    write_varint(m.id, out);
    write_bool(m.speaking, out);
}
void write_fields(const server::VoiceState& m, Bytes& out) {
    write_varint(m.id, out);
    write_bool(m.muted, out);
    write_bool(m.deafened, out);
}
void write_fields(const server::ShareStarted& m, Bytes& out) {
    write_varint(m.id, out);
    // Dimensions are written as general numbers, but the reader takes them with u16 and fails on
    // anything above 65535.
    write_varint(m.width, out);
    write_varint(m.height, out);
}
void write_fields(const server::ShareStopped& m, Bytes& out) {
    write_varint(m.id, out);
}
void write_fields(const server::ShareDenied& m, Bytes& out) {
    write_reason(m.reason, out);
}
void write_fields(const server::SubscribeDenied& m, Bytes& out) {
    write_varint(m.sharer, out);
    write_reason(m.reason, out);
}
void write_fields(const server::KeyframeRequest& m, Bytes& out) {
    write_varint(m.viewer, out);
}
void write_fields(const server::StreamFeedback& m, Bytes& out) {
    write_f32(m.loss, out);
    write_f32(m.rtt_ms, out);
    write_varint(m.viewers, out);
}
void write_fields(const server::ChatImage& m, Bytes& out) {
    write_varint(m.from, out);
    write_bytes(m.png, out);
}

using Decoded = platform::Result<ServerMessage>;

// Every entry takes at least two bytes and the message at most MAX_MESSAGE_BYTES, so the
// map never holds more entries than the message can carry.
Decoded read_welcome(detail::FieldReader& r) {
    server::Welcome welcome;
    const std::uint64_t count = r.u64();
    // The count comes from the message and may be far larger than the entries present. If it says
    // 5 and only two follow, the third read fails and the loop ends there, with no space reserved
    // for the count.
    for (std::uint64_t i = 0; i < count && !r.failed(); ++i) {
        const std::uint64_t id = r.u64();
        std::string name = r.string();
        // An id whose name could not be read is not stored.
        if (!r.failed()) {
            welcome.users.insert_or_assign(id, std::move(name));  // a repeated id keeps the last
        }
    }
    // After a failure these reads yield fallback values, and finish then returns the recorded
    // error in place of the message.
    welcome.own_id = r.u64();
    welcome.server_name = r.string();
    welcome.greeting = r.string();
    return r.finish<server::Welcome, ServerMessage>(std::move(welcome));
}

// Expects a tag that read_tag has already accepted.
Decoded read_fields(std::uint32_t tag, Cursor& cursor) {
    detail::FieldReader r(cursor);
    switch (tag) {
        case 0:
            return read_welcome(r);
        case 1:
            // The braces matter: a braced list is evaluated left to right, so the fields are read
            // in wire order. Ordinary function arguments carry no such guarantee. The reads also
            // finish before the body of finish looks for an error.
            return r.finish<server::UserJoined, ServerMessage>({r.u64(), r.string()});
        case 2:
            return r.finish<server::UserLeft, ServerMessage>({r.u64()});
        case 3:
            return r.finish<server::Chat, ServerMessage>({r.u64(), r.string()});
        case 4:
            return r.finish<server::Speaking, ServerMessage>({r.u64(), r.boolean()});
        case 5:
            return r.finish<server::VoiceState, ServerMessage>({r.u64(), r.boolean(), r.boolean()});
        case 6:
            return r.finish<server::ShareStarted, ServerMessage>({r.u64(), r.u16(), r.u16()});
        case 7:
            return r.finish<server::ShareStopped, ServerMessage>({r.u64()});
        case 8:
            return r.finish<server::ShareDenied, ServerMessage>({r.deny_reason()});
        case 9:
            return r.finish<server::SubscribeDenied, ServerMessage>({r.u64(), r.deny_reason()});
        case 10:
            return r.finish<server::KeyframeRequest, ServerMessage>({r.u64()});
        case 11:
            return r.finish<server::StreamFeedback, ServerMessage>({r.f32(), r.f32(), r.u16()});
        // Stands for the image tag, 12. A new variant alternative needs its own case, or its bytes
        // would be read as a ChatImage.
        default:
            return r.finish<server::ChatImage, ServerMessage>({r.u64(), r.image()});
    }
}

}  // namespace

std::optional<Bytes> encode_server_message(const ServerMessage& message) {
    // Images have their own limit, which counts only the picture bytes, not the tag, sender or
    // length around them. Checking it first avoids copying a picture that will be refused.
    if (const auto* image = std::get_if<server::ChatImage>(&message)) {
        if (image->png.size() > MAX_IMAGE_BYTES) {
            return std::nullopt;
        }
    }
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(message.index()));
    std::visit([&out](const auto& m) { write_fields(m, out); }, message);
    // An image may be larger than MAX_MESSAGE_BYTES, so it skips the general size rule that
    // follows.
    if (message.index() == SERVER_IMAGE_TAG) {
        return out;
    }
    return detail::within_limit(std::move(out));
}

platform::Result<ServerMessage> decode_server_message(ByteView bytes) {
    Cursor cursor(bytes);
    auto tag = detail::read_tag(cursor, bytes.size(), SERVER_TAG_COUNT, SERVER_IMAGE_TAG);
    if (!tag) {
        return tag.error();
    }
    return read_fields(*tag, cursor);
}

// The channel tests list the control channel as ordered and the signal channel as unordered, so
// these two messages can overtake the others.
std::uint8_t channel_of(const ServerMessage& message) {
    return std::holds_alternative<server::KeyframeRequest>(message) ||
                   std::holds_alternative<server::StreamFeedback>(message)
               ? CHANNEL_SIGNAL
               : CHANNEL_CONTROL;
}

std::string_view deny_reason_text(DenyReason reason) {
    switch (reason) {
        case DenyReason::ShareLimitReached:
            return "the server's screen share limit is reached";
        case DenyReason::ViewerLimitReached:
            return "this stream is at its viewer limit";
        case DenyReason::NotSharing:
            return "that user is not sharing their screen";
        case DenyReason::InvalidDimensions:
            return "the share dimensions were rejected";
    }
    // Reached by a value that matches no enumerator, which a cast from a number can produce. The
    // returned views point to string literals, so they stay valid for the whole run.
    return "unknown reason";
}

}  // namespace protocol
