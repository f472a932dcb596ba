/*
 * Prepares a curl handle for one request and turns a failed result into text. The caller's error
 * buffer links the two functions: it is emptied and handed to libcurl here, must stay alive
 * through the transfer, and is read afterwards by the second.
 */
#include "version/update_request.hpp"

namespace desktop {

void configure_update_request(CURL* h, const UpdateSource& source, const std::string& url,
                              long timeout_ms, char* error) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    if (source.extra_ca_file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, source.extra_ca_file->c_str());
    }
    // libcurl does not fill the buffer for every error, and curl_failure() takes an empty one to
    // mean that there is no detail.
    error[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
}

std::string curl_failure(CURLcode code, const char* error) {
    return error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
}

}  // namespace desktop
