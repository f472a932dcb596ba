#pragma once

// Unpacks the top-level regular files of an update zip into the staging folder, and nothing
// else: no links, no folders, no name that leaves the folder. Logs under
// "tavrune::ui::update".

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/result.hpp"

namespace desktop::update {

struct ExtractLimits {
    std::uint64_t entry_bytes = std::uint64_t{256} << 20;
    std::uint64_t total_bytes = std::uint64_t{512} << 20;
};

// Errors: "Failed to open {}: {}", "Failed to read zip: {}", "Failed to create staging dir:
// {}", "Failed to read zip entry {}: {}", "Failed to create {}: {}", "Failed to extract {}:
// {}" ("entry too large" past a limit).
platform::Result<void> extract_update(const std::filesystem::path& archive,
                                      const std::filesystem::path& staging,
                                      ExtractLimits limits = {});
// The same over the archive's bytes; `archive` only names it in errors.
platform::Result<void> extract_update(std::span<const unsigned char> archive_bytes,
                                      const std::filesystem::path& staging,
                                      ExtractLimits limits = {});

// The whole file, or "Failed to open {}: {}"; larger than the download cap is refused.
platform::Result<std::vector<unsigned char>> read_update_archive(
    const std::filesystem::path& archive);

}  // namespace desktop::update
