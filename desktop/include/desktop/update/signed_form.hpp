#pragma once

// What an update signature covers: this header, then the archive's bytes, signed as one
// message with Ed25519ph. The version and platform are part of it, so that an archive signed
// for one release cannot be offered under another release's version or for another platform.
// Header-only: update-sign builds the same message without the client's libraries.

#include <string>
#include <string_view>

namespace desktop::update {

inline constexpr std::string_view SIGNED_FORM_TAG = "tavrune update archive v1";

// The tag, the version text exactly as announced and the platform word, each ended by a NUL
// byte, which neither of them may hold.
inline std::string signed_header(std::string_view version, std::string_view platform) {
    std::string header(SIGNED_FORM_TAG);
    header += '\0';
    header += version;
    header += '\0';
    header += platform;
    header += '\0';
    return header;
}

inline bool fits_signed_header(std::string_view text) {
    return !text.empty() && text.find('\0') == std::string_view::npos;
}

}  // namespace desktop::update
