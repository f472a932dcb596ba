#pragma once

// Update archives are trusted only with a detached Ed25519 signature over the whole file,
// kept beside it as "{archive}.sig": 128 hexadecimal characters, optionally a line break.

#include <array>
#include <filesystem>
#include <span>

#include "platform/result.hpp"

namespace desktop::update {

using PublicKey = std::array<unsigned char, 32>;

// The key the client trusts: TAVRUNE_UPDATE_KEY when set and not empty, else the one built
// in (empty unless the build names one). The error is "no update key" when neither exists,
// or says which of the two is not 64 hexadecimal characters.
platform::Result<PublicKey> trusted_update_key();

// Checks `{archive}.sig` against the trusted key. Every error reads
// "Update signature check failed: {}"; the caller then deletes the archive.
platform::Result<void> verify_update_signature(const std::filesystem::path& archive);
platform::Result<void> verify_update_signature(const std::filesystem::path& archive,
                                               const PublicKey& key);
// The same over archive bytes already read, so that what is checked is what gets unpacked.
platform::Result<void> verify_update_signature(std::span<const unsigned char> archive_bytes,
                                               const std::filesystem::path& signature_file,
                                               const PublicKey& key);

std::filesystem::path signature_path(const std::filesystem::path& archive);

}  // namespace desktop::update
