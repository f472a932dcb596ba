#pragma once

// Where a whole, checked download goes: the archive under its own name beside the program and
// its signature beside it, where neither name is taken; otherwise both under the same names in
// the client's own folder update::KEPT_DOWNLOAD_FOLDER_NAME there. A file that the client did
// not write (a release the user put there, a browser's download) is never replaced, and the
// archive and its signature always lie side by side.

#include <filesystem>

#include "platform/result.hpp"
#include "version/part_file.hpp"

namespace desktop {

// Moves the two part files; the archive's new path, or "Failed to create {}: {}". On failure
// both stay held by their part files, which remove them.
platform::Result<std::filesystem::path> place_download(PartFile& archive, PartFile& signature,
                                                       const std::filesystem::path& published);

}  // namespace desktop
