#pragma once

// A download file of the client's own, hidden beside the file it is meant for under a name no
// browser or other program makes: ".{name}.tavrune-part". Only a whole, checked file is moved
// to a name the user sees, never over a file there. Two clients may share a program folder:
// the one that writes a part file holds a lock on it, and the clean-up of unfinished downloads
// leaves locked ones alone. All names are taken relative to open folders, never walked again.

#include <cstddef>
#include <filesystem>
#include <string>

#include "update/unique_fd.hpp"

namespace desktop {

// A folder held open, with the path it was opened by, for what the log and the user read.
struct OpenFolder {
    int fd = -1;
    std::filesystem::path path;
};

// flock, going on after an interrupted call; the errno on failure.
int lock(int fd, int operation);

// Removes `name` from the folder when it is a regular file that nobody holds a lock on, while
// it is locked here and its name still leads to it; true when it was removed. Never blocks,
// whatever the name leads to.
bool remove_if_unheld(const OpenFolder& folder, const std::string& name);

class PartFile {
  public:
    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    // A file still held is removed wherever it was moved, as long as its name still leads to
    // it: it is this download's own. The folders outlive it.
    ~PartFile();

    // Creates the part file for `final_name` in the folder where no file of that name exists
    // (a link is not followed) and locks it. The errno on failure.
    int create(const OpenFolder& folder, const std::string& final_name);
    bool is_open() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // Where the file is now.
    std::filesystem::path path() const { return folder_.path / name_; }
    // All bytes or the errno.
    int write_all(const char* data, std::size_t size);
    // On the disk before it takes a name the user may rely on; the errno of a write that did
    // not land.
    int flush();
    // Moved to `name` in `folder`, never over a file there; still held, so that it can move on
    // or be removed. The errno on failure, when it stays where it was.
    int move_to(const OpenFolder& folder, const std::string& name);
    // Let go where it is now: no longer removed with this object.
    void keep() { fd_.reset(); }

  private:
    OpenFolder folder_;
    std::string name_;
    update::UniqueFd fd_;
};

// The part file's name for `final_name`: ".{final_name}.tavrune-part".
std::string part_name(const std::string& final_name);

// Removes the part files of earlier runs in the folder: regular files named like a download's
// (".tavrune-v{version}-linux-x64.zip.tavrune-part" and ".....zip.sig.tavrune-part") that no
// running client holds.
void remove_unfinished_downloads(const OpenFolder& folder);

}  // namespace desktop
