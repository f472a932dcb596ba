// update-sign keygen SECRET PUBLIC: a new key pair; the secret key file readable by its owner
// alone, the public key as the 64 hexadecimal characters the client's build takes.
// update-sign sign SECRET ARCHIVE VERSION PLATFORM: ARCHIVE.sig, the detached Ed25519ph
// signature of the signed form: the archive offered as VERSION (exactly the text the update
// server's "/version" answers) for PLATFORM (e.g. linux-x64), then the whole file.
// Exit status 0 on success, 1 on a failure, 2 on a wrong command line.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "desktop/update/signed_form.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: update-sign keygen SECRET PUBLIC\n"
                 "       update-sign sign SECRET ARCHIVE VERSION PLATFORM\n");
    return 2;
}

int failure(const std::string& what) {
    std::fprintf(stderr, "update-sign: %s\n", what.c_str());
    return 1;
}

std::string to_hex(std::span<const unsigned char> bytes) {
    std::string hex(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    hex.pop_back();
    return hex;
}

// Writes the text to a new file of the given mode; an existing file is never overwritten,
// so that a key is not lost by a repeated command.
bool write_new_file(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        const int saved = errno;
        ::unlink(path.c_str());
        errno = saved;
    }
    return ok;
}

int keygen(const std::string& secret_path, const std::string& public_path) {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(public_key, secret_key);
    std::string secret_text = to_hex(secret_key) + "\n";
    sodium_memzero(secret_key, sizeof secret_key);
    const bool secret_written = write_new_file(secret_path, secret_text, 0600);
    const int secret_errno = errno;
    sodium_memzero(secret_text.data(), secret_text.size());
    if (!secret_written) {
        return failure("cannot write " + secret_path + ": " + std::strerror(secret_errno));
    }
    if (!write_new_file(public_path, to_hex(public_key) + "\n", 0644)) {
        return failure("cannot write " + public_path + ": " + std::strerror(errno));
    }
    return 0;
}

bool read_file(const std::string& path, std::vector<unsigned char>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int sign(const std::string& secret_path, const std::string& archive_path,
         const std::string& version, const std::string& platform) {
    if (!desktop::update::fits_signed_header(version) ||
        !desktop::update::fits_signed_header(platform)) {
        return failure("the version and the platform must not be empty");
    }
    std::vector<unsigned char> secret_text;
    if (!read_file(secret_path, secret_text)) {
        return failure("cannot read " + secret_path);
    }
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    std::size_t length = 0;
    const char* end = nullptr;
    const char* text = reinterpret_cast<const char*>(secret_text.data());
    const bool parsed = sodium_hex2bin(secret_key, sizeof secret_key, text, secret_text.size(),
                                       "\r\n", &length, &end) == 0 &&
                        length == sizeof secret_key;
    sodium_memzero(secret_text.data(), secret_text.size());
    if (!parsed) {
        sodium_memzero(secret_key, sizeof secret_key);
        return failure(secret_path + " does not hold a secret key");
    }
    std::vector<unsigned char> archive;
    if (!read_file(archive_path, archive)) {
        sodium_memzero(secret_key, sizeof secret_key);
        return failure("cannot read " + archive_path);
    }
    const std::string header = desktop::update::signed_header(version, platform);
    crypto_sign_state state;
    crypto_sign_init(&state);
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(header.data()),
                       header.size());
    crypto_sign_update(&state, archive.data(), archive.size());
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_final_create(&state, signature, nullptr, secret_key);
    sodium_memzero(secret_key, sizeof secret_key);

    const std::string sig_path = archive_path + ".sig";
    std::ofstream out(sig_path, std::ios::binary | std::ios::trunc);
    out << to_hex(signature) << '\n';
    out.close();
    if (!out) {
        return failure("cannot write " + sig_path);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    if (!(command == "keygen" && argc == 4) && !(command == "sign" && argc == 6)) {
        return usage();
    }
    if (sodium_init() < 0) {
        return failure("libsodium cannot start");
    }
    if (command == "keygen") {
        return keygen(argv[2], argv[3]);
    }
    return sign(argv[2], argv[3], argv[4], argv[5]);
}
