/*
 * Turns client messages into bytes and back. Encoding writes the variant index as the tag byte,
 * then lets the write_fields overload for that alternative append its fields; decoding reads the
 * tag and lets read_fields build the matching struct. The order of the variant, the write_fields
 * overloads and the cases in read_fields have to agree, since together they form the wire format.
 */
#include <type_traits>

#include "field_reader.hpp"
#include "protocol/channels.hpp"
#include "protocol/messages.hpp"

namespace protocol {
namespace {

constexpr std::uint32_t CLIENT_TAG_COUNT = std::variant_size_v<ClientMessage>;
// The assertion ties this number to the variant, so moving ChatImage within the list stops the
// build.
constexpr std::uint32_t CLIENT_IMAGE_TAG = 8;
static_assert(
    std::is_same_v<std::variant_alternative_t<CLIENT_IMAGE_TAG, ClientMessage>, client::ChatImage>);

void write_fields(const client::Chat& m, Bytes& out) {
    write_string(m.text, out);
}
void write_fields(const client::Speaking& m, Bytes& out) {
    write_bool(m.speaking, out);
}
void write_fields(const client::VoiceState& m, Bytes& out) {
    write_bool(m.muted, out);
    write_bool(m.deafened, out);
}
// For 1920 by 1080 the whole message is 03 80 0F B8 08: the tag, then two bytes for each number.
void write_fields(const client::StartShare& m, Bytes& out) {
    write_varint(m.width, out);
    write_varint(m.height, out);
}
void write_fields(const client::StopShare&, Bytes&) {}
void write_fields(const client::Subscribe& m, Bytes& out) {
    write_varint(m.sharer, out);
}
void write_fields(const client::Unsubscribe& m, Bytes& out) {
    write_varint(m.sharer, out);
}
void write_fields(const client::RequestKeyframe& m, Bytes& out) {
    write_varint(m.sharer, out);
}
void write_fields(const client::ChatImage& m, Bytes& out) {
    write_bytes(m.png, out);
}

using Decoded = platform::Result<ClientMessage>;

// The braces matter: list initialisation evaluates the reads from left to right, so they follow
// the field order on the wire. The default case takes whatever is not 0 to 7 as an image, so tags
// from CLIENT_TAG_COUNT up have to be refused before this call.
Decoded read_fields(std::uint32_t tag, Cursor& cursor) {
    detail::FieldReader r(cursor);
    switch (tag) {
        case 0:
            return r.finish<client::Chat, ClientMessage>({r.string()});
        case 1:
            return r.finish<client::Speaking, ClientMessage>({r.boolean()});
        case 2:
            return r.finish<client::VoiceState, ClientMessage>({r.boolean(), r.boolean()});
        case 3:
            return r.finish<client::StartShare, ClientMessage>({r.u16(), r.u16()});
        case 4:
            return r.finish<client::StopShare, ClientMessage>({});
        case 5:
            return r.finish<client::Subscribe, ClientMessage>({r.u64()});
        case 6:
            return r.finish<client::Unsubscribe, ClientMessage>({r.u64()});
        case 7:
            return r.finish<client::RequestKeyframe, ClientMessage>({r.u64()});
        default:
            return r.finish<client::ChatImage, ClientMessage>({r.image()});
    }
}

}  // namespace

std::optional<Bytes> encode_client_message(const ClientMessage& message) {
    if (const auto* image = std::get_if<client::ChatImage>(&message)) {
        if (image->png.size() > MAX_IMAGE_BYTES) {
            return std::nullopt;
        }
    }
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(message.index()));
    std::visit([&out](const auto& m) { write_fields(m, out); }, message);
    // Images skip the general limit because they have their own, checked above. The largest takes
    // 1 tag byte, 3 length bytes and 1,048,576 of PNG, 1,048,580 in all, still under
    // MAX_RECEIVED_MESSAGE_BYTES.
    if (message.index() == CLIENT_IMAGE_TAG) {
        return out;
    }
    return detail::within_limit(std::move(out));
}

platform::Result<ClientMessage> decode_client_message(ByteView bytes) {
    Cursor cursor(bytes);
    auto tag = detail::read_tag(cursor, bytes.size(), CLIENT_TAG_COUNT, CLIENT_IMAGE_TAG);
    if (!tag) {
        return tag.error();
    }
    return read_fields(*tag, cursor);
}

std::uint8_t channel_of(const ClientMessage& message) {
    return std::holds_alternative<client::RequestKeyframe>(message) ? CHANNEL_SIGNAL
                                                                    : CHANNEL_CONTROL;
}

}  // namespace protocol
