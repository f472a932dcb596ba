#pragma once

// A download file of the client's own, hidden beside the file it is meant for under a name no
// browser or other program makes: ".{name}.tavrune-part". Only a whole, checked file is moved
// to a name the user sees, never over a file there. Two clients may share a program folder:
// the one that writes a part file holds a lock on it, and the clean-up of unfinished downloads
// leaves locked ones alone.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "update/unique_fd.hpp"
#include "version/file_identity.hpp"

namespace desktop {

class PartFile {
  public:
    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    // A file still held is removed wherever it was moved, as long as its name still leads to
    // it: it is this download's own.
    ~PartFile();

    // Creates the part file for `final_path` in its folder where no file of that name exists
    // (a link is not followed) and locks it. The errno on failure.
    int create(const std::filesystem::path& final_path);
    bool is_open() const { return static_cast<bool>(fd_); }
    // Where the file is now.
    const std::filesystem::path& path() const { return path_; }
    // Which file it is, wherever it moves; none when it is not open.
    std::optional<FileIdentity> identity() const;
    // All bytes or the errno.
    int write_all(const char* data, std::size_t size);
    // On the disk before it takes a name the user may rely on; the errno of a write that did
    // not land.
    int flush();
    // Moved to `target`, replacing a file there only when `replace` is set; still held, so
    // that it can move on or be removed. The errno on failure, when it stays where it was.
    int move_to(const std::filesystem::path& target, bool replace);
    // Let go where it is now: no longer removed with this object.
    void keep();

  private:
    std::filesystem::path path_;
    update::UniqueFd fd_;
};

// The part file's name for `final_path`: ".{its name}.tavrune-part" beside it.
std::filesystem::path part_path(const std::filesystem::path& final_path);

// Removes the part files of earlier runs in the folder: regular files named like a download's
// (".tavrune-v{version}-linux-x64.zip.tavrune-part" and ".....zip.sig.tavrune-part") that no
// running client holds.
void remove_unfinished_downloads(const std::filesystem::path& folder);

}  // namespace desktop
