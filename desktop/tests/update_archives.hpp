#pragma once

// Update archives for the installation tests: zips made by tools/update-test-zip from a list
// of entries, signed with a key pair that the real update-sign made, and a listing of a
// whole folder tree to see what an installation wrote where.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "desktop/update/install.hpp"
#include "desktop/update/signature.hpp"
#include "ui/testing/process.hpp"

namespace desktop::testing {

struct ZipEntry {
    std::string name;
    std::string text;
    std::string method = "deflate";
    std::string kind = "file";
    bool encrypted = false;
    bool corrupt = false;
    bool zip64 = false;
    std::uint64_t declared_size = 0;  // 0: the real size
    int method_code = -1;             // another method number in the headers, data stored
};

// In one read: a sanitizer build's client is hundreds of megabytes, which a character at a time
// takes a minute.
inline std::string read_file(const std::filesystem::path& path) {
    std::error_code failed;
    const auto size = std::filesystem::file_size(path, failed);
    std::ifstream in(path, std::ios::binary);
    if (failed || !in) {
        return {};
    }
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// An archive that stands for the client's own download: discarded with its signature by name.
inline update::DiscardArchive discard_by_name(const std::filesystem::path& archive) {
    return [archive] {
        std::filesystem::remove(archive);
        std::filesystem::remove(update::signature_path(archive));
    };
}

// Runs a program to its end and says whether it exited with status 0.
inline bool run_to_end(std::vector<std::string> argv) {
    ui::testing::Process process(std::move(argv));
    return process.wait_exit(60) == 0;
}

// Writes the archive; content above a few KiB goes through a file beside it.
inline void make_zip(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries) {
    nlohmann::json list = nlohmann::json::array();
    int index = 0;
    for (const auto& entry : entries) {
        nlohmann::json item = {{"name", entry.name},       {"method", entry.method},
                               {"kind", entry.kind},       {"encrypted", entry.encrypted},
                               {"corrupt", entry.corrupt}, {"zip64", entry.zip64}};
        const auto content = archive.string() + ".content" + std::to_string(index++);
        write_file(content, entry.text);
        item["file"] = content;
        if (entry.method_code >= 0) {
            item["method_code"] = entry.method_code;
        }
        if (entry.declared_size != 0) {
            item["declared_size"] = entry.declared_size;
        }
        list.push_back(item);
    }
    const auto spec = archive.string() + ".json";
    write_file(spec, nlohmann::json{{"entries", list}}.dump());
    ASSERT_TRUE(
        run_to_end({"/usr/bin/python3",
                    std::string(PROJECT_SOURCE_DIR) + "/tools/update-test-zip/update-test-zip",
                    spec, archive.string()}))
        << "update-test-zip failed for " << spec;
    std::filesystem::remove(spec);
    for (int i = 0; i < index; ++i) {
        std::filesystem::remove(archive.string() + ".content" + std::to_string(i));
    }
}

// A key pair made by update-sign in `folder`; the public key as its 64 hex characters.
struct SigningKey {
    std::filesystem::path secret;
    std::string public_hex;

    static SigningKey make(const std::filesystem::path& folder, const std::string& name) {
        SigningKey key;
        key.secret = folder / (name + ".secret");
        const auto public_file = folder / (name + ".public");
        EXPECT_TRUE(run_to_end({std::string(PROJECT_BIN_DIR) + "/update-sign", "keygen",
                                key.secret.string(), public_file.string()}));
        key.public_hex = read_file(public_file);
        if (!key.public_hex.empty() && key.public_hex.back() == '\n') {
            key.public_hex.pop_back();
        }
        return key;
    }

    // Signed as offered under `version` for `platform`.
    void sign(const std::filesystem::path& archive, const std::string& version,
              const std::string& platform = "linux-x64") const {
        EXPECT_TRUE(run_to_end({std::string(PROJECT_BIN_DIR) + "/update-sign", "sign",
                                secret.string(), archive.string(), version, platform}));
    }
    // Signed for the version and platform that its name "tavrune-v{version}-{platform}.zip"
    // gives, as a release is.
    void sign(const std::filesystem::path& archive) const {
        const std::string name = archive.filename().string();
        const std::string prefix = "tavrune-v";
        const std::size_t dash = name.find('-', prefix.size());  // versions hold no '-'
        ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".zip") &&
                    dash != std::string::npos && dash > prefix.size())
            << name;
        sign(archive, name.substr(prefix.size(), dash - prefix.size()),
             name.substr(dash + 1, name.size() - dash - 1 - 4));
    }
};

// TAVRUNE_UPDATE_KEY for the length of a test; an empty value stands for a keyless build.
class EnvironmentKey {
  public:
    explicit EnvironmentKey(const std::string& hex) {
        ::setenv("TAVRUNE_UPDATE_KEY", hex.c_str(), 1);
    }
    ~EnvironmentKey() { ::unsetenv("TAVRUNE_UPDATE_KEY"); }
    EnvironmentKey(const EnvironmentKey&) = delete;
    EnvironmentKey& operator=(const EnvironmentKey&) = delete;
};

// Every path under `root`, relative, folders with a trailing '/', links with " -> target".
inline std::set<std::string> tree_listing(const std::filesystem::path& root) {
    std::set<std::string> listing;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        std::string name = std::filesystem::relative(item.path(), root).string();
        if (item.is_symlink()) {
            name += " -> " + std::filesystem::read_symlink(item.path()).string();
        } else if (item.is_directory()) {
            name += "/";
        }
        listing.insert(name);
    }
    return listing;
}

inline unsigned file_mode(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

}  // namespace desktop::testing
