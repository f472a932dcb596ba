#include "desktop/update/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <span>
#include <string>
#include <system_error>

#include "desktop/update/extract.hpp"
#include "desktop/update/signature.hpp"
#include "log.hpp"
#include "update/folders.hpp"
#include "update/unique_fd.hpp"

namespace desktop::update {
namespace {

bool is_plain_file(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored));
}

// Mode bits first: archives made on Windows carry none, and the new file would not start. The
// new bytes are on disk before any name goes to them: a crash or power loss at any moment
// leaves the old program or the whole new one, never an empty file.
int prepare_program_file(const std::filesystem::path& staged) {
    const UniqueFd file(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return file && ::fchmod(file.get(), 0755) == 0 && ::fsync(file.get()) == 0 ? 0 : errno;
}

int flush_folder(const std::filesystem::path& folder) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0 ? 0 : errno;
}

std::string os_text(int error) {
    return std::generic_category().message(error);
}

// The version from the archive's name, newer than this client, and the signature over it.
platform::Result<void> trusted_archive(std::span<const unsigned char> bytes,
                                       const std::filesystem::path& archive) {
    const auto version = archive_version(archive);
    if (!version) {
        return platform::fail("Update signature check failed: " + archive.filename().string() +
                              " does not name a version");
    }
    if (auto newer = require_newer_version(*version); !newer) {
        return newer;
    }
    const auto key = trusted_update_key();
    if (!key) {
        return platform::fail("Update signature check failed: " + key.error().message);
    }
    return verify_update_signature(bytes, signature_path(archive), *version, *key);
}

// Each installation stages in a folder of its own in the shared staging folder, named
// "{pid}-{count}" and locked (flock) while the installation runs: one whose lock is free was
// left by an installation that ended.
struct Staging {
    UniqueFd shared_fd;
    std::filesystem::path own;
    UniqueFd own_fd;
};

std::atomic<unsigned> installations_started{0};

bool names_an_installation(std::string_view name) {
    const auto digits = [](std::string_view part) {
        return !part.empty() &&
               std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto dash = name.find('-');
    return dash != std::string_view::npos && digits(name.substr(0, dash)) &&
           digits(name.substr(dash + 1));
}

void log_clean_failure(const std::filesystem::path& path) {
    log::update().error("Failed to clean staging dir: {}: {}", path.string(), os_text(errno));
}

// An extraction writes only files at the top, so a folder inside is no installation's and
// stays, and so does the folder then. Links are removed, never followed.
void remove_staging(int shared_fd, const std::filesystem::path& own, int own_fd) {
    for (const std::string& file : names_in(own_fd)) {
        if (::unlinkat(own_fd, file.c_str(), 0) != 0) {
            log_clean_failure(own / file);
        }
    }
    if (::unlinkat(shared_fd, own.filename().c_str(), AT_REMOVEDIR) != 0) {
        log_clean_failure(own);
    }
}

// The folders of installations that ended before theirs was removed: killed, or failed after
// the extraction.
void remove_left_staging(int shared_fd, const std::filesystem::path& shared) {
    for (const std::string& name : names_in(shared_fd)) {
        if (!names_an_installation(name)) {
            continue;
        }
        const UniqueFd left = open_folder(shared_fd, name);
        if (left && ::flock(left.get(), LOCK_EX | LOCK_NB) == 0) {
            remove_staging(shared_fd, shared / name, left.get());
        }
    }
}

platform::Error staging_error(const std::filesystem::path& path, const std::string& reason) {
    return platform::fail("Failed to create staging dir: " + path.string() + ": " + reason);
}

// The shared folder is made by whichever installation comes first and removed, once empty, by
// the last. One removed meanwhile, or an own folder removed by another's clean-up before it
// was locked, shows as ENOENT or as no link left: then all begins again.
platform::Result<Staging> make_staging(const std::filesystem::path& program_folder) {
    const std::filesystem::path shared = staging_folder(program_folder);
    for (;;) {
        Staging staging;
        if (::mkdir(shared.c_str(), 0755) != 0 && errno != EEXIST) {
            return staging_error(shared, os_text(errno));
        }
        // Never followed: a link there may name a folder of the user's.
        staging.shared_fd = open_folder(AT_FDCWD, shared.string());
        if (!staging.shared_fd && errno == ENOENT) {
            continue;
        }
        if (!staging.shared_fd) {
            const std::string reason = os_text(errno);
            return staging_error(shared, is_link(AT_FDCWD, shared.string())
                                             ? "a symbolic link, not followed"
                                             : reason);
        }
        remove_left_staging(staging.shared_fd.get(), shared);
        // Made anew, never one that is there: it may be another installation's.
        const std::string name =
            std::to_string(::getpid()) + "-" + std::to_string(++installations_started);
        staging.own = shared / name;
        if (::mkdirat(staging.shared_fd.get(), name.c_str(), 0755) != 0) {
            if (errno == ENOENT || errno == EEXIST) {
                continue;
            }
            return staging_error(staging.own, os_text(errno));
        }
        staging.own_fd = open_folder(staging.shared_fd.get(), name);
        if (!staging.own_fd && errno == ENOENT) {
            continue;
        }
        struct stat info {};
        if (!staging.own_fd || ::flock(staging.own_fd.get(), LOCK_EX) != 0 ||
            ::fstat(staging.own_fd.get(), &info) != 0) {
            return staging_error(staging.own, os_text(errno));
        }
        if (info.st_nlink > 0) {
            return staging;
        }
    }
}

// Removes the installation's own staging folder, and the shared one when no other
// installation is in it, then discards the archive; failures are only logged.
void clean_update_staging(Staging& staging, const DiscardArchive& discard_archive) {
    remove_staging(staging.shared_fd.get(), staging.own, staging.own_fd.get());
    staging.own_fd.reset();
    staging.shared_fd.reset();
    const std::filesystem::path shared = staging.own.parent_path();
    if (::rmdir(shared.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
        log_clean_failure(shared);
    }
    discard_archive();
}

}  // namespace

std::filesystem::path program_folder(const std::optional<std::filesystem::path>& executable) {
    if (!executable || !executable->has_parent_path()) {
        return ".";
    }
    return executable->parent_path();
}

std::optional<std::string> archive_version(const std::filesystem::path& archive) {
    // Taken apart piece by piece: GCC 12 misreads the concatenated prefix and suffix as an
    // overlapping copy.
    const std::string name = archive.filename().string();
    std::string_view rest = name;
    const auto take_front = [&rest](std::string_view part) {
        const bool there = rest.starts_with(part);
        rest.remove_prefix(there ? part.size() : 0);
        return there;
    };
    const auto take_back = [&rest](std::string_view part) {
        const bool there = rest.ends_with(part);
        rest.remove_suffix(there ? part.size() : 0);
        return there;
    };
    if (!take_front(CLIENT_NAME) || !take_front("-v") || !take_back(".zip") ||
        !take_back(PLATFORM_WORD) || !take_back("-") || rest.empty()) {
        return std::nullopt;
    }
    return std::string(rest);
}

std::filesystem::path staging_folder(const std::filesystem::path& program_folder) {
    return program_folder / STAGING_FOLDER_NAME;
}

std::filesystem::path kept_download_folder(const std::filesystem::path& program_folder) {
    return program_folder / KEPT_DOWNLOAD_FOLDER_NAME;
}

platform::Result<void> install_update(const std::filesystem::path& archive,
                                      const std::filesystem::path& program_folder,
                                      const std::filesystem::path& executable,
                                      const DiscardArchive& discard_archive) {
    auto& log = log::update();
    // Read once: the bytes checked are the bytes unpacked.
    auto bytes = read_update_archive(archive);
    if (!bytes) {
        return bytes.error();
    }
    auto signed_by_key = trusted_archive(*bytes, archive);
    if (!signed_by_key) {
        discard_archive();
        return signed_by_key.error();
    }

    auto staging = make_staging(program_folder);
    if (!staging) {
        return staging.error();
    }
    const std::filesystem::path& own = staging->own;
    if (auto extracted = extract_update(*bytes, own); !extracted) {
        return extracted.error();
    }
    const std::string client(CLIENT_NAME);
    const std::string server(SERVER_NAME);
    if (!is_plain_file(own / client)) {
        clean_update_staging(*staging, discard_archive);
        return platform::fail(client + " not found in update zip");
    }
    // Both programs are made ready before either takes its name, so that one that cannot be
    // installed leaves both old ones. rename(2) leaves a running program its old file and gives
    // the name to the new one; renamed from the staging folder in the same program folder, never
    // copied over the old file, so a running server keeps its file too.
    const bool with_server = is_plain_file(own / server);
    if (const int error = prepare_program_file(own / client); error != 0) {
        return platform::fail("Failed to replace " + client + ": " + os_text(error));
    }
    if (with_server) {
        if (const int error = prepare_program_file(own / server); error != 0) {
            return platform::fail("Failed to copy " + server + ": " + os_text(error));
        }
    }
    if (std::rename((own / client).c_str(), executable.c_str()) != 0) {
        return platform::fail("Failed to replace " + client + ": " + os_text(errno));
    }
    log.info("Replaced {} through rename(2)", client);
    if (with_server) {
        if (std::rename((own / server).c_str(), (program_folder / server).c_str()) != 0) {
            return platform::fail("Failed to copy " + server + ": " + os_text(errno) + "; " +
                                  client + " is already the new version");
        }
        log.info("Copied {}", server);
    }
    // Both names are the new programs' now: a folder that cannot be flushed may lose them in a
    // power loss, but undoing or stopping would not keep them either.
    if (const int error = flush_folder(program_folder); error != 0) {
        log.warn("Could not flush the program folder {}: {}", program_folder.string(),
                 os_text(error));
    }
    clean_update_staging(*staging, discard_archive);
    return {};
}

}  // namespace desktop::update
