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
#include "log.hpp"
#include "version/part_file.hpp"

namespace desktop {
namespace {

constexpr std::string_view RECORD_NAME = "record";
// Beside the downloads' folders: "{archive}.claim", held by the download that means to put the
// archive beside the program.
constexpr std::string_view CLAIM_SUFFIX = ".claim";
// Far more than the clients one program folder ever runs.
constexpr int MAX_FOLDER_TRIES = 100;
// A record names two files; anything longer was not written by a client.
constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;

std::string os_text(int code) {
    return std::system_category().message(code);
}

platform::Error create_failed(const std::filesystem::path& path, int code) {
    return platform::fail("Failed to create " + path.string() + ": " + os_text(code));
}

int lock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// A folder of that name, not a link to one elsewhere; the errno when there is none.
int make_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0755) == 0) {
        return 0;
    }
    if (errno != EEXIST) {
        return errno;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return errno;
    }
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

bool is_folder(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Unlinked only while the name still leads to that file; true when it was.
bool remove_if_same(const std::filesystem::path& path, FileIdentity file) {
    if (regular_file_at(path) != file) {
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        if (errno != ENOENT) {
            log::update().error("Failed to clean zip file: {}", os_text(errno));
        }
        return false;
    }
    return true;
}

// A name the client gives a file: one component, so that an entry never leads out of its
// folder.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (off_t at = 0; text.size() < MAX_RECORD_BYTES;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    return text;
}

struct RecordedFile {
    bool beside_the_program = false;
    std::string name;
    FileIdentity file;
};

// The entries of a record up to the first that does not read as one (the last line of a client
// that ended while writing it).
std::vector<RecordedFile> read_record(int fd) {
    std::istringstream in(read_all(fd));
    std::vector<RecordedFile> files;
    char place = 0;
    RecordedFile entry;
    while (in >> place >> entry.file.device >> entry.file.inode >> std::quoted(entry.name) &&
           (place == 'b' || place == 'o') && plain_name(entry.name)) {
        entry.beside_the_program = place == 'b';
        files.push_back(entry);
    }
    return files;
}

// The record taken from a client that ended: locked here, and still under its name.
std::optional<update::UniqueFd> take_left_record(const std::filesystem::path& folder) {
    if (!is_folder(folder)) {
        return std::nullopt;
    }
    const std::filesystem::path path = folder / RECORD_NAME;
    update::UniqueFd record(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!record || lock(record.get(), LOCK_EX | LOCK_NB) != 0 || !leads_to(path, record.get())) {
        return std::nullopt;
    }
    return record;
}

// The record goes while it is held here, then its folder and the download folder, each only
// when empty.
void remove_record_and_folders(const std::filesystem::path& folder, int record) {
    const std::filesystem::path path = folder / RECORD_NAME;
    if (leads_to(path, record)) {
        ::unlink(path.c_str());
    }
    ::rmdir(folder.c_str());
    ::rmdir(folder.parent_path().c_str());
}

}  // namespace

platform::Result<DownloadRecord> DownloadRecord::create(
    const std::filesystem::path& program_folder) {
    const std::filesystem::path downloads = update::kept_download_folder(program_folder);
    const std::string pid = std::to_string(::getpid());
    for (int tries = 1; tries <= MAX_FOLDER_TRIES; ++tries) {
        if (const int failed = make_folder(downloads); failed != 0) {
            return create_failed(downloads, failed);
        }
        const std::filesystem::path folder =
            downloads / (tries == 1 ? pid : pid + "-" + std::to_string(tries));
        if (::mkdir(folder.c_str(), 0755) != 0) {
            // Taken, or the download folder was removed as empty meanwhile.
            if (errno == EEXIST || errno == ENOENT) {
                continue;
            }
            return create_failed(folder, errno);
        }
        const std::filesystem::path path = folder / RECORD_NAME;
        update::UniqueFd record(::open(
            path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0644));
        int failed = record ? lock(record.get(), LOCK_EX) : errno;
        if (failed != 0) {
            ::unlink(path.c_str());
            ::rmdir(folder.c_str());
            return create_failed(path, failed);
        }
        // Another download's clean-up may have taken the record for a left one before it was
        // locked here, and removed it with its folder.
        if (leads_to(path, record.get())) {
            return DownloadRecord(program_folder, folder, std::move(record));
        }
    }
    return create_failed(downloads, EEXIST);
}

std::filesystem::path DownloadRecord::path(Place place, const std::string& name) const {
    return (place == Place::BesideTheProgram ? program_folder_ : folder_) / name;
}

int DownloadRecord::add(Place place, const std::string& name, FileIdentity file) {
    std::ostringstream line;
    line << (place == Place::BesideTheProgram ? 'b' : 'o') << ' ' << file.device << ' '
         << file.inode << ' ' << std::quoted(name) << '\n';
    const std::string text = line.str();
    if (const int failed = update::write_all(
            record_.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
        failed != 0) {
        return failed;
    }
    entries_.push_back({place, name, file});
    return 0;
}

bool DownloadRecord::claim_beside(const std::string& name) {
    release_claim();
    std::string claim_name = name;
    claim_name += CLAIM_SUFFIX;
    const std::filesystem::path path = folder_.parent_path() / claim_name;
    update::UniqueFd claim(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    // A claim its holder removed after this one opened it is no claim: the names then go to
    // whoever made the new one.
    if (!claim || lock(claim.get(), LOCK_EX | LOCK_NB) != 0 || !leads_to(path, claim.get())) {
        return false;
    }
    claim_path_ = path;
    claim_ = std::move(claim);
    return true;
}

void DownloadRecord::release_claim() {
    if (claim_ && leads_to(claim_path_, claim_.get())) {
        ::unlink(claim_path_.c_str());
    }
    claim_.reset();
}

void DownloadRecord::discard() {
    release_claim();
    if (!record_) {
        return;
    }
    for (const Entry& entry : entries_) {
        remove_if_same(path(entry.place, entry.name), entry.file);
    }
    entries_.clear();
    remove_record_and_folders(folder_, record_.get());
    record_.reset();
}

void remove_left_downloads(const std::filesystem::path& program_folder) {
    const std::filesystem::path downloads = update::kept_download_folder(program_folder);
    std::error_code failed;
    std::filesystem::directory_iterator entry(downloads, failed);
    for (; !failed && entry != std::filesystem::directory_iterator(); entry.increment(failed)) {
        const std::filesystem::path folder = entry->path();
        const auto record = take_left_record(folder);
        if (!record) {
            continue;
        }
        for (const RecordedFile& file : read_record(record->get())) {
            const std::filesystem::path path =
                (file.beside_the_program ? program_folder : folder) / file.name;
            if (remove_if_same(path, file.file)) {
                log::update().info("Removed an earlier run's download {}", path.string());
            }
        }
        remove_unfinished_downloads(folder);
        remove_record_and_folders(folder, record->get());
    }
}

}  // namespace desktop
