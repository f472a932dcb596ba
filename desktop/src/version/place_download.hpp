#pragma once

// Where a whole, checked download goes: the archive under its own name beside the program and
// its signature beside it, where neither name is taken; otherwise both under the same names in
// the download's own folder. A file that the client did not write (a release the user put
// there, a browser's download, another client's) is never replaced, and the archive and its
// signature always lie side by side. Each file is in the download's record before it takes a
// name.

#include <filesystem>
#include <string>

#include "platform/result.hpp"
#include "version/download_record.hpp"
#include "version/part_file.hpp"

namespace desktop {

// Moves the two part files to `name` and its signature's name at `place`, or in the own folder
// where a name beside the program was taken meanwhile; the archive's new path, or "Failed to
// create {}: {}". On failure both stay held by their part files, which remove them.
platform::Result<std::filesystem::path> place_download(PartFile& archive, PartFile& signature,
                                                       DownloadRecord& record,
                                                       DownloadRecord::Place place,
                                                       const std::string& name);

}  // namespace desktop
