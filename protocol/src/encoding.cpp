/*
 * Writes and reads the primitive fields that messages are made of. Writers append to the caller's
 * buffer; readers shorten the view held by Cursor from the front. The integer, byte string and
 * string reads all rest on read_leb128, which moves the position only on success, and the reads
 * built from several steps restore it themselves when a later step fails.
 */
#include "protocol/encoding.hpp"

#include <bit>

namespace protocol {

// Seven bits go out at a time, lowest first, with the top bit set while more follow: 300 becomes
// AC 02, and 0 is a single zero byte.
void write_varint(std::uint64_t value, Bytes& out) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void write_bytes(ByteView data, Bytes& out) {
    write_varint(data.size(), out);
    out.insert(out.end(), data.begin(), data.end());
}

void write_string(std::string_view text, Bytes& out) {
    write_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), out);
}

void write_bool(bool value, Bytes& out) {
    out.push_back(value ? 1 : 0);
}

void write_f32(float value, Bytes& out) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
}

// last_max bounds the final allowed byte to the bits still free in the target type. For u16, two
// bytes carry 14 bits, leaving 2, hence 3; for u32, four carry 28, leaving 4, hence 15; for u64,
// nine carry 63, leaving 1. This is why the narrowing casts in read_u16 and read_u32 lose nothing.
platform::Result<std::uint64_t> Cursor::read_leb128(std::size_t max_bytes, std::uint8_t last_max) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < max_bytes; ++i) {
        if (i >= rest_.size()) {
            return platform::fail(std::string(INPUT_ENDED));
        }
        const std::uint8_t byte = rest_[i];
        if (i + 1 == max_bytes && byte > last_max) {
            return platform::fail(std::string(BAD_NUMBER));
        }
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            rest_ = rest_.subspan(i + 1);
            return value;
        }
    }
    // Unreachable: the last allowed byte is at most last_max < 0x80, so it ends the loop.
    return platform::fail(std::string(BAD_NUMBER));
}

platform::Result<std::uint64_t> Cursor::read_varint() {
    return read_leb128(10, 1);
}

platform::Result<std::uint16_t> Cursor::read_u16() {
    auto value = read_leb128(3, 3);
    if (!value) {
        return value.error();
    }
    return static_cast<std::uint16_t>(*value);
}

platform::Result<std::uint32_t> Cursor::read_u32() {
    auto value = read_leb128(5, 15);
    if (!value) {
        return value.error();
    }
    return static_cast<std::uint32_t>(*value);
}

platform::Result<bool> Cursor::read_bool() {
    if (rest_.empty()) {
        return platform::fail(std::string(INPUT_ENDED));
    }
    const std::uint8_t byte = rest_[0];
    if (byte > 1) {
        return platform::fail("bad bool");
    }
    rest_ = rest_.subspan(1);
    return byte == 1;
}

platform::Result<float> Cursor::read_f32() {
    if (rest_.size() < 4) {
        return platform::fail(std::string(INPUT_ENDED));
    }
    std::uint32_t bits = 0;
    // Starts at the highest byte because the lowest comes first: 00 00 80 3F gives 0x3F800000,
    // which is 1.0.
    for (int i = 3; i >= 0; --i) {
        bits = (bits << 8) | rest_[static_cast<std::size_t>(i)];
    }
    rest_ = rest_.subspan(4);
    return std::bit_cast<float>(bits);
}

platform::Result<ByteView> Cursor::read_bytes() {
    const ByteView before = rest_;
    auto length = read_varint();
    if (!length) {
        return length.error();
    }
    // Compared as 64 bits before the cast and before first(), whose behaviour is undefined past
    // the end. The length is already consumed here, so the position has to be put back.
    if (*length > rest_.size()) {
        rest_ = before;
        return platform::fail(std::string(INPUT_ENDED));
    }
    const ByteView data = rest_.first(static_cast<std::size_t>(*length));
    rest_ = rest_.subspan(data.size());
    return data;
}

platform::Result<std::string> Cursor::read_string() {
    const ByteView before = rest_;
    auto data = read_bytes();
    if (!data) {
        return data.error();
    }
    if (!is_valid_utf8(*data)) {
        rest_ = before;
        return platform::fail("bad UTF-8");
    }
    // Copies the text, so unlike the view from read_bytes it may outlive the message.
    return std::string(reinterpret_cast<const char*>(data->data()), data->size());
}

platform::Result<std::uint64_t> read_varint(ByteView& cursor) {
    Cursor reader(cursor);
    auto value = reader.read_varint();
    // The caller's view moves only on success; a failed read leaves it untouched.
    if (value) {
        cursor = reader.rest();
    }
    return value;
}

}  // namespace protocol
