#pragma once

// Fetching a connect token from the server's token issuer.

#include <optional>
#include <string>

#include "platform/result.hpp"
#include "transport/connect_token.hpp"

namespace relay_probe {

// POSTs the name to an http:// or https:// URL, with the password header when one is given.
platform::Result<transport::ConnectToken> fetch_token(const std::string& url,
                                                      const std::string& name,
                                                      const std::optional<std::string>& password);

}  // namespace relay_probe
