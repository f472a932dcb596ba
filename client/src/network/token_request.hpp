#pragma once

// The connect-token request to the server's issuer over HTTP(S).

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "transport/connect_token.hpp"

namespace client::network {

inline constexpr long kTokenRequestTimeoutMs = 5000;
inline constexpr std::size_t kMaxTokenAnswerBytes = 8192;
inline constexpr std::size_t kMaxShownBodyBytes = 512;
inline constexpr std::string_view kControlCharacterPasswordError =
    "The token password cannot contain line breaks or control characters";

// POSTs the nickname to the URL and reads the token from the answer. Redirects are not
// followed, so the password header never reaches another host. A password holding a control
// character (U+0000 to U+001F, U+007F) is refused before any request.
platform::Result<transport::ConnectToken> fetch_connect_token(
    const std::string& url, const std::string& nickname,
    const std::optional<std::string>& password);

// The URL without any user:password@ part, for log lines.
std::string url_without_user_info(const std::string& url);

// An answer body made fit for one line of a banner or log: invalid UTF-8 becomes U+FFFD,
// control characters become spaces, and it is cut to 512 bytes at a character boundary.
std::string displayable_body(const std::string& body);

}  // namespace client::network
