#pragma once

// Update archives are trusted only with a detached Ed25519ph signature over the signed form
// (desktop/update/signed_form.hpp: the version they are offered as, the platform, then the
// whole file), kept beside them as "{archive}.sig": 128 hexadecimal characters, optionally a
// line break. Only versions newer than this client's are taken.

#include <array>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/result.hpp"

namespace desktop::update {

using PublicKey = std::array<unsigned char, 32>;

inline constexpr std::string_view NO_UPDATE_KEY = "no update key";

// The key the client trusts: TAVRUNE_UPDATE_KEY when set and not empty, else the one built
// in (empty unless the build names one). The error is NO_UPDATE_KEY when neither exists, or
// says which of the two is not 64 hexadecimal characters.
platform::Result<PublicKey> trusted_update_key();

// "Update refused: {version} is not newer than {own}" unless the version text parses and is
// newer than the client's own.
platform::Result<void> require_newer_version(std::string_view version);

// Checks the signature file (`signature_path(archive)` beside an installed archive, a file of
// its own while it downloads) against the trusted key for the archive offered as `version` for
// this client's platform. Every error reads "Update signature check failed: {}"; the caller
// then deletes the archive.
platform::Result<void> verify_update_signature(const std::filesystem::path& archive,
                                               const std::filesystem::path& signature_file,
                                               std::string_view version);
// The same over archive bytes already read, so that what is checked is what gets unpacked.
platform::Result<void> verify_update_signature(std::span<const unsigned char> archive_bytes,
                                               const std::filesystem::path& signature_file,
                                               std::string_view version, const PublicKey& key);
// The same over the signature file's text already read, which the errors call
// `signature_name`.
platform::Result<void> verify_update_signature(std::span<const unsigned char> archive_bytes,
                                               std::string_view signature_text,
                                               std::string_view signature_name,
                                               std::string_view version, const PublicKey& key);

std::filesystem::path signature_path(const std::filesystem::path& archive);

}  // namespace desktop::update
