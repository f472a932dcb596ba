#pragma once

// The primitive forms of control messages: LEB128 varints, bools, raw f32 and
// length-prefixed strings and byte strings.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The two ways a primitive read can fail, as error texts.
inline constexpr std::string_view INPUT_ENDED = "input ended";
inline constexpr std::string_view BAD_NUMBER = "bad number";

// Appends the shortest LEB128 form of value (1 to 10 bytes).
void write_varint(std::uint64_t value, Bytes& out);
// Appends the length as a varint, then the bytes; strings go as their UTF-8 bytes.
void write_bytes(ByteView data, Bytes& out);
void write_string(std::string_view text, Bytes& out);
void write_bool(bool value, Bytes& out);
void write_f32(float value, Bytes& out);

// A read position over one received message. Every read either consumes its field
// or fails and leaves the position where it was.
class Cursor {
  public:
    explicit Cursor(ByteView data) : rest_(data) {}

    std::size_t remaining() const { return rest_.size(); }
    ByteView rest() const { return rest_; }

    // u64: 1 to 10 bytes, a tenth byte at most 1.
    platform::Result<std::uint64_t> read_varint();
    // u16: 1 to 3 bytes, a third byte at most 3.
    platform::Result<std::uint16_t> read_u16();
    // u32 (tags, enumerations): 1 to 5 bytes, a fifth byte at most 15.
    platform::Result<std::uint32_t> read_u32();
    // Exactly one byte, 0 or 1.
    platform::Result<bool> read_bool();
    // 4 raw little-endian bytes.
    platform::Result<float> read_f32();
    // A varint length, then that many bytes; a view into the message.
    platform::Result<ByteView> read_bytes();
    // As read_bytes, and the bytes must be valid UTF-8.
    platform::Result<std::string> read_string();

  private:
    platform::Result<std::uint64_t> read_leb128(std::size_t max_bytes, std::uint8_t last_max);

    ByteView rest_;
};

// Reads one u64 varint from the front of cursor and advances it (the client's reader
// for every u64, length and count of a server message).
platform::Result<std::uint64_t> read_varint(ByteView& cursor);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteView bytes);
bool is_valid_utf8(std::string_view text);

}  // namespace protocol
