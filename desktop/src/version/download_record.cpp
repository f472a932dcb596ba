#include "version/download_record.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "desktop/update/install.hpp"
#include "desktop/update/signature.hpp"
#include "log.hpp"
#include "update/folders.hpp"

namespace desktop {
namespace {

constexpr const char* RECORD_NAME = "record";
// Beside the downloads' folders: "{archive}.claim", held by the download that means to put the
// archive beside the program.
constexpr std::string_view CLAIM_SUFFIX = ".claim";
// Far more than the clients one program folder ever runs.
constexpr int MAX_FOLDER_TRIES = 100;
// A record names two files; anything longer was not written by a client.
constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;

platform::Error create_failed(const std::filesystem::path& path, const std::string& why) {
    return platform::fail("Failed to create " + path.string() + ": " + why);
}

platform::Error create_failed(const std::filesystem::path& path, int code) {
    return create_failed(path, std::system_category().message(code));
}

// Unlinked only while the name still leads to that file, unchanged; true when it was.
bool remove_if_still(const OpenFolder& folder, const std::string& name, const FileIdentity& file,
                     bool held_open) {
    if (!still_written(file, regular_file_at(folder.fd, name.c_str()), held_open)) {
        return false;
    }
    if (::unlinkat(folder.fd, name.c_str(), 0) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        log::update().error("Failed to clean zip file: {}", std::system_category().message(errno));
    }
    return false;
}

// A name the client gives a file: one component, so that an entry never leads out of its
// folder.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Up to MAX_RECORD_BYTES: a regular file reads whole in one call.
std::string read_all(int fd) {
    std::string text(MAX_RECORD_BYTES, '\0');
    const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// One line: place, device, inode, birth time (0 for none), size, modification time, name.
std::string record_line(DownloadRecord::Place place, const std::string& name,
                        const FileIdentity& file) {
    std::ostringstream line;
    line << (place == DownloadRecord::Place::BesideTheProgram ? 'b' : 'o') << ' ' << file.device
         << ' ' << file.inode << ' ' << file.birth << ' ' << file.size << ' ' << file.modified
         << ' ' << std::quoted(name) << '\n';
    return line.str();
}

struct RecordedFile {
    bool beside_the_program = false;
    std::string name;
    FileIdentity file;
};

// The entries of a record up to the first that does not read as one (the last line of a client
// that ended while writing it, or a record of another form).
std::vector<RecordedFile> read_record(int fd) {
    std::istringstream in(read_all(fd));
    std::vector<RecordedFile> files;
    char place = 0;
    RecordedFile entry;
    while (in >> place >> entry.file.device >> entry.file.inode >> entry.file.birth >>
               entry.file.size >> entry.file.modified >> std::quoted(entry.name) &&
           (place == 'b' || place == 'o') && plain_name(entry.name)) {
        entry.beside_the_program = place == 'b';
        files.push_back(entry);
    }
    return files;
}

// A download folder refused: the dialog's one line names it by its name beside the program, so
// that the reason still fits there; the log has the whole path.
platform::Error refused(const std::filesystem::path& path, const std::string& why) {
    log::update().warn("Refused the download folder {}: {}", path.string(), why);
    return create_failed(path.filename(), why);
}

// The client's download folder, made where there is none, refused when it is not a folder of
// the client's user: what lies in another's, or behind a link, is not the client's to remove.
platform::Result<update::UniqueFd> open_downloads(const OpenFolder& program,
                                                  const std::filesystem::path& path) {
    const std::string name(update::KEPT_DOWNLOAD_FOLDER_NAME);
    if (::mkdirat(program.fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return create_failed(path, errno);
    }
    update::UniqueFd folder = update::open_folder(program.fd, name);
    if (!folder) {
        const int failed = errno;
        return update::is_link(program.fd, name) ? refused(path, "it is a link, not a folder")
                                                 : create_failed(path, failed);
    }
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) {
        return create_failed(path, errno);
    }
    if (info.st_uid != ::geteuid()) {
        return refused(path, "it is another user's folder");
    }
    return folder;
}

// The record of a client that ended: a regular file, locked here, and still under its name.
// Opened without waiting, so that a FIFO of that name is never waited on; anything but a
// regular file is neither read nor removed.
std::optional<update::UniqueFd> take_left_record(int folder) {
    update::UniqueFd record(
        ::openat(folder, RECORD_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!record || !identity_of(record.get()) || lock(record.get(), LOCK_EX | LOCK_NB) != 0 ||
        !leads_to(folder, RECORD_NAME, record.get())) {
        return std::nullopt;
    }
    return record;
}

// The record goes while it is held here.
void remove_record(int folder, int record) {
    if (leads_to(folder, RECORD_NAME, record)) {
        ::unlinkat(folder, RECORD_NAME, 0);
    }
}

// What the downloads of clients that ended left in the download folder: for each record nobody
// holds, the files it names that are still the files written, the unfinished part files in its
// folder, the record and the folder; and each claim nobody holds. A file that another file has
// replaced under the same name stays, and so does everything a running client holds.
void remove_left_downloads(const OpenFolder& program, const OpenFolder& downloads) {
    for (const std::string& name : update::names_in(downloads.fd)) {
        if (name.ends_with(CLAIM_SUFFIX)) {
            remove_if_unheld(downloads, name);
            continue;
        }
        const update::UniqueFd fd = update::open_folder(downloads.fd, name);
        const OpenFolder folder{fd.get(), downloads.path / name};
        const auto record = fd ? take_left_record(fd.get()) : std::nullopt;
        if (!record) {
            continue;
        }
        for (const RecordedFile& file : read_record(record->get())) {
            const OpenFolder& in = file.beside_the_program ? program : folder;
            if (remove_if_still(in, file.name, file.file, false)) {
                log::update().info("Removed an earlier run's download {}",
                                   (in.path / file.name).string());
            }
        }
        remove_unfinished_downloads(folder);
        remove_record(fd.get(), record->get());
        ::unlinkat(downloads.fd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

platform::Result<DownloadRecord> DownloadRecord::create(
    const std::filesystem::path& program_folder) {
    DownloadRecord made;
    const std::filesystem::path downloads = update::kept_download_folder(program_folder);
    made.program_fd_.reset(::open(program_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!made.program_fd_) {
        return create_failed(downloads, errno);
    }
    made.program_ = {made.program_fd_.get(), program_folder};
    bool cleaned = false;
    const std::string pid = std::to_string(::getpid());
    for (int tries = 1; tries <= MAX_FOLDER_TRIES; ++tries) {
        if (!made.downloads_fd_) {
            auto opened = open_downloads(made.program_, downloads);
            if (!opened) {
                return opened.error();
            }
            made.downloads_fd_ = std::move(opened).value();
            made.downloads_ = {made.downloads_fd_.get(), downloads};
        }
        // Before the names are looked at: what earlier runs left may hold them.
        if (!cleaned) {
            remove_unfinished_downloads(made.program_);
            remove_left_downloads(made.program_, made.downloads_);
            cleaned = true;
        }
        const std::string name = tries == 1 ? pid : pid + "-" + std::to_string(tries);
        if (::mkdirat(made.downloads_.fd, name.c_str(), 0755) != 0) {
            // Taken, or the download folder was removed as empty meanwhile: opened again.
            if (errno == ENOENT) {
                made.downloads_fd_.reset();
            } else if (errno != EEXIST) {
                return create_failed(downloads / name, errno);
            }
            continue;
        }
        made.own_fd_ = update::open_folder(made.downloads_.fd, name);
        made.own_ = {made.own_fd_.get(), downloads / name};
        if (made.own_fd_) {
            made.record_.reset(
                ::openat(made.own_.fd, RECORD_NAME,
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0644));
        }
        const int failed = !made.record_ ? errno : lock(made.record_.get(), LOCK_EX);
        if (failed != 0) {
            ::unlinkat(made.own_.fd, RECORD_NAME, 0);
            ::unlinkat(made.downloads_.fd, name.c_str(), AT_REMOVEDIR);
            return create_failed(made.own_.path / RECORD_NAME, failed);
        }
        // Another download's clean-up may have taken the record for a left one before it was
        // locked here, and removed it with its folder.
        if (leads_to(made.own_.fd, RECORD_NAME, made.record_.get())) {
            return made;
        }
    }
    return create_failed(downloads, EEXIST);
}

int DownloadRecord::add(Place place, const std::string& name, int fd) {
    const auto file = identity_of(fd);
    update::UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!file || !held) {
        return file ? errno : EBADF;
    }
    const std::string text = record_line(place, name, *file);
    if (const int failed = update::write_all(
            record_.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
        failed != 0) {
        return failed;
    }
    entries_.push_back({place, name, *file, std::move(held)});
    return 0;
}

platform::Result<std::filesystem::path> DownloadRecord::place(PartFile& archive,
                                                              PartFile& signature, Place place,
                                                              const std::string& name) {
    const std::string signature_name = update::signature_path(name).string();
    // Recorded, then moved, never over a file there; the errno.
    const auto move = [this](PartFile& part, Place at, const std::string& to) {
        const int failed = add(at, to, part.fd());
        return failed != 0 ? failed : part.move_to(folder(at), to);
    };
    // When the signature's name is taken after the archive's was free, the archive moves on
    // with it, so that the pair stays together.
    if (place != Place::BesideTheProgram || move(archive, place, name) != 0 ||
        move(signature, place, signature_name) != 0) {
        place = Place::OwnFolder;
        for (const auto& [part, part_name] :
             {std::pair{&archive, name}, std::pair{&signature, signature_name}}) {
            if (const int failed = move(*part, place, part_name); failed != 0) {
                return create_failed(path(place, part_name), failed);
            }
        }
    }
    archive.keep();
    signature.keep();
    return path(place, name);
}

bool DownloadRecord::claim_beside(const std::string& name) {
    release_claim();
    const std::string claim_name = name + std::string(CLAIM_SUFFIX);
    update::UniqueFd claim(::openat(downloads_.fd, claim_name.c_str(),
                                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    // A claim its holder removed after this one opened it is no claim: the names then go to
    // whoever made the new one.
    if (!claim || lock(claim.get(), LOCK_EX | LOCK_NB) != 0 ||
        !leads_to(downloads_.fd, claim_name, claim.get())) {
        return false;
    }
    claim_name_ = claim_name;
    claim_ = std::move(claim);
    return true;
}

void DownloadRecord::release_claim() {
    if (claim_ && leads_to(downloads_.fd, claim_name_, claim_.get())) {
        ::unlinkat(downloads_.fd, claim_name_.c_str(), 0);
    }
    claim_.reset();
}

void DownloadRecord::discard() {
    release_claim();
    if (!record_) {
        return;
    }
    for (const Entry& entry : entries_) {
        remove_if_still(folder(entry.place), entry.name, entry.file, true);
    }
    entries_.clear();
    remove_record(own_.fd, record_.get());
    record_.reset();
    ::unlinkat(downloads_.fd, own_.path.filename().c_str(), AT_REMOVEDIR);
    ::unlinkat(program_.fd, std::string(update::KEPT_DOWNLOAD_FOLDER_NAME).c_str(), AT_REMOVEDIR);
}

}  // namespace desktop
