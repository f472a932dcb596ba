#pragma once

// The 256 bytes of connect-token user data (the display name) and name cleaning.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/encoding.hpp"

namespace protocol {

inline constexpr std::size_t USER_DATA_BYTES = 256;
inline constexpr std::size_t MAX_NAME_BYTES = 32;

using UserData = std::array<std::uint8_t, USER_DATA_BYTES>;

// The longest prefix of name of at most max_bytes bytes that ends on a character boundary.
std::string truncate_name(std::string_view name, std::size_t max_bytes);

// Without the characters of Unicode's White_Space property at either end.
std::string_view trim_white_space(std::string_view text);

// Trims white space at both ends, then removes control characters, then cuts to 32 bytes.
// Bytes that are not valid UTF-8 are kept as they are.
std::string sanitize_name(std::string_view name);

// Byte 0 the length of truncate_name(name, 32), then its bytes, then zeros.
UserData encode_user_data(std::string_view name);

// The name stored in user data, when its length byte is 1 to 32 and the name is valid
// UTF-8; not yet cleaned.
std::optional<std::string> decode_user_data(ByteView user_data);

}  // namespace protocol
