#pragma once

// What one download wrote, so that nothing else is ever removed in its name. Each download has a
// folder of its own in the client's download folder beside the program
// (".tavrune-update-download/{pid}", with "-{n}" added while that name is taken) and in it a
// record of every finished file the download put in place, beside the program or in its own
// folder, by name, device and inode. The download holds a lock on its record for as long as its
// process runs: a record nobody holds was left by a client that ended without installing or
// declining, and names the files a later download may remove.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "update/unique_fd.hpp"
#include "version/file_identity.hpp"

namespace desktop {

class DownloadRecord {
  public:
    enum class Place { BesideTheProgram, OwnFolder };

    // The download's own folder with its record, locked, in the download folder of
    // `program_folder`; "Failed to create {}: {}" naming what could not be made.
    static platform::Result<DownloadRecord> create(const std::filesystem::path& program_folder);

    DownloadRecord(DownloadRecord&&) = default;
    DownloadRecord& operator=(DownloadRecord&&) = delete;
    // Lets go of the lock and leaves the files: a later download recognises them as left.
    ~DownloadRecord() { release_claim(); }

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path path(Place place, const std::string& name) const;
    // Noted before the file takes the name, so that no file of the download is ever in place
    // unrecorded. The errno of a record that could not be written.
    int add(Place place, const std::string& name, FileIdentity file);
    // Removes each recorded file that its name still leads to, then the record and the folders
    // that are left empty. A failure to remove a file is logged.
    void discard();

    // The names beside the program for the archive `name`, held against other clients'
    // downloads from the moment this one means to go there until it has its place, so that two
    // downloads at once never both mean to: false while another download holds them.
    bool claim_beside(const std::string& name);
    void release_claim();

  private:
    struct Entry {
        Place place;
        std::string name;
        FileIdentity file;
    };
    DownloadRecord(std::filesystem::path program_folder, std::filesystem::path folder,
                   update::UniqueFd record)
        : program_folder_(std::move(program_folder)),
          folder_(std::move(folder)),
          record_(std::move(record)) {}

    std::filesystem::path program_folder_;
    std::filesystem::path folder_;
    update::UniqueFd record_;
    std::vector<Entry> entries_;
    std::filesystem::path claim_path_;
    update::UniqueFd claim_;
};

// What the downloads of clients that ended left in `program_folder`'s download folder: for each
// record nobody holds, the files it names that are still the files written, the unfinished part
// files in its folder, the record and the folder. A file that another file has replaced under
// the same name stays, and so does everything a running client holds.
void remove_left_downloads(const std::filesystem::path& program_folder);

}  // namespace desktop
