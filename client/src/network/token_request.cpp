/*
 * Fetches a connect token with one blocking HTTP POST and turns failures into messages for the
 * caller. The answer is collected through a size-bounded callback and then judged in order: no
 * HTTP status, a status outside 200 to 299, a broken transfer, an unreadable token. The libcurl
 * objects sit in owning pointers, so an early return releases them.
 */
#include "token_request.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "log.hpp"

namespace client::network {
namespace {

// The overload for the pointer's type picks the matching libcurl release function; text that
// libcurl allocated has to go back through curl_free.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
    void operator()(char* text) const { curl_free(text); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// Sets libcurl up once per process, even when several threads make their first request together.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Keeps at most kMaxTokenAnswerBytes; asks curl to stop once that much has come.
struct Answer {
    std::string body;
    // Tells a stop requested by keep_bounded from a genuine write error.
    bool cut = false;
};

// libcurl calls this for each piece of the body. The room cannot wrap below zero because the body
// never exceeds the limit. With 8,000 bytes held and 500 arriving, 192 are kept, cut is set and
// the transfer stops; a piece that fits exactly is not a cut.
std::size_t keep_bounded(char* data, std::size_t size, std::size_t count, void* user) {
    auto& answer = *static_cast<Answer*>(user);
    const std::size_t bytes = size * count;
    const std::size_t room = kMaxTokenAnswerBytes - answer.body.size();
    if (bytes > room) {
        answer.body.append(data, room);
        answer.cut = true;
        return CURL_WRITEFUNC_ERROR;
    }
    answer.body.append(data, bytes);
    return bytes;
}

// A missing part and a failed read both give an empty string. The result is copied from libcurl's
// text before owned frees it.
std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return {};
    }
    CurlPtr<char> owned(text);
    return text;
}

bool is_loopback_host(const std::string& host) {
    // libcurl returns an IPv6 host with its brackets, hence their place in the comparison.
    return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

// The one warning that a password goes out unencrypted to another machine.
void warn_if_plain_password(const std::string& url) {
    CurlPtr<CURLU> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return;
    }
    const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    const std::string host = url_part(parsed.get(), CURLUPART_HOST);
    if (scheme == "http" && !is_loopback_host(host)) {
        logger("client::network").warn("Token password sent without TLS to {}", host);
    }
}

// libcurl sends a header value as it is: a line break would start header lines of its own.
bool has_control_character(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, the bytes of non-ASCII UTF-8 text are negative; without the cast
        // they would count as below 0x20 and be refused.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

}  // namespace

std::string url_without_user_info(const std::string& url) {
    CurlPtr<CURLU> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        // Not a URL curl can read: show nothing that could be a secret.
        const auto at = url.rfind('@');
        // Cuts at the last @, so one inside the password does not leave a piece of it behind:
        // "a:b@c@host" gives "host".
        return at == std::string::npos ? url : url.substr(at + 1);
    }
    // A null value clears that part of the parsed URL.
    curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_OPTIONS, nullptr, 0);
    const std::string clean = url_part(parsed.get(), CURLUPART_URL);
    return clean.empty() ? url : clean;
}

platform::Result<transport::ConnectToken> fetch_connect_token(
    const std::string& url, const std::string& nickname,
    const std::optional<std::string>& password) {
    if (password && has_control_character(*password)) {
        return platform::fail(std::string(kControlCharacterPasswordError));
    }
    init_curl_once();
    logger("client::network").info("Fetching connect token from {}", url_without_user_info(url));
    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl) {
        return platform::fail("token request failed: out of memory");
    }
    CurlPtr<curl_slist> headers;
    if (password) {
        warn_if_plain_password(url);
        // curl drops a header whose value is empty or blank; its "Name;" form sends one empty.
        const bool blank = password->find_first_not_of(' ') == std::string::npos;
        const std::string header = blank ? "x-tavrune-pass;" : "x-tavrune-pass: " + *password;
        headers.reset(curl_slist_append(nullptr, header.c_str()));
    }
    Answer answer;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which suits a process with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kTokenRequestTimeoutMs);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // libcurl keeps pointers to this body, the header list, the answer and the error buffer, not
    // copies, so they must all live until the transfer is over. The explicit size below means the
    // nickname is not measured up to a zero byte.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nickname.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(nickname.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keep_bounded);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // A stop at the size limit is no failure: 8,192 bytes are in hand by then, more than the token
    // takes.
    const bool stopped_by_us = result == CURLE_WRITE_ERROR && answer.cut;
    const std::string curl_text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    // No HTTP answer came at all, as after a refused connection, so curl's own text is the only
    // explanation.
    if (status == 0) {
        return platform::fail("token request failed: " + curl_text);
    }
    // Judged before the transfer result, so that the server's refusal is reported even if its body
    // broke off. Redirects are not followed, so a 302 ends here too.
    if (status < 200 || status > 299) {
        return platform::fail("token server returned " + std::to_string(status) + ": " +
                              displayable_body(answer.body));
    }
    if (result != CURLE_OK && !stopped_by_us) {
        return platform::fail("failed to read token response: " + curl_text);
    }
    // The token is the first 2,048 bytes; a longer answer still carries one.
    const std::size_t size = std::min(answer.body.size(), transport::kConnectTokenBytes);
    auto token = transport::ConnectToken::read(
        reinterpret_cast<const std::uint8_t*>(answer.body.data()), size);
    if (!token) {
        return platform::fail("invalid connect token: " + token.error().message);
    }
    return token;
}

}  // namespace client::network
