/*
 * Loads a transport key from a path, or creates one there. An existing entry is read, trimmed and
 * decoded from hex; a missing one leads to a random key, written out as hex and returned. The two
 * branches never mix, so a file that is present but malformed gives an error and is not replaced.
 * Both zero the hex text after use, before the outcome is checked.
 */
#include "key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sodium.h>

#include "protocol/user_data.hpp"
#include "server/logging.hpp"
#include "text_file.hpp"

namespace server {
namespace {

// Room for the 64 digits with any white space an editor may add around them.
constexpr std::size_t kKeyFileBytes = 4096;

std::optional<transport::Key> decode_hex_key(std::string_view hex) {
    transport::Key key{};
    // The exact length keeps hex[2 * i + 1] in range below and turns away empty text.
    if (hex.size() != key.size() * 2) {
        return std::nullopt;
    }
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = digit(hex[2 * i]);
        const int low = digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // For "a7", high is 10 and low is 7, giving 10 * 16 + 7 = 167.
        key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
}

platform::Result<void> write_new_key_file(const std::string& path, std::string_view hex) {
    // O_EXCL with O_NOFOLLOW: never write the key through a link or into a file someone else made.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return platform::fail(std::strerror(errno));
    }
    // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
    int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    if (error == 0) {
        error = write_all(fd, hex);
    }
    // A late write error can surface at close; an earlier error is kept in preference to it.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    // A partial file left behind would count as existing on the next call and fail to decode.
    if (error != 0) {
        ::unlink(path.c_str());
        return platform::fail(std::strerror(error));
    }
    return {};
}

}  // namespace

platform::Result<transport::Key> load_or_create_key(const std::string& path) {
    auto log = logger("server::auth");
    std::error_code query_error;
    // The link itself is examined, so a dangling link counts as existing and no key is generated
    // for it.
    const bool exists =
        std::filesystem::exists(std::filesystem::symlink_status(path, query_error)) && !query_error;
    if (exists) {
        auto text = read_utf8_file(path, kKeyFileBytes);
        if (!text) {
            return platform::fail("cannot read " + path + ": " + text.error().message);
        }
        auto key = decode_hex_key(protocol::trim_white_space(*text));
        sodium_memzero(text->data(), text->size());
        if (!key) {
            return platform::fail(path + " does not contain a valid 64-hex-char key");
        }
        log->info("Loaded netcode private key from {}", path);
        return *key;
    }

    // A repeated sodium_init returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) {
        return platform::fail("the system's random source is not available");
    }
    transport::Key key{};
    randombytes_buf(key.data(), key.size());
    // One char beyond the digits, for the terminating NUL that sodium_bin2hex writes; the view
    // passed on leaves it out.
    char hex[sizeof key * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, key.data(), key.size());
    auto written = write_new_key_file(path, {hex, sizeof key * 2});
    sodium_memzero(hex, sizeof hex);
    if (!written) {
        return written.error();
    }
    log->info("Generated new netcode private key at {}", path);
    return key;
}

}  // namespace server
