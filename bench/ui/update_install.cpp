// How long installing an update keeps the UI thread: a signed 50 MiB archive with a client
// and a relay server, installed into a fresh program folder each run (signature check,
// extraction, renames, cleaning).

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support/stats.hpp"
#include "desktop/update/install.hpp"
#include "desktop/update/signature.hpp"
#include "desktop/update/signed_form.hpp"
#include "desktop/version.hpp"
#include "sections.hpp"

namespace bench_ui {
namespace {

// The release after this client's own: what the installation takes as newer, in a build of
// any version.
std::string next_version() {
    // The parts are numbers, so the last one carries over properly: 1.4.9 becomes 1.4.10.
    const auto own = desktop::parse_version(desktop::built_in_version()).value();
    return std::to_string(own[0]) + "." + std::to_string(own[1]) + "." + std::to_string(own[2] + 1);
}

namespace fs = std::filesystem;

// Bytes that do not compress, as most of an executable's do not by much.
std::vector<unsigned char> noise(std::size_t size, std::uint64_t seed) {
    std::vector<unsigned char> bytes(size);
    for (auto& byte : bytes) {
        // A xorshift generator: each step depends on the whole 64-bit state. The seed must not be
        // zero, because zero shifts and xors to zero for good and the bytes would then compress to
        // almost nothing.
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        byte = static_cast<unsigned char>(seed >> 24);
    }
    return bytes;
}

void write_zip(const fs::path& path) {
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    // The entries are deflated, so that extraction has to inflate them and not just copy them.
    archive_write_set_options(writer, "zip:compression=deflate");
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
        std::fprintf(stderr, "update_install: cannot write %s\n", path.c_str());
        std::abort();
    }
    // Shifting by 20 multiplies by 1,048,576, so the two sizes are 40 and 10 MiB, the 50 MiB
    // unpacked that the result line names. That text has to follow if they change.
    const std::vector<std::pair<std::string, std::size_t>> files = {{"tavrune", 40u << 20},
                                                                    {"dovrel", 10u << 20}};
    for (const auto& [name, size] : files) {
        // Adding the size gives each file a seed of its own, so their contents differ but are the
        // same on each execution.
        const auto bytes = noise(size, 0x9E3779B97F4A7C15ull + size);
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The size goes into the entry before the header is written, and the data that follows
        // must have just that length.
        archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
        archive_write_header(writer, entry);
        archive_write_data(writer, bytes.data(), bytes.size());
        archive_entry_free(entry);
    }
    // Freeing the writer also closes it and writes the zip's directory at the end. sign reads the
    // file next, so this must come first.
    archive_write_free(writer);
}

void sign(const fs::path& archive, const unsigned char* secret_key) {
    // Reads the finished zip back from disk, because the signature covers the file's bytes and not
    // the entries packed into it.
    std::ifstream in(archive, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    unsigned char signature[crypto_sign_BYTES];
    // Installed below as the next version's archive.
    const std::string header = desktop::update::signed_header(next_version(), "linux-x64");
    crypto_sign_state state;
    crypto_sign_init(&state);
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(header.data()),
                       header.size());
    crypto_sign_update(&state, bytes.data(), bytes.size());
    crypto_sign_final_create(&state, signature, nullptr, secret_key);
    // Two digits for each of the 64 signature bytes and a terminating zero: 129 characters.
    char hex[crypto_sign_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, signature, sizeof signature);
    std::ofstream(archive.string() + ".sig") << hex << '\n';
}

}  // namespace

void update_install() {
    if (sodium_init() < 0) {
        std::abort();
    }
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(public_key, secret_key);
    char public_hex[sizeof public_key * 2 + 1];
    sodium_bin2hex(public_hex, sizeof public_hex, public_key, sizeof public_key);
    ::setenv("TAVRUNE_UPDATE_KEY", public_hex, 1);

    std::string pattern = (fs::temp_directory_path() / "bench-update-XXXXXX").string();
    // mkdtemp changes the string in place, so root is taken from it only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    const fs::path root = pattern;
    const fs::path source = root / "source.zip";
    // Packed and signed once; each run then works on copies of this pair.
    write_zip(source);
    sign(source, secret_key);
    const double archive_mib = static_cast<double>(fs::file_size(source)) / (1 << 20);

    std::vector<double> runs;
    // Eleven runs leave ten samples, as the first is not recorded.
    for (int run = 0; run < 11; ++run) {
        const fs::path program = root / ("program" + std::to_string(run));
        fs::create_directories(program);
        // Gives the installation an existing program file to replace, as on a user's machine.
        std::ofstream(program / "tavrune") << "old";
        const fs::path archive = program / ("tavrune-v" + next_version() + "-linux-x64.zip");
        // The copies are made before the clock starts and are fresh for each run, since discard
        // removes them.
        fs::copy_file(source, archive);
        fs::copy_file(source.string() + ".sig", archive.string() + ".sig");

        const auto start = std::chrono::steady_clock::now();
        // The bench copied the archive there itself: it is its own to remove.
        const auto discard = [&archive] {
            fs::remove(archive);
            fs::remove(archive.string() + ".sig");
        };
        // Handed discard as its last argument, so removing the archive and its signature counts as
        // part of the time when the installation calls it.
        const auto installed =
            desktop::update::install_update(archive, program, program / "tavrune", discard);
        const std::chrono::duration<double, std::milli> spent =
            std::chrono::steady_clock::now() - start;
        // Looked at after the clock has stopped. A failed installation ends the bench, as its time
        // would say nothing about a complete one.
        if (!installed) {
            std::fprintf(stderr, "update_install: %s\n", installed.error().message.c_str());
            std::abort();
        }
        if (run > 0) {  // the first run warms the page cache
            runs.push_back(spent.count());
        }
        // Done outside the timing, so that the unpacked files of eleven runs don't gather on the
        // disk.
        fs::remove_all(program);
    }
    std::vector<double> checks;
    // Checks the source pair again and again, with nothing copied or extracted. The file has
    // already been read by sign and by the copying, so no run is dropped as a warm-up.
    for (int run = 0; run < 10; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (!desktop::update::verify_update_signature(
                source, desktop::update::signature_path(source), next_version())) {
            std::abort();
        }
        const std::chrono::duration<double, std::milli> spent =
            std::chrono::steady_clock::now() - start;
        checks.push_back(spent.count());
    }
    ::unsetenv("TAVRUNE_UPDATE_KEY");
    fs::remove_all(root);
    std::printf(
        "update install (%.1f MiB archive, 50 MiB unpacked): median %.1f ms, max %.1f ms "
        "over %zu runs\n",
        archive_mib, bench_support::percentile(runs, 0.5), bench_support::percentile(runs, 1.0),
        runs.size());
    std::printf("  of which reading the archive and checking its signature: median %.1f ms\n",
                bench_support::percentile(checks, 0.5));
}

}  // namespace bench_ui
