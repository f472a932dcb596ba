#include "desktop/update/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <string>
#include <system_error>

#include "desktop/update/extract.hpp"
#include "desktop/update/signature.hpp"
#include "log.hpp"

namespace desktop::update {
namespace {

bool is_plain_file(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored));
}

// Mode bits first: archives made on Windows carry none, and the new file would not start.
// rename(2) leaves a running program its old file and gives the name to the new one.
int make_executable_and_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::chmod(from.c_str(), 0755) != 0 || std::rename(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    return 0;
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

void clean_update_staging(const std::filesystem::path& staging,
                          const DiscardArchive& discard_archive) {
    std::error_code failed;
    std::filesystem::remove_all(staging, failed);
    if (failed) {
        log::update().error("Failed to clean staging dir: {}", failed.message());
    }
    discard_archive();
}

platform::Result<void> install_update(const std::filesystem::path& archive,
                                      const std::filesystem::path& program_folder,
                                      const std::filesystem::path& executable,
                                      const DiscardArchive& discard_archive) {
    auto& log = log::update();
    const std::filesystem::path staging = staging_folder(program_folder);
    std::error_code ignored;
    if (std::filesystem::exists(std::filesystem::symlink_status(staging, ignored))) {
        std::filesystem::remove_all(staging, ignored);
    }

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

    if (auto extracted = extract_update(*bytes, staging); !extracted) {
        return extracted.error();
    }
    const std::string client(CLIENT_NAME);
    const std::string server(SERVER_NAME);
    if (!is_plain_file(staging / client)) {
        clean_update_staging(staging, discard_archive);
        return platform::fail(client + " not found in update zip");
    }
    if (const int error = make_executable_and_rename(staging / client, executable); error != 0) {
        return platform::fail("Failed to replace " + client + ": " + os_text(error));
    }
    log.info("Replaced {} through rename(2)", client);

    // Renamed from the staging folder in the same program folder, never copied over the old
    // file: a running server keeps its file, and a failure leaves the old server whole.
    if (is_plain_file(staging / server)) {
        if (const int error = make_executable_and_rename(staging / server, program_folder / server);
            error != 0) {
            return platform::fail("Failed to copy " + server + ": " + os_text(error));
        }
        log.info("Copied {}", server);
    }
    clean_update_staging(staging, discard_archive);
    return {};
}

}  // namespace desktop::update
