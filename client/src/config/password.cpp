/*
 * Keeps a random key in a file and uses it to turn a password into storable text and back.
 * load_password_key comes first: it initialises libsodium and yields the key that seal_password
 * and open_password need. Stored text goes through sealed_bytes for both is_sealed_password and
 * open_password, so the two agree on which form counts as sealed. Local arrays holding key bytes
 * are wiped before their function returns.
 */
#include "config/password.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "config/safe_file.hpp"
#include "log.hpp"

namespace client::config {
namespace {

constexpr std::array<unsigned char, 4> MARKER = {'t', 'v', 'p', 1};
// 4 marker bytes and a 24-byte nonce make 28, the offset at which the ciphertext starts.
constexpr std::size_t HEADER_BYTES = MARKER.size() + crypto_secretbox_NONCEBYTES;
constexpr int BASE64 = sodium_base64_VARIANT_ORIGINAL;

std::optional<PasswordKey> read_key(const std::filesystem::path& file) {
    // Without blocking, so that a FIFO in its place cannot hold the client up.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    PasswordKey::Bytes bytes{};
    struct stat info {};
    // The check is made on the open descriptor, not on the path, so it describes the very file
    // that is read below.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              info.st_size == static_cast<off_t>(bytes.size());
    std::size_t got = 0;
    while (ok && got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes before the key is full means the file shrank after the size check; that
        // counts as a failure too.
        ok = n > 0;
        got += ok ? static_cast<std::size_t>(n) : 0;
    }
    ::close(fd);
    std::optional<PasswordKey> key;
    if (ok) {
        // The key takes its own copy, so the local array can be wiped right after.
        key.emplace(bytes);
    }
    sodium_memzero(bytes.data(), bytes.size());
    return key;
}

// A regular file that read_key refused (cut short, too long, unreadable) is moved aside, so
// that a new key can be made in its place; links and other kinds are left alone.
void set_aside_damaged_key(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return;
    }
    std::filesystem::path backup = file;
    backup += ".bak";
    if (::rename(file.c_str(), backup.c_str()) != 0) {
        return;
    }
    logger("client::config")
        .warn("Settings key {} could not be used; kept it as {} and made a new one", file.string(),
              backup.string());
}

// False when the file exists already or cannot be written whole.
bool create_key(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    PasswordKey::Bytes bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    const bool ok =
        write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
            .ok() &&
        ::fsync(fd) == 0;
    sodium_memzero(bytes.data(), bytes.size());
    // close comes first in the condition so that it runs even after a failed write. Removing the
    // file keeps a partial key from being found by the next load.
    if (::close(fd) != 0 || !ok) {
        ::unlink(file.c_str());
        return false;
    }
    return true;
}

// The decoded bytes of a standard padded base64 text, or none.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    // Room for 3 bytes per 4 characters, plus 3 spare: 60 characters get 48 bytes and decode to at
    // most 45.
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored, and because an end pointer is passed, decoding may stop early
    // without an error. Comparing end with the end of the text is what rejects trailing
    // characters.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, BASE64) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

std::optional<std::vector<unsigned char>> sealed_bytes(std::string_view stored) {
    auto bytes = decode_base64(stored);
    // The shortest sealed value is 28 + 16 = 44 bytes, an empty password. The size test must
    // precede the marker comparison, which reads from the front of the buffer.
    if (!bytes || bytes->size() < HEADER_BYTES + crypto_secretbox_MACBYTES ||
        !std::equal(MARKER.begin(), MARKER.end(), bytes->begin())) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::optional<PasswordKey> load_password_key(const std::filesystem::path& folder,
                                             KeyAccess access) {
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    const std::filesystem::path file = folder / KEY_FILE_NAME;
    if (auto key = read_key(file)) {
        return key;
    }
    // With ExistingOnly the condition ends before any folder is made, so such a call leaves the
    // disk unchanged.
    if (access == KeyAccess::ExistingOnly || !create_private_folders(folder).ok()) {
        return std::nullopt;
    }
    set_aside_damaged_key(file);
    if (!create_key(file)) {
        return std::nullopt;
    }
    // The key is read back from disk, so what is returned has passed the same checks as on any
    // later load.
    return read_key(file);
}

std::string seal_password(std::string_view password, const PasswordKey& key) {
    // A 10-byte password gives 28 + 16 + 10 = 54 bytes, which become 72 base64 characters.
    std::vector<unsigned char> sealed(HEADER_BYTES + crypto_secretbox_MACBYTES + password.size());
    std::copy(MARKER.begin(), MARKER.end(), sealed.begin());
    unsigned char* nonce = sealed.data() + MARKER.size();
    // A nonce must not repeat under one key, so each call draws a new one; sealing the same
    // password twice gives different texts.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(sealed.data() + HEADER_BYTES,
                          reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                          nonce, key.data());
    std::string text(sodium_base64_encoded_len(sealed.size(), BASE64), '\0');
    sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), BASE64);
    text.pop_back();  // the terminating zero
    return text;
}

bool is_sealed_password(std::string_view stored) {
    return sealed_bytes(stored).has_value();
}

std::optional<std::string> open_password(std::string_view stored, const PasswordKey& key) {
    const auto sealed = sealed_bytes(stored);
    if (!sealed) {
        return std::nullopt;
    }
    // Neither subtraction can wrap, since sealed_bytes guarantees at least 44 bytes. For 54 bytes,
    // 26 are ciphertext with its tag and 10 are password.
    const std::size_t cipher_bytes = sealed->size() - HEADER_BYTES;
    std::string password(cipher_bytes - crypto_secretbox_MACBYTES, '\0');
    // The tag is verified as part of opening, so a different key or a changed byte ends here
    // instead of yielding garbage.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(password.data()),
                                   sealed->data() + HEADER_BYTES, cipher_bytes,
                                   sealed->data() + MARKER.size(), key.data()) != 0) {
        return std::nullopt;
    }
    return password;
}

}  // namespace client::config
