/*
 * Unpacks an update zip, held in memory, into a staging folder through libarchive. Entries whose
 * name or type does not fit are skipped with a warning, while an unreadable, encrypted or
 * oversized one ends the extraction with an error. Files finished before such an error stay in the
 * folder for the caller to deal with. Reading the archive is a step of its own, so a caller can
 * check the very bytes that are then unpacked.
 */
#include "desktop/update/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "desktop/update/install.hpp"
#include "entry_name.hpp"
#include "log.hpp"
#include "unique_fd.hpp"

namespace desktop::update {
namespace {

constexpr std::size_t COPY_STEP = 8 * 1024;

std::string os_text(int error) {
    return std::generic_category().message(error);
}

std::string archive_text(archive* reader) {
    // libarchive returns null here when it has recorded no error text, and a std::string must not
    // be built from null.
    const char* text = archive_error_string(reader);
    return text != nullptr ? text : "unknown error";
}

struct ArchiveCloser {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ArchiveCloser>;

// libarchive ends an entry's name at a NUL byte. Whether the name stored in the entry's
// local header goes on past it is looked up there; the name written is libarchive's, which
// is checked as well.
bool name_goes_on_past_nul(std::span<const unsigned char> bytes, la_int64_t header_offset,
                           std::string_view name) {
    constexpr std::size_t FIXED_PART = 30;
    // The offset is compared with the size first, so that the subtraction cannot wrap. False here
    // means only that no longer name was found.
    if (header_offset < 0 || static_cast<std::uint64_t>(header_offset) > bytes.size() ||
        bytes.size() - static_cast<std::size_t>(header_offset) < FIXED_PART) {
        return false;
    }
    const unsigned char* header = bytes.data() + header_offset;
    if (std::memcmp(header, "PK\3\4", 4) != 0) {
        return false;
    }
    // The name's length is a little-endian 16-bit number at byte 26 of a zip local header: bytes
    // 0x0C 0x01 give 12 + 256 = 268. The name itself follows the 30 fixed bytes.
    const std::size_t length = header[26] | (std::size_t{header[27]} << 8);
    if (bytes.size() - static_cast<std::size_t>(header_offset) - FIXED_PART < length) {
        return false;
    }
    const std::string_view stored(reinterpret_cast<const char*>(header + FIXED_PART), length);
    // A stored "a.txt\0.exe" that libarchive reports as "a.txt" gives true. The size test comes
    // first because it keeps the index in range.
    return stored.size() > name.size() && stored.starts_with(name) && stored[name.size()] == '\0';
}

platform::Error entry_too_large(const std::filesystem::path& output) {
    return platform::fail("Failed to extract " + output.string() + ": entry too large");
}

// Copies the current entry's data into `fd`; the error text is the reason alone.
platform::Result<std::uint64_t> copy_entry(archive* reader, int fd, std::uint64_t cap,
                                           const std::filesystem::path& output) {
    unsigned char buffer[COPY_STEP];
    std::uint64_t written = 0;
    for (;;) {
        const la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
        // ARCHIVE_RETRY is itself negative, so it has to be tested before the general error case.
        if (got == ARCHIVE_RETRY) {
            continue;
        }
        if (got < 0) {
            return platform::fail("Failed to extract " + output.string() + ": " +
                                  archive_text(reader));
        }
        if (got == 0) {
            return written;
        }
        written += static_cast<std::uint64_t>(got);
        // Counted before the write, so the file does not grow past the cap. With a cap of 10000, a
        // first block of 8192 is written; a second of the same size makes 16384 and fails
        // unwritten.
        if (written > cap) {
            return entry_too_large(output);
        }
        if (const int error = write_all(fd, buffer, static_cast<std::size_t>(got)); error != 0) {
            return platform::fail("Failed to extract " + output.string() + ": " + os_text(error));
        }
    }
}

}  // namespace

// Returns 0 or the errno. write(2) may take only part of the data, so the loop moves on by what
// was taken and repeats a call that a signal interrupted. A size of 0 succeeds without a call.
int write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

platform::Result<std::vector<unsigned char>> read_update_archive(
    const std::filesystem::path& archive) {
    const auto open_error = [&](const std::string& reason) {
        return platform::fail("Failed to open " + archive.string() + ": " + reason);
    };
    UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // The open descriptor is examined, not the path, so type and size belong to the file that is
    // then read. The errno is that of whichever of the two calls failed.
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        return open_error(os_text(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return open_error("not a regular file");
    }
    // Checked before the buffer is allocated, since the buffer takes its size from this number.
    if (static_cast<std::uintmax_t>(info.st_size) > MAX_ARCHIVE_BYTES) {
        return open_error("larger than 256 MiB");
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    // Reads at most the size seen above: bytes added to the file meanwhile are left out, and a
    // file that got shorter shrinks the result.
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return open_error(os_text(errno));
        }
        if (n == 0) {
            bytes.resize(filled);  // shrank while being read
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

platform::Result<void> extract_update(const std::filesystem::path& archive,
                                      const std::filesystem::path& staging, ExtractLimits limits) {
    auto bytes = read_update_archive(archive);
    if (!bytes) {
        return bytes.error();
    }
    return extract_update(*bytes, staging, limits);
}

platform::Result<void> extract_update(std::span<const unsigned char> archive_bytes,
                                      const std::filesystem::path& staging, ExtractLimits limits) {
    Reader reader(archive_read_new());
    if (!reader) {
        return platform::fail("Failed to read zip: out of memory");
    }
    archive_read_support_format_zip_seekable(reader.get());
    // libarchive reads from the caller's memory without copying it, so the bytes must outlive the
    // reader.
    if (archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) !=
        ARCHIVE_OK) {
        return platform::fail("Failed to read zip: " + archive_text(reader.get()));
    }

    std::error_code created;
    std::filesystem::create_directories(staging, created);
    // Files are later created relative to this descriptor, so they land in this folder even if its
    // path comes to name another. O_NOFOLLOW makes the open fail when the last part of the path is
    // a link.
    UniqueFd folder(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (created || !folder) {
        return platform::fail("Failed to create staging dir: " +
                              (created ? created.message() : os_text(errno)));
    }

    auto& log = log::update();
    std::uint64_t total = 0;
    // The index counts skipped entries too, so the number in a message is the entry's place in the
    // order libarchive delivers them.
    for (std::size_t index = 0;; ++index) {
        archive_entry* entry = nullptr;
        const int header = archive_read_next_header(reader.get(), &entry);
        if (header == ARCHIVE_EOF) {
            return {};
        }
        const auto entry_error = [&](const std::string& reason) {
            return platform::fail("Failed to read zip entry " + std::to_string(index) + ": " +
                                  reason);
        };
        // The codes below ARCHIVE_WARN are ARCHIVE_FAILED and ARCHIVE_FATAL. After a mere warning
        // the entry can still be used.
        if (header < ARCHIVE_WARN) {
            return entry_error(archive_text(reader.get()));
        }
        if (archive_entry_is_encrypted(entry)) {
            return entry_error("the entry is password-protected");
        }
        const char* pathname = archive_entry_pathname(entry);
        // libarchive may have no name to give; the empty one put in its place is then skipped as
        // "empty name".
        const std::string_view name = pathname != nullptr ? pathname : "";
        auto reason = skip_reason(name);
        if (!reason && name_goes_on_past_nul(archive_bytes,
                                             archive_read_header_position(reader.get()), name)) {
            reason = "NUL in the name";
        }
        if (!reason && (archive_entry_filetype(entry) != AE_IFREG ||
                        archive_entry_hardlink(entry) != nullptr)) {
            reason = "not a regular file";
        }
        if (reason) {
            log.warn("Skipped zip entry {}: {}", index, *reason);
            // Keeps the reader's position at the next entry's header.
            archive_read_data_skip(reader.get());
            continue;
        }
        const std::filesystem::path output = staging / std::string(name);
        // Each entry may use its own limit or what is left of the total, whichever is less. With
        // limits of 100 and 250 and 180 bytes already written, the cap is 70. The total cannot
        // pass its limit, so the subtraction does not wrap.
        const std::uint64_t cap = std::min(limits.entry_bytes, limits.total_bytes - total);
        // Refuses by the declared size before a file is created. The size may be unset or wrong,
        // so copy_entry() counts the actual bytes as well.
        if (archive_entry_size_is_set(entry) &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > cap) {
            return entry_too_large(output);
        }
        const std::string file_name(name);
        // A repeated name overwrites the earlier file, though both count towards the total. A link
        // already at that name makes the open fail. The mode has no execute bit; install_update()
        // sets it on the programs.
        UniqueFd file(::openat(folder.get(), file_name.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file) {
            return platform::fail("Failed to create " + output.string() + ": " + os_text(errno));
        }
        auto copied = copy_entry(reader.get(), file.get(), cap, output);
        // Some write errors show only on closing, so a failed close counts as a failed extraction
        // and the file is removed below.
        if (copied && file.close() != 0) {
            copied = platform::fail("Failed to extract " + output.string() + ": " + os_text(errno));
        }
        if (!copied) {
            // What was written of a broken entry is never used.
            ::unlinkat(folder.get(), file_name.c_str(), 0);
            return copied.error();
        }
        total += *copied;
        log.info("Extracted: {}", output.string());
    }
}

}  // namespace desktop::update
