// Any bytes, split at any points, fed to the issuer's request reader: it ends in a state with a
// well-formed result, never a crash, and never holds more than its limits allow.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte picks the piece size, so that the reader sees the text cut anywhere.
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    server::http::Limits limits;
    server::http::RequestReader reader(limits);
    for (std::size_t at = 0; at < text.size(); at += piece) {
        reader.feed(text.substr(at, piece));
        for (int step = 0; step < 4; ++step) {
            switch (reader.state()) {
                case server::http::RequestReader::State::HeadReady:
                    reader.read_body();
                    break;
                case server::http::RequestReader::State::Done:
                    if (reader.body().size() > limits.body_bytes) {
                        std::abort();
                    }
                    reader.next_request();
                    break;
                default:
                    break;
            }
        }
        if (reader.pending_bytes() > limits.head_bytes + 2 * piece + 64 * 1024) {
            std::abort();
        }
    }
    return 0;
}
