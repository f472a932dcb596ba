#pragma once

// Fixed-width little-endian fields of the media records.

#include <cstddef>
#include <cstdint>

#include "protocol/encoding.hpp"

namespace protocol::detail {

template <typename T>
void put_le(T value, Bytes& out) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
    }
}

// The caller has checked that bytes holds sizeof(T) bytes from offset.
template <typename T>
T get_le(ByteView bytes, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
    }
    return static_cast<T>(value);
}

}  // namespace protocol::detail
