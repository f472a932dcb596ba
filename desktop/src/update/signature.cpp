/*
 * Decides whether an update archive is acceptable, by a detached signature made over a header and
 * the archive's bytes. The verify_update_signature overloads feed one another: the one taking an
 * archive path loads the key and the bytes, the next reads the signature file, and the one taking
 * signature text does the cryptographic check. require_newer_version is a separate gate that none
 * of them calls, so a caller wanting both must ask for both.
 */
#include "desktop/update/signature.hpp"

#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "desktop/update/extract.hpp"
#include "desktop/update/install.hpp"
#include "desktop/update/signed_form.hpp"
#include "desktop/version.hpp"

#ifndef TAVRUNE_BUILT_IN_UPDATE_KEY
#define TAVRUNE_BUILT_IN_UPDATE_KEY ""
#endif

namespace desktop::update {
namespace {

constexpr std::string_view FAILED = "Update signature check failed: ";

platform::Error signature_error(const std::string& reason) {
    return platform::fail(std::string(FAILED) + reason);
}

// Exactly 2 × out.size() hexadecimal characters.
bool parse_hex(std::string_view text, std::span<unsigned char> out) {
    // Checked first, so a 32-byte key needs exactly 64 characters and a 64-byte signature 128.
    if (text.size() != out.size() * 2) {
        return false;
    }
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium_hex2bin may report success after stopping at the first
    // character that is not a digit. The length and end comparisons turn such a partial parse into
    // a failure.
    return sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          &end) == 0 &&
           length == out.size() && end == text.data() + text.size();
}

}  // namespace

std::filesystem::path signature_path(const std::filesystem::path& archive) {
    std::filesystem::path sig = archive;
    // Appends to the file name itself: "a.zip" becomes "a.zip.sig", where replacing the extension
    // would lose ".zip".
    sig += ".sig";
    return sig;
}

platform::Result<PublicKey> trusted_update_key() {
    PublicKey key{};
    if (const char* from_environment = std::getenv("TAVRUNE_UPDATE_KEY");
        from_environment != nullptr && *from_environment != '\0') {
        // A key set in the environment takes precedence over the built-in one. If it is malformed
        // the call fails; it does not fall back to the built-in key.
        if (!parse_hex(from_environment, key)) {
            return platform::fail("TAVRUNE_UPDATE_KEY is not 64 hexadecimal characters");
        }
        return key;
    }
    constexpr std::string_view built_in = TAVRUNE_BUILT_IN_UPDATE_KEY;
    if (built_in.empty()) {
        // check_version compares the message with this constant to tell a build without a key from
        // a malformed key, so the text must be passed on unchanged.
        return platform::fail(std::string(NO_UPDATE_KEY));
    }
    if (!parse_hex(built_in, key)) {
        return platform::fail("the built-in update key is not 64 hexadecimal characters");
    }
    return key;
}

platform::Result<void> require_newer_version(std::string_view version) {
    const auto offered = parse_version(version);
    const auto own = parse_version(built_in_version());
    // Refuses an equal version as well as an older one, and also refuses when either text does not
    // parse.
    if (!offered || !own || *offered <= *own) {
        return platform::fail("Update refused: " + std::string(version) + " is not newer than " +
                              std::string(built_in_version()));
    }
    return {};
}

platform::Result<void> verify_update_signature(std::span<const unsigned char> archive_bytes,
                                               const std::filesystem::path& signature_file,
                                               std::string_view version, const PublicKey& key) {
    std::ifstream in(signature_file, std::ios::binary);
    if (!in) {
        return signature_error("cannot read " + signature_file.string());
    }
    // A valid file is 128 characters and a line break; a few more bytes tell a longer one.
    std::string text(132, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reading fewer than 132 bytes puts the stream in a failed state, which is normal here, so the
    // count decides and not the stream. A signature ending in "\n" leaves 129 characters.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return verify_update_signature(archive_bytes, text, signature_file.string(), version, key);
}

platform::Result<void> verify_update_signature(std::span<const unsigned char> archive_bytes,
                                               std::string_view signature_text,
                                               std::string_view signature_name,
                                               std::string_view version, const PublicKey& key) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) {
        return signature_error("libsodium cannot start");
    }
    std::string_view text = signature_text;
    // Removes one line break at most. "\r\n" is tested first because it also ends in "\n";
    // otherwise the "\r" would stay and make 129 characters.
    if (text.ends_with("\r\n")) {
        text.remove_suffix(2);
    } else if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    if (!parse_hex(text, signature)) {
        return signature_error(std::string(signature_name) + " is not 128 hexadecimal characters");
    }
    if (!fits_signed_header(version)) {
        return signature_error("the version text cannot be signed");
    }
    // The header is built from the version and the platform word, so a signature made with a
    // different header does not verify for this one.
    const std::string header = signed_header(version, PLATFORM_WORD);
    crypto_sign_state state;
    crypto_sign_init(&state);
    // The signer must have fed the same order, header and then archive. Both calls extend one
    // running hash, so how the bytes are split between calls does not matter.
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(header.data()),
                       header.size());
    crypto_sign_update(&state, archive_bytes.data(), archive_bytes.size());
    if (crypto_sign_final_verify(&state, signature.data(), key.data()) != 0) {
        return signature_error("the signature does not match the update key");
    }
    return {};
}

platform::Result<void> verify_update_signature(const std::filesystem::path& archive,
                                               const std::filesystem::path& signature_file,
                                               std::string_view version) {
    const auto key = trusted_update_key();
    // The key is settled before the archive is read, so a missing key costs no large read. Its
    // message has no prefix yet; signature_error adds it.
    if (!key) {
        return signature_error(key.error().message);
    }
    auto bytes = read_update_archive(archive);
    if (!bytes) {
        return signature_error(bytes.error().message);
    }
    return verify_update_signature(*bytes, signature_file, version, *key);
}

}  // namespace desktop::update
