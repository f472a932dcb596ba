/*
 * Asks the update server for its latest version and tells the UI whether to offer it.
 * start_version_check runs check_version on a detached thread, and the result comes back only as a
 * VersionChecked message. check_version logs each failure and returns no value, so to the UI a
 * failed check looks the same as an up-to-date client.
 */
#include <string>
#include <utility>

#include "desktop/text.hpp"
#include "desktop/thread_start.hpp"
#include "desktop/ui_message.hpp"
#include "desktop/update/signature.hpp"
#include "desktop/version.hpp"
#include "log.hpp"
#include "platform/result.hpp"
#include "version/update_request.hpp"

#include <pthread.h>

namespace desktop {
namespace {

constexpr std::size_t BODY_LIMIT = 10 * 1024 * 1024;
constexpr long TIMEOUT_MS = 5000;

struct Body {
    std::string text;
    bool too_long = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<Body*>(user);
    const std::size_t bytes = size * count;
    // Tested before appending, so the stored text never passes the limit; a body of exactly
    // 10485760 bytes is still accepted.
    if (body.text.size() + bytes > BODY_LIMIT) {
        body.too_long = true;
        return 0;  // libcurl stops the transfer with a write error
    }
    body.text.append(data, bytes);
    return bytes;
}

// The answer body, or the error line's text.
platform::Result<std::string> fetch(const UpdateSource& source, const std::string& url) {
    CurlHandle curl;
    if (!curl.handle) {
        return platform::fail("HTTP request failed: cannot create an HTTP client");
    }
    Body body;
    // Zeroed so that it reads as an empty string if libcurl writes no detail into it.
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = curl.handle;
    configure_update_request(h, source, url, TIMEOUT_MS, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

    const CURLcode code = curl_easy_perform(h);
    // Comes before the check of code: refusing data in the callback also makes libcurl report an
    // error, which would hide the real reason.
    if (body.too_long) {
        return platform::fail("Failed to read response body: the body exceeds 10 MiB");
    }
    if (code != CURLE_OK) {
        return platform::fail("HTTP request failed: " + curl_failure(code, error));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A completed transfer can still carry an error answer such as 404, whose page must not be
    // taken for a version.
    if (status < 200 || status > 299) {
        return platform::fail("HTTP request failed: HTTP status " + std::to_string(status));
    }
    if (!is_valid_utf8(body.text)) {
        return platform::fail("Failed to read response body: the body is not valid UTF-8");
    }
    // A member is not moved implicitly on return, so without std::move the whole body would be
    // copied.
    return std::move(body.text);
}

}  // namespace

std::optional<std::string> check_version(const UpdateSource& source) {
    spdlog::logger& log = log::splash();
    // An update that no key can verify never installs, so it is not offered either.
    if (const auto key = update::trusted_update_key(); !key) {
        // A build without a key is an expected state and is logged as information; a key that is
        // present but malformed is a warning.
        if (key.error().message == update::NO_UPDATE_KEY) {
            log.info("Updates are off: this build has no update key");
        } else {
            log.warn("Update check failed: {}", key.error().message);
        }
        return std::nullopt;
    }
    const std::string url = source.base_url + "/version";
    log.info("Checking for updates at {}", url);

    auto body = fetch(source, url);
    if (!body) {
        log.warn("Update check failed: {}", body.error().message);
        return std::nullopt;
    }
    const std::string text(trim(*body));
    if (text.empty()) {
        log.warn("Update check failed: {}", "Empty version response");
        return std::nullopt;
    }
    const auto latest = parse_version(text);
    if (!latest) {
        // No update then, but a refused answer like any other.
        log.warn("Update check failed: invalid version text");
        return std::nullopt;
    }
    const auto current = parse_version(built_in_version());
    // Strictly greater, so an equal or older answer falls through to the up-to-date line. If the
    // built-in version does not parse, nothing is offered.
    if (current && *latest > *current) {
        // The text goes into the download address and the archive name.
        if (!is_safe_version_text(text)) {
            log.warn("Update check failed: invalid version text");
            return std::nullopt;
        }
        log.info("Update available: {} → {}", built_in_version(), text);
        // Returns the server's own trimmed spelling, not a text rebuilt from the parsed version.
        return text;
    }
    log.info("Client is up to date ({})", built_in_version());
    return std::nullopt;
}

void start_version_check(UpdateSource source) {
    // The source is moved into the closure because the thread may outlive this call and must own
    // what it reads.
    auto thread = start_thread("version-check", [source = std::move(source)] {
        // Linux allows thread names of at most 15 characters; this one has 13.
        pthread_setname_np(pthread_self(), "version-check");
        post_ui_message(UiMessage::VersionChecked{check_version(source)});
    });
    if (!thread) {
        log::splash().warn("Update check failed: {}", thread.error().message);
        // Without a thread nobody else would answer, so the UI gets its "no update" message from
        // here.
        post_ui_message(UiMessage::VersionChecked{std::nullopt});
        return;
    }
    thread->detach();
}

}  // namespace desktop
