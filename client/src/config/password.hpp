#pragma once

// The token password is kept in the file only sealed with libsodium's secretbox under a
// random key in "settings.key" beside the settings file. The stored form is standard padded
// base64 of a marker, the nonce and the ciphertext, so that it can be told from the plain
// password of an older file.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sodium.h>

namespace client::config {

inline constexpr std::string_view KEY_FILE_NAME = "settings.key";

// Wiped when it goes away.
class PasswordKey {
  public:
    using Bytes = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

    explicit PasswordKey(const Bytes& bytes) : bytes_(bytes) {}
    PasswordKey(const PasswordKey& other) : bytes_(other.bytes_) {}
    PasswordKey& operator=(const PasswordKey&) = delete;
    ~PasswordKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

    const unsigned char* data() const { return bytes_.data(); }

  private:
    Bytes bytes_;
};

enum class KeyAccess { ExistingOnly, CreateIfMissing };

// The key in folder/settings.key: a regular file of exactly 32 bytes, never reached through
// a symbolic link. Created (folder 0700, file 0600, exclusive) when asked and missing; a
// regular file that cannot be used is then first kept as settings.key.bak, with a warning.
std::optional<PasswordKey> load_password_key(const std::filesystem::path& folder, KeyAccess access);

std::string seal_password(std::string_view password, const PasswordKey& key);

// True when the stored value has the sealed form (it may still fail to open).
bool is_sealed_password(std::string_view stored);
// The password, or none when the value is not sealed under this key.
std::optional<std::string> open_password(std::string_view stored, const PasswordKey& key);

}  // namespace client::config
