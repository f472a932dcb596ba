#pragma once

// A download file of the client's own, hidden beside the file it is meant for under a name no
// browser or other program makes: ".{name}.tavrune-part". The final name is given only to a
// whole, checked file, so that a file already under it is replaced at once and never emptied
// first. Two clients may share a
// program folder: the one that writes a part file holds a lock on it, and the clean-up of
// unfinished downloads leaves locked ones alone.

#include <cstddef>
#include <filesystem>

#include "update/unique_fd.hpp"

namespace desktop {

class PartFile {
  public:
    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    // A part file that did not get its final name is removed: it is this download's own.
    ~PartFile();

    // Creates the part file for `final_path` in its folder where no file of that name exists
    // (a link is not followed) and locks it. The errno on failure.
    int create(const std::filesystem::path& final_path);
    bool is_open() const { return static_cast<bool>(fd_); }
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& final_path() const { return final_; }
    // All bytes or the errno.
    int write_all(const char* data, std::size_t size);
    // On the disk before it takes a name the user may rely on; the errno of a write that did
    // not land.
    int flush();
    // Renamed to its final name, replacing a file there; the errno on failure, when the part
    // file stays until it is removed.
    int rename_to_final();

  private:
    std::filesystem::path path_;
    std::filesystem::path final_;
    update::UniqueFd fd_;
};

// The part file's name for `final_path`: ".{its name}.tavrune-part" beside it.
std::filesystem::path part_path(const std::filesystem::path& final_path);

// Removes the part files of earlier runs in the folder: regular files named like a download's
// (".tavrune-v{version}-linux-x64.zip.tavrune-part" and ".....zip.sig.tavrune-part") that no
// running client holds.
void remove_unfinished_downloads(const std::filesystem::path& folder);

}  // namespace desktop
