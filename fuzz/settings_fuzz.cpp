// Arbitrary bytes as a settings file: either rejected, or accepted and then read back equal
// after being written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/config/settings_file.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace client::config;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto settings = read_settings_text(text);
    if (!settings) {
        return 0;
    }
    const auto written = write_settings_text(*settings);
    require(written.ok());
    const auto again = read_settings_text(*written);
    require(again.has_value() && *again == *settings);
    // Floats bit for bit: the second writing is the same text.
    const auto rewritten = write_settings_text(*again);
    require(rewritten.ok() && *rewritten == *written);
    return 0;
}
