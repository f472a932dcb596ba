#pragma once

// Which zip entry names the installation writes: a single name at the archive's top level.

#include <optional>
#include <string>
#include <string_view>

namespace desktop::update {

// Why an entry of this raw name (as stored in the archive, NUL bytes and all) is skipped,
// or none when it is a plain top-level file name. Both '/' and '\' separate components.
std::optional<std::string> skip_reason(std::string_view raw_name);

}  // namespace desktop::update
