/*
 * Fetches a connect token over HTTP: it checks the URL's scheme, splits the URL into server and
 * path, posts the name as the body, and parses the bytes of a 200 reply as the token.
 */
#include "token.hpp"

#include <httplib.h>

namespace relay_probe {

platform::Result<transport::ConnectToken> fetch_token(const std::string& url,
                                                      const std::string& name,
                                                      const std::optional<std::string>& password) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos ||
        (url.compare(0, scheme_end, "http") != 0 && url.compare(0, scheme_end, "https") != 0)) {
        return platform::fail("token URL must start with http:// or https://: " + url);
    }
    // The search starts past the "://" so that its slashes are not taken for the path. After the
    // scheme, host:80/token gives the path /token; with no slash, npos makes the base the whole
    // URL.
    const auto path_start = url.find('/', scheme_end + 3);
    const std::string base = url.substr(0, path_start);
    const std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);

    httplib::Client client(base);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    httplib::Headers headers;
    if (password) {
        headers.emplace("x-tavrune-pass", *password);
    }
    const auto response = client.Post(path, headers, name, "text/plain; charset=utf-8");
    // False means no usable HTTP reply, such as a refused connection or a timeout; a reply with
    // another status is handled below.
    if (!response) {
        return platform::fail("token request failed: " + httplib::to_string(response.error()));
    }
    if (response->status != 200) {
        return platform::fail("token request refused: status " + std::to_string(response->status) +
                              " " + response->body);
    }
    const auto& body = response->body;
    return transport::ConnectToken::read(reinterpret_cast<const std::uint8_t*>(body.data()),
                                         body.size());
}

}  // namespace relay_probe
