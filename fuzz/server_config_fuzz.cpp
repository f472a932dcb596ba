// server.yaml text of any shape: read or refused, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "config_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto config = server::parse_config(text);
    (void)config.ok();
    return 0;
}
