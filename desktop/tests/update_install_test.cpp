#include "desktop/update/install.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/update/extract.hpp"
#include "e2e/relay_e2e.hpp"
#include "test_support/log_capture.hpp"
#include "test_versions.hpp"
#include "ui/testing/process.hpp"
#include "update/unique_fd.hpp"
#include "update_archives.hpp"

// The installation's file calls as it makes them. This program's own fsync, rename and flock
// take the C library's place for all code linked into it: each tells the watch that a test
// holds, if any, then hands the call on.
namespace watched_calls {
namespace {

// "fsync PATH", "rename FROM TO" or "lock PATH" (an exclusive flock that waits), each path as
// /proc names the descriptor's file.
using Seen = std::function<void(const std::string& call)>;
std::mutex mutex;
Seen* watch = nullptr;
std::string failing;

std::string path_of(int fd) {
    std::array<char, 4096> path{};
    const auto length =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size() - 1);
    return length < 0 ? "?" : std::string(path.data(), static_cast<std::size_t>(length));
}

void tell(const std::string& call) {
    const std::lock_guard hold(mutex);
    if (watch) {
        (*watch)(call);
    }
}

template <class Function>
Function* real(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// Watches the calls for as long as it lives.
class Watch {
  public:
    explicit Watch(Seen seen) : seen_(std::move(seen)) {
        const std::lock_guard hold(mutex);
        watch = &seen_;
    }
    ~Watch() {
        const std::lock_guard hold(mutex);
        watch = nullptr;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

  private:
    Seen seen_;
};

// The fsync of this path fails with EIO while it lives, as a failing disk may make it.
class FailingFsync {
  public:
    explicit FailingFsync(std::string path) {
        const std::lock_guard hold(mutex);
        failing = std::move(path);
    }
    ~FailingFsync() {
        const std::lock_guard hold(mutex);
        failing.clear();
    }
    FailingFsync(const FailingFsync&) = delete;
    FailingFsync& operator=(const FailingFsync&) = delete;
};

bool failing_fsync(const std::string& path) {
    const std::lock_guard hold(mutex);
    return !failing.empty() && path == failing;
}

}  // namespace
}  // namespace watched_calls

extern "C" int fsync(int fd) {
    static auto* const next = watched_calls::real<int(int)>("fsync");
    const std::string path = watched_calls::path_of(fd);
    watched_calls::tell("fsync " + path);
    if (watched_calls::failing_fsync(path)) {
        errno = EIO;
        return -1;
    }
    return next(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static auto* const next = watched_calls::real<int(const char*, const char*)>("rename");
    watched_calls::tell(std::string("rename ") + from + " " + to);
    return next(from, to);
}

extern "C" int flock(int fd, int operation) noexcept {
    static auto* const next = watched_calls::real<int(int, int)>("flock");
    if (operation == LOCK_EX) {
        watched_calls::tell("lock " + watched_calls::path_of(fd));
    }
    return next(fd, operation);
}

namespace desktop::testing {
namespace {

namespace fs = std::filesystem;
using update::install_update;

const std::string OLD_CLIENT = "#!/bin/sh\necho old client\n";
const std::string OLD_SERVER = "old server";
const std::string STAGING = ".tavrune-update-staging";
const std::string ARCHIVE = archive_of(next_patch_version());
// The listing's name for the staging folder of an installation this test ran.
const std::string OWN_STAGING = "program/" + STAGING + "/own/";

// More than one 8 KiB copy step, and not all alike.
std::string payload(char seed) {
    std::string text;
    for (int i = 0; text.size() < 40000; ++i) {
        text += std::string("line ") + seed + std::to_string(i * 7919 % 1000) + "\n";
    }
    return text;
}

// A program folder `root/program` with an old client and an old server, and the archive
// signed with a key of its own that TAVRUNE_UPDATE_KEY names.
class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        program = root.path() / "program";
        fs::create_directories(program);
        write_file(program / "tavrune", OLD_CLIENT);
        write_file(program / "dovrel", OLD_SERVER);
        key = SigningKey::make(root.path(), "release");
        ::setenv("TAVRUNE_UPDATE_KEY", key.public_hex.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TAVRUNE_UPDATE_KEY"); }

    fs::path archive() const { return program / ARCHIVE; }

    void make_signed(const std::vector<ZipEntry>& entries) {
        make_zip(archive(), entries);
        key.sign(archive());
    }

    // The listing without the signing keys, which live beside the program folder; the
    // staging folders of this process's installations ("{pid}-{count}") are named "own".
    std::set<std::string> listing() const {
        const std::string ours = "program/" + STAGING + "/" + std::to_string(::getpid()) + "-";
        std::set<std::string> all;
        for (std::string name : tree_listing(root.path())) {
            if (name.starts_with(ours)) {
                const auto end = name.find('/', ours.size());
                name = OWN_STAGING + (end == std::string::npos ? "" : name.substr(end + 1));
            }
            all.insert(name);
        }
        all.erase("release.secret");
        all.erase("release.public");
        return all;
    }

    platform::Result<void> install(const fs::path& executable) {
        return install_update(archive(), program, executable, discard_by_name(archive()));
    }
    platform::Result<void> install() { return install(program / "tavrune"); }

    e2e::TempFolder root;
    fs::path program;
    SigningKey key;
};

const std::set<std::string> INSTALLED = {"program/", "program/tavrune", "program/dovrel"};
const std::set<std::string> LEFT_AS_IS = {"program/",
                                          "program/tavrune",
                                          "program/dovrel",
                                          "program/" + ARCHIVE,
                                          "program/" + ARCHIVE + ".sig",
                                          "program/" + STAGING + "/",
                                          OWN_STAGING};

struct ExtractionCase {
    std::string label;
    std::vector<ZipEntry> entries;
    // Empty for an installation that succeeds; else how the error text starts.
    std::string error;
    std::vector<std::string> extracted;  // top-level names, in order
    std::set<std::string> after;         // the whole tree
    std::string client_after;            // the program folder's tavrune afterwards
};

std::vector<ExtractionCase> extraction_cases() {
    const std::string client = payload('c');
    const std::string server = payload('s');
    std::vector<ExtractionCase> cases;
    for (const std::string method : {"stored", "deflate", "bzip2", "lzma", "xz", "zstd"}) {
        ZipEntry new_client{"tavrune", client, method};
        ZipEntry new_server{"dovrel", server, method};
        cases.push_back({"method " + method,
                         {new_client, new_server},
                         "",
                         {"tavrune", "dovrel"},
                         INSTALLED,
                         client});
    }
    ZipEntry zip64_client{"tavrune", client};
    zip64_client.zip64 = true;
    cases.push_back({"ZIP64 fields", {zip64_client}, "", {"tavrune"}, INSTALLED, client});

    const ZipEntry good{"tavrune", client};
    const std::set<std::string> not_found = {"program/", "program/tavrune", "program/dovrel"};
    cases.push_back({"client in a sub-folder",
                     {{"x/tavrune", client}},
                     "tavrune not found in update zip",
                     {},
                     not_found,
                     OLD_CLIENT});
    ZipEntry link{"tavrune", "../../outside", "stored", "symlink"};
    cases.push_back({"symbolic link named tavrune",
                     {link},
                     "tavrune not found in update zip",
                     {},
                     not_found,
                     OLD_CLIENT});
    cases.push_back({"NUL in the name",
                     {{std::string("tavrune\0.txt", 12), client}},
                     "tavrune not found in update zip",
                     {},
                     not_found,
                     OLD_CLIENT});
    cases.push_back({"NUL in the second entry's name",
                     {{"dovrel", server}, {std::string("tavrune\0.txt", 12), client}},
                     "tavrune not found in update zip",
                     {"dovrel"},
                     not_found,
                     OLD_CLIENT});
    ZipEntry folder{"tavrune/", "", "stored", "dir"};
    cases.push_back({"folder named tavrune",
                     {folder},
                     "tavrune not found in update zip",
                     {},
                     not_found,
                     OLD_CLIENT});
    // Each hostile name beside a good client: skipped, and nothing lands outside.
    for (const std::string name : {"../y", "../../y", "a/../../y", "ROOT/abs", "C:x", "c:\\x",
                                   "a\\b", "\\tavrune", "./x", "d/", "x\\", "."}) {
        ZipEntry hostile{name, "hostile"};
        if (name.ends_with('/')) {
            hostile.kind = "dir";
            hostile.text.clear();
        }
        cases.push_back({"skips " + name, {hostile, good}, "", {"tavrune"}, INSTALLED, client});
    }
    ZipEntry other_link{"helper", "/etc/passwd", "stored", "symlink"};
    cases.push_back(
        {"skips a symbolic link", {other_link, good}, "", {"tavrune"}, INSTALLED, client});

    ZipEntry locked{"tavrune", client, "stored"};
    locked.encrypted = true;
    cases.push_back({"password-protected entry",
                     {locked},
                     "Failed to read zip entry 0: ",
                     {},
                     LEFT_AS_IS,
                     OLD_CLIENT});
    ZipEntry broken{"tavrune", client};
    broken.corrupt = true;
    cases.push_back({"corrupt data", {broken}, "Failed to extract ", {}, LEFT_AS_IS, OLD_CLIENT});
    ZipEntry garbled_zstd{"tavrune", client, "zstd"};
    garbled_zstd.corrupt = true;
    cases.push_back({"zstd data that decodes to the wrong bytes",
                     {garbled_zstd},
                     "Failed to extract ",
                     {},
                     LEFT_AS_IS,
                     OLD_CLIENT});
    ZipEntry imploded{"tavrune", client};
    imploded.method_code = 6;
    cases.push_back({"unsupported compression method",
                     {{"dovrel", server}, imploded},
                     "Failed to read zip entry 1: ",
                     {"dovrel"},
                     [] {
                         auto after = LEFT_AS_IS;
                         after.insert(OWN_STAGING + "dovrel");
                         return after;
                     }(),
                     OLD_CLIENT});
    ZipEntry huge{"tavrune", "small"};
    huge.declared_size = std::uint64_t{300} << 20;
    cases.push_back(
        {"declared size above the cap", {huge}, "Failed to extract ", {}, LEFT_AS_IS, OLD_CLIENT});
    cases.push_back({"first entry good, second corrupt",
                     {{"dovrel", server}, broken},
                     "Failed to extract ",
                     {"dovrel"},
                     [] {
                         auto after = LEFT_AS_IS;
                         after.insert(OWN_STAGING + "dovrel");
                         return after;
                     }(),
                     OLD_CLIENT});
    return cases;
}

TEST_F(InstallTest, ExtractionTable) {
    for (auto row : extraction_cases()) {
        SCOPED_TRACE(row.label);
        fs::remove_all(root.path() / "program");
        fs::create_directories(program);
        write_file(program / "tavrune", OLD_CLIENT);
        write_file(program / "dovrel", OLD_SERVER);
        for (auto& entry : row.entries) {
            if (entry.name.starts_with("ROOT")) {
                entry.name = (root.path() / "abs").string();
            }
        }
        make_signed(row.entries);
        test_support::LogCapture log({"tavrune::ui::update"});

        const auto installed = install();

        if (row.error.empty()) {
            EXPECT_TRUE(installed.ok()) << installed.error().message;
        } else {
            ASSERT_FALSE(installed.ok());
            EXPECT_EQ(installed.error().message.rfind(row.error, 0), 0u)
                << installed.error().message;
        }
        std::vector<std::string> extracted;
        for (const auto& line : log.lines()) {
            const std::string prefix = "info Extracted: " + (program / STAGING).string() + "/";
            if (line.rfind(prefix, 0) == 0) {
                const std::string name = line.substr(prefix.size());
                extracted.push_back(name.substr(name.find('/') + 1));
            }
        }
        EXPECT_EQ(extracted, row.extracted);
        EXPECT_EQ(listing(), row.after);
        EXPECT_TRUE(read_file(program / "tavrune") == row.client_after) << "client differs";
        if (row.error.empty()) {
            EXPECT_EQ(file_mode(program / "tavrune"), 0755u);
        }
    }
}

TEST_F(InstallTest, ArchiveThatIsNoZip) {
    struct Case {
        std::string label;
        std::string bytes;
    };
    for (const auto& row : std::vector<Case>{{"empty file", ""}, {"text", "not a zip at all\n"}}) {
        SCOPED_TRACE(row.label);
        write_file(archive(), row.bytes);
        key.sign(archive());
        const auto installed = install();
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error().message.rfind("Failed to read zip: ", 0), 0u)
            << installed.error().message;
        EXPECT_EQ(read_file(program / "tavrune"), OLD_CLIENT);
        // The archive is refused as it is unpacked, into a folder of its own that stays.
        EXPECT_EQ(listing(),
                  (std::set<std::string>{"program/", "program/tavrune", "program/dovrel",
                                         "program/" + ARCHIVE, "program/" + ARCHIVE + ".sig",
                                         "program/" + STAGING + "/", OWN_STAGING}));
    }
}

TEST_F(InstallTest, MissingArchiveNamesItsPath) {
    const auto installed = install();
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message,
              "Failed to open " + archive().string() + ": No such file or directory");
}

// What earlier installations left in the staging folder. The folder of one that ended goes
// before the new extraction, with the link in it but not what the link names; the folder of
// one that still runs (it holds the folder's lock) and a folder no installation made stay as
// they are.
TEST_F(InstallTest, LeftStagingFoldersOfEndedInstallationsAloneAreRemoved) {
    const fs::path staging = program / STAGING;
    fs::create_directories(staging / "1-1");
    write_file(staging / "1-1" / "dovrel", "from an installation that was killed");
    write_file(root.path() / "target", "must stay");
    fs::create_symlink(root.path() / "target", staging / "1-1" / "tavrune");
    fs::create_directories(staging / "2-1");
    write_file(staging / "2-1" / "tavrune", "being unpacked by another installation");
    const update::UniqueFd running(::open((staging / "2-1").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(running.get(), LOCK_EX), 0);
    fs::create_directories(staging / "notes");
    write_file(staging / "notes" / "tavrune", "no installation's");
    make_signed({{"tavrune", "new client"}});

    const auto installed = install();

    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_EQ(read_file(root.path() / "target"), "must stay");
    EXPECT_EQ(read_file(program / "tavrune"), "new client");
    EXPECT_EQ(read_file(staging / "2-1" / "tavrune"), "being unpacked by another installation");
    auto expected = INSTALLED;
    expected.insert({"target", "program/" + STAGING + "/", "program/" + STAGING + "/2-1/",
                     "program/" + STAGING + "/2-1/tavrune", "program/" + STAGING + "/notes/",
                     "program/" + STAGING + "/notes/tavrune"});
    EXPECT_EQ(listing(), expected);
}

// The staging folder is the client's: anything else in its place, a link above all, is
// refused and not followed; what a link names stays as it is, and so does the download.
TEST_F(InstallTest, StagingFolderThatIsNoFolderIsRefused) {
    const fs::path staging = program / STAGING;
    const fs::path home = root.path() / "home";
    struct Case {
        std::string label;
        std::function<void()> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"link to a folder", [&] { fs::create_directory_symlink(home, staging); },
         "a symbolic link, not followed"},
        {"link to nothing", [&] { fs::create_symlink(root.path() / "nothing", staging); },
         "a symbolic link, not followed"},
        {"file", [&] { write_file(staging, "a file"); }, "Not a directory"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        fs::remove_all(home);
        fs::create_directories(home / "notes");
        write_file(home / "notes" / "tavrune", "the user's");
        fs::remove(staging);
        row.make();
        const auto before = listing();
        make_signed({{"tavrune", "new client"}});

        const auto installed = install();

        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error().message,
                  "Failed to create staging dir: " + staging.string() + ": " + row.reason);
        auto expected = before;
        expected.insert({"program/" + ARCHIVE, "program/" + ARCHIVE + ".sig"});
        EXPECT_EQ(listing(), expected);
        EXPECT_EQ(read_file(program / "tavrune"), OLD_CLIENT);
    }
}

// Two clients in one program folder install their own downloads at nearly the same moment,
// one a gap after the other. Each stages in a folder of its own: both succeed, and each
// discards its own archive once, after its installation.
TEST_F(InstallTest, TwoInstallationsAtOnceBothSucceed) {
    // Large enough that one installation outlasts the widest gap.
    std::string new_client(std::size_t{32} << 20, '\0');
    std::mt19937_64 random(53);
    for (std::size_t at = 0; at < new_client.size(); at += sizeof(std::uint64_t)) {
        const std::uint64_t word = random();
        std::memcpy(new_client.data() + at, &word, sizeof word);
    }
    const fs::path released = root.path() / "released" / ARCHIVE;
    fs::create_directories(released.parent_path());
    make_zip(released, {{"tavrune", new_client, "stored"}, {"dovrel", "new server"}});
    key.sign(released);

    for (const int gap_ms : {0, 20, 50, 100}) {
        SCOPED_TRACE("gap " + std::to_string(gap_ms) + " ms");
        write_file(program / "tavrune", OLD_CLIENT);
        std::array<fs::path, 2> archives;
        for (std::size_t i = 0; i < archives.size(); ++i) {
            archives[i] = root.path() / ("download" + std::to_string(i)) / ARCHIVE;
            fs::create_directories(archives[i].parent_path());
            fs::copy_file(released, archives[i], fs::copy_options::overwrite_existing);
            fs::copy_file(update::signature_path(released), update::signature_path(archives[i]),
                          fs::copy_options::overwrite_existing);
        }
        std::array<std::optional<platform::Result<void>>, 2> outcomes;
        std::array<std::atomic<int>, 2> discarded{};
        {
            const auto start = [&](std::size_t i) {
                return std::jthread([&, i] {
                    outcomes[i] = install_update(archives[i], program, program / "tavrune", [&, i] {
                        ++discarded[i];
                        discard_by_name(archives[i])();
                    });
                });
            };
            const std::jthread first = start(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            const std::jthread second = start(1);
        }

        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            SCOPED_TRACE(i == 0 ? "first" : "second");
            EXPECT_TRUE(outcomes[i]->ok()) << outcomes[i]->error().message;
            EXPECT_EQ(discarded[i], 1);
            EXPECT_FALSE(fs::exists(archives[i]));
        }
        EXPECT_TRUE(read_file(program / "tavrune") == new_client) << "the new client";
        EXPECT_EQ(read_file(program / "dovrel"), "new server");
        EXPECT_FALSE(fs::exists(program / STAGING));
    }
}

TEST_F(InstallTest, LogsEachStepAndKeepsServerWhenArchiveHasNone) {
    make_signed({{"tavrune", "new client"}});
    test_support::LogCapture log({"tavrune::ui::update"});

    ASSERT_TRUE(install().ok());

    EXPECT_EQ(read_file(program / "dovrel"), OLD_SERVER);
    EXPECT_EQ(log.count_starting_with("info Extracted: " + (program / STAGING).string() + "/" +
                                      std::to_string(::getpid()) + "-"),
              1U);
    EXPECT_TRUE(log.contains("info Replaced tavrune through rename(2)"));
    EXPECT_EQ(log.count_starting_with("info Copied"), 0u);
    EXPECT_EQ(listing(), INSTALLED);
}

// The client and the relay server both run from the program folder while the update
// replaces their files: both keep running on their old files, and the folder holds the new
// ones, ready to start. Writing into a running server's file fails with ETXTBSY.
TEST_F(InstallTest, ReplacesRunningClientAndServer) {
    fs::copy_file("/bin/sleep", program / "tavrune", fs::copy_options::overwrite_existing);
    fs::copy_file("/bin/sleep", program / "dovrel", fs::copy_options::overwrite_existing);
    ui::testing::Process client({(program / "tavrune").string(), "60"});
    ui::testing::Process server({(program / "dovrel").string(), "60"});
    // Archives made on Windows carry no mode bits: the client must still be executable.
    const std::string new_client = "#!/bin/sh\necho new client\n";
    make_signed({{"tavrune", new_client, "stored"}, {"dovrel", "#!/bin/sh\n", "stored"}});
    test_support::LogCapture log({"tavrune::ui::update"});

    const auto installed = install();

    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_TRUE(client.running());
    EXPECT_TRUE(server.running());
    EXPECT_EQ(read_file(program / "tavrune"), new_client);
    EXPECT_EQ(read_file(program / "dovrel"), "#!/bin/sh\n");
    EXPECT_EQ(file_mode(program / "tavrune"), 0755u);
    EXPECT_EQ(file_mode(program / "dovrel"), 0755u);
    EXPECT_TRUE(log.contains("info Copied dovrel"));
    const auto old_file = fs::read_symlink("/proc/" + std::to_string(client.pid()) + "/exe");
    EXPECT_EQ(old_file.string(), (program / "tavrune").string() + " (deleted)");
    EXPECT_EQ(listing(), INSTALLED);
    EXPECT_TRUE(run_to_end({(program / "tavrune").string()}));
}

// The new programs' bytes reach the disk before their names are theirs, and the names after:
// each staged file is flushed, renamed, then the program folder flushed.
TEST_F(InstallTest, EachNewProgramIsOnDiskBeforeItTakesItsName) {
    make_signed({{"tavrune", "new client"}, {"dovrel", "new server"}});
    std::vector<std::string> calls;
    {
        const watched_calls::Watch watch([&](const std::string& call) {
            if (call.find(root.path().string()) != std::string::npos) {
                calls.push_back(call);
            }
        });
        const auto installed = install();
        ASSERT_TRUE(installed.ok()) << installed.error().message;
    }
    // The first is the lock on the installation's own staging folder.
    ASSERT_FALSE(calls.empty());
    const std::string own = calls.front().substr(std::string("lock ").size());
    EXPECT_EQ(fs::path(own).parent_path(), program / STAGING);
    const std::string folder = program.string();
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "lock " + own,
                         "fsync " + own + "/tavrune",
                         "fsync " + own + "/dovrel",
                         "rename " + own + "/tavrune " + folder + "/tavrune",
                         "rename " + own + "/dovrel " + folder + "/dovrel",
                         "fsync " + folder,
                     }));
    EXPECT_EQ(listing(), INSTALLED);
}

// Once the new programs have their names, a program folder that cannot be flushed neither
// undoes nor stops the installation: both programs are the new ones, the log says what failed,
// and what was staged is gone.
TEST_F(InstallTest, AFolderThatCannotBeFlushedStillInstallsBothPrograms) {
    make_signed({{"tavrune", "new client"}, {"dovrel", "new server"}});
    test_support::LogCapture log({"tavrune::ui::update"});
    const auto installed = [&] {
        const watched_calls::FailingFsync failing(program.string());
        return install();
    }();

    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_EQ(read_file(program / "tavrune"), "new client");
    EXPECT_EQ(read_file(program / "dovrel"), "new server");
    EXPECT_TRUE(log.contains("warning Could not flush the program folder " + program.string() +
                             ": Input/output error"));
    EXPECT_EQ(listing(), INSTALLED);
}

// Another installation's clean-up takes a staging folder whose lock is free for a left one. It
// may find this one's new folder so between its opening and its lock, and remove it: this one
// then starts again with a new folder, which it holds locked until the new client has left it.
TEST_F(InstallTest, AStagingFolderRemovedBeforeItIsLockedIsMadeAgain) {
    make_signed({{"tavrune", "new client"}});
    const fs::path staging = program / STAGING;
    std::vector<fs::path> removed;
    std::vector<std::pair<fs::path, bool>> staged_in;  // the folder, and whether it was held
    {
        const watched_calls::Watch watch([&](const std::string& call) {
            const std::size_t space = call.find(' ');
            const fs::path path = call.substr(space + 1, call.find(' ', space + 1) - space - 1);
            if (call.starts_with("lock ") && removed.empty() && path.parent_path() == staging) {
                removed.push_back(path);
                fs::remove(path);
            } else if (call.starts_with("rename ") && path.parent_path().parent_path() == staging) {
                const update::UniqueFd folder(
                    ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                staged_in.emplace_back(
                    path.parent_path(),
                    ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
            }
        });
        const auto installed = install();
        ASSERT_TRUE(installed.ok()) << installed.error().message;
    }
    ASSERT_EQ(removed.size(), 1U);
    ASSERT_EQ(staged_in.size(), 1U);
    EXPECT_NE(staged_in[0].first, removed[0]);
    EXPECT_TRUE(staged_in[0].second) << "another installation could take it for a left one";
    EXPECT_EQ(read_file(program / "tavrune"), "new client");
    EXPECT_EQ(listing(), INSTALLED);
}

TEST_F(InstallTest, FailedServerRenameKeepsStagingAndArchive) {
    // A folder in the server's place cannot be renamed over by a file.
    fs::remove(program / "dovrel");
    fs::create_directories(program / "dovrel" / "inside");
    make_signed({{"tavrune", "new client"}, {"dovrel", "new server"}});

    const auto installed = install();

    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message.rfind("Failed to copy dovrel: ", 0), 0u)
        << installed.error().message;
    EXPECT_TRUE(installed.error().message.ends_with("; tavrune is already the new version"))
        << installed.error().message;
    EXPECT_EQ(read_file(program / "tavrune"), "new client");
    EXPECT_TRUE(fs::exists(archive()));
    EXPECT_TRUE(listing().contains(OWN_STAGING + "dovrel"));
}

TEST_F(InstallTest, FailedReplacementKeepsStagingAndArchive) {
    const auto installed =
        (make_signed({{"tavrune", "new client"}}), install(program / "no-such-folder" / "tavrune"));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message, "Failed to replace tavrune: No such file or directory");
    EXPECT_TRUE(fs::exists(archive()));
    EXPECT_TRUE(listing().contains(OWN_STAGING + "tavrune"));
}

// Nothing is written through a link in the staging folder, whoever put it there.
TEST(ExtractStaging, DoesNotFollowLinks) {
    e2e::TempFolder folder;
    const fs::path staging = folder.path() / "staging";
    fs::create_directories(staging);
    write_file(folder.path() / "target", "must stay");
    fs::create_symlink(folder.path() / "target", staging / "tavrune");
    const fs::path zip = folder.path() / "u.zip";
    make_zip(zip, {{"tavrune", "new client"}});

    const auto extracted = update::extract_update(zip, staging);

    ASSERT_FALSE(extracted.ok());
    EXPECT_EQ(extracted.error().message, "Failed to create " + (staging / "tavrune").string() +
                                             ": Too many levels of symbolic links");
    EXPECT_EQ(read_file(folder.path() / "target"), "must stay");
}

struct CapCase {
    std::string label;
    std::vector<ZipEntry> entries;
    bool fits;
};

// The caps count the bytes really unpacked, whatever the headers declare.
TEST(ExtractCaps, EntryAndTotalLimits) {
    const update::ExtractLimits limits{64 * 1024, 100 * 1024};
    const std::string kib60(60 * 1024, 'a');
    const std::string kib70(70 * 1024, 'b');
    ZipEntry understated{"tavrune", kib70};
    understated.declared_size = 100;
    ZipEntry understated_stored{"tavrune", kib70, "stored"};
    understated_stored.declared_size = 100;
    const std::vector<CapCase> cases = {
        {"entry at the limit", {{"a", std::string(64 * 1024, 'a')}}, true},
        {"entry above the limit", {{"a", kib70}}, false},
        {"two entries within the total", {{"a", kib60}, {"b", std::string(40 * 1024, 'b')}}, true},
        {"two entries above the total", {{"a", kib60}, {"b", kib60}}, false},
        {"size understated in the headers", {understated}, false},
        {"stored size understated in the headers", {understated_stored}, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        e2e::TempFolder folder;
        const fs::path zip = folder.path() / "u.zip";
        make_zip(zip, row.entries);
        const auto extracted = update::extract_update(zip, folder.path() / "staging", limits);
        if (row.fits) {
            EXPECT_TRUE(extracted.ok()) << extracted.error().message;
        } else {
            ASSERT_FALSE(extracted.ok());
            EXPECT_TRUE(extracted.error().message.ends_with(": entry too large") ||
                        extracted.error().message.starts_with("Failed to extract "))
                << extracted.error().message;
            EXPECT_EQ(extracted.error().message.rfind("Failed to extract ", 0), 0u);
        }
    }
}

}  // namespace
}  // namespace desktop::testing
