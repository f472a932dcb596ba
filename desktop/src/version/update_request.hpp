#pragma once

// What every request to the update server shares: HTTPS only, certificate verification,
// no redirects, one time limit over the whole exchange, libcurl's defaults otherwise.

#include <curl/curl.h>

#include <string>

#include "desktop/version.hpp"

namespace desktop {

struct CurlHandle {
    CURL* handle = curl_easy_init();
    CurlHandle() = default;
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
    ~CurlHandle() {
        if (handle) {
            curl_easy_cleanup(handle);
        }
    }
};

// A GET of `url`; `error` (CURL_ERROR_SIZE bytes) receives libcurl's detailed reason.
void configure_update_request(CURL* handle, const UpdateSource& source, const std::string& url,
                              long timeout_ms, char* error);

// libcurl's detailed reason when it gave one, else the code's text.
std::string curl_failure(CURLcode code, const char* error);

}  // namespace desktop
