#pragma once

// What one download wrote, so that nothing else is ever removed in its name. Each download has a
// folder of its own in the client's download folder beside the program
// (".tavrune-update-download/{pid}", with "-{n}" added while that name is taken) and in it a
// record of every file the download put in place, beside the program or in its own folder, by
// name and identity (version/file_identity.hpp). The record stays locked, and each placed file
// open, while the process runs: a record nobody holds was left by a client that ended without
// installing or declining. Every name is taken relative to open folders, the download folder
// only when it is a real folder of the client's user.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "update/unique_fd.hpp"
#include "version/file_identity.hpp"
#include "version/part_file.hpp"

namespace desktop {

class DownloadRecord {
  public:
    enum class Place { BesideTheProgram, OwnFolder };

    // The download's own folder with its record, locked, in the download folder of
    // `program_folder`, once what clients that ended left there is removed: their unfinished
    // part files beside the program and in their folders, their claims, and the files their
    // records name that are still the files written. "Failed to create {}: {}" naming what
    // could not be made or is refused.
    static platform::Result<DownloadRecord> create(const std::filesystem::path& program_folder);

    DownloadRecord(DownloadRecord&&) = default;
    DownloadRecord& operator=(DownloadRecord&&) = delete;
    // Lets go of the locks and the files: a later download recognises them as left.
    ~DownloadRecord() { release_claim(); }

    const OpenFolder& folder(Place place) const {
        return place == Place::BesideTheProgram ? program_ : own_;
    }
    std::filesystem::path path(Place place, const std::string& name) const {
        return folder(place).path / name;
    }
    // The open file `fd` under `name` at `place`, noted before it takes the name, so that no
    // file of the download is ever in place unrecorded, and held open from then on. The errno
    // of a record that could not be written.
    int add(Place place, const std::string& name, int fd);
    // The whole, checked archive and its signature moved to `name` and its signature's name at
    // `place`, or in the own folder where a name beside the program was taken meanwhile; the
    // archive's new path, or "Failed to create {}: {}". On failure both stay held by their part
    // files, which remove them.
    platform::Result<std::filesystem::path> place(PartFile& archive, PartFile& signature,
                                                  Place place, const std::string& name);
    // Removes each recorded file that its name still leads to, unchanged, then the record and
    // the folders that are left empty. A failure to remove a file is logged.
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
        update::UniqueFd held;
    };
    DownloadRecord() = default;

    update::UniqueFd program_fd_, downloads_fd_, own_fd_;
    OpenFolder program_, downloads_, own_;
    update::UniqueFd record_;
    std::vector<Entry> entries_;
    std::string claim_name_;
    update::UniqueFd claim_;
};

}  // namespace desktop
