#pragma once

// Reads the fields of one message in order and keeps the first failure, so that a
// decoder reads like the field list of its message.

#include <optional>
#include <string>
#include <utility>

#include "platform/result.hpp"
#include "protocol/encoding.hpp"
#include "protocol/messages.hpp"

namespace protocol::detail {

class FieldReader {
  public:
    explicit FieldReader(Cursor& cursor) : cursor_(cursor) {}

    std::uint64_t u64() { return take(cursor_.read_varint(), std::uint64_t{0}); }
    std::uint16_t u16() { return take(cursor_.read_u16(), std::uint16_t{0}); }
    bool boolean() { return take(cursor_.read_bool(), false); }
    float f32() { return take(cursor_.read_f32(), 0.0F); }
    std::string string() { return take(cursor_.read_string(), std::string()); }

    DenyReason deny_reason() {
        const std::uint32_t value = take(cursor_.read_u32(), std::uint32_t{0});
        if (value > static_cast<std::uint32_t>(DenyReason::InvalidDimensions)) {
            note("unknown deny reason");
        }
        return static_cast<DenyReason>(value > 3 ? 0 : value);
    }

    // A chat image: no longer than MAX_IMAGE_BYTES, copied only once its length is known
    // to fit in the message.
    Bytes image() {
        const ByteView data = take(cursor_.read_bytes(), ByteView());
        if (data.size() > MAX_IMAGE_BYTES) {
            note("image too large");
            return {};
        }
        return Bytes(data.begin(), data.end());
    }

    bool failed() const { return error_.has_value(); }

    template <typename Message, typename Variant>
    platform::Result<Variant> finish(Message message) {
        if (error_) {
            return platform::fail(*error_);
        }
        return Variant(std::move(message));
    }

  private:
    template <typename T, typename Fallback>
    T take(platform::Result<T> result, Fallback fallback) {
        if (error_) {
            return fallback;
        }
        if (!result) {
            error_ = result.error().message;
            return fallback;
        }
        return std::move(result).value();
    }

    void note(std::string message) {
        if (!error_) {
            error_ = std::move(message);
        }
    }

    Cursor& cursor_;
    std::optional<std::string> error_;
};

// Tag reading and the length rules that hold before any field is read.
// image_tag is the tag of the family's image variant.
inline platform::Result<std::uint32_t> read_tag(Cursor& cursor, std::size_t message_size,
                                                std::uint32_t tag_count, std::uint32_t image_tag) {
    if (message_size == 0) {
        return platform::fail("empty message");
    }
    if (message_size > MAX_RECEIVED_MESSAGE_BYTES) {
        return platform::fail("message too long");
    }
    auto tag = cursor.read_u32();
    if (!tag) {
        return tag.error();
    }
    if (*tag >= tag_count) {
        return platform::fail("unknown tag " + std::to_string(*tag));
    }
    // Only an image message may exceed MAX_MESSAGE_BYTES; such a message is rejected
    // whatever its fields, so it is rejected before they are read.
    if (*tag != image_tag && message_size > MAX_MESSAGE_BYTES) {
        return platform::fail("message too long");
    }
    return *tag;
}

// The writers' size rule.
inline std::optional<Bytes> within_limit(Bytes encoded) {
    if (encoded.size() > MAX_MESSAGE_BYTES) {
        return std::nullopt;
    }
    return encoded;
}

}  // namespace protocol::detail
