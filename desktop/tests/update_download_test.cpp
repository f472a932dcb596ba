#include "desktop/update_download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "desktop/download_window.hpp"
#include "desktop/ui_message.hpp"
#include "desktop/update/install.hpp"
#include "desktop/update/signature.hpp"
#include "test_support/log_capture.hpp"
#include "test_versions.hpp"
#include "update_archives.hpp"
#include "update_server.hpp"
#include "version/download_record.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using Kind = DownloadOutcome::Kind;
using testing::read_file;
using testing::write_file;

// Polls `done` until it holds; false after a generous limit meant only to end a broken test.
template <class Done>
bool wait_for(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string random_bytes(std::size_t size) {
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

const std::string CURRENT = testing::current_version();
const std::string NEWER = testing::next_patch_version();
const std::string MINOR = testing::next_minor_version();
const std::string MAJOR = testing::next_major_version();
const std::string OLDER = testing::older_version();
const std::string ARCHIVE = testing::archive_of(NEWER);
// Another archive's name, the `n`th.
std::string other_archive(std::uint32_t n = 0) {
    return testing::archive_of(testing::unrelated_version(n));
}
const std::string KEPT = ".tavrune-update-download";

// The client's own part file for a download file of that name.
std::string part(const std::string& name) {
    return "." + name + ".tavrune-part";
}

// A download file of the same name that another running client holds while it writes it.
class HeldByAnotherClient {
  public:
    explicit HeldByAnotherClient(const fs::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
    }
    ~HeldByAnotherClient() { ::close(fd_); }
    HeldByAnotherClient(const HeldByAnotherClient&) = delete;
    HeldByAnotherClient& operator=(const HeldByAnotherClient&) = delete;

  private:
    int fd_;
};

// A record's line for the file at `path` as the client writes it, under `name` (as written):
// place, device, inode, birth time, size and modification time in nanoseconds, name.
std::string record_entry(char place, const fs::path& path, const std::string& name) {
    struct statx info {};
    EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                      &info),
              0)
        << path;
    const auto nanoseconds = [](const struct statx_timestamp& at) {
        return std::to_string(std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec);
    };
    return std::string(1, place) + " " +
           std::to_string(makedev(info.stx_dev_major, info.stx_dev_minor)) + " " +
           std::to_string(info.stx_ino) + " " + nanoseconds(info.stx_btime) + " " +
           std::to_string(info.stx_size) + " " + nanoseconds(info.stx_mtime) + " " + name + "\n";
}

// Each test's served folder and program folder, removed afterwards.
class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("update-download-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(served());
        fs::create_directories(program());
        key_ = testing::SigningKey::make(root_, "release");
        other_key_ = testing::SigningKey::make(root_, "other");
        ::setenv("TAVRUNE_UPDATE_KEY", key_.public_hex.c_str(), 1);
        take_ui_messages();
    }
    void TearDown() override {
        ::unsetenv("TAVRUNE_UPDATE_KEY");
        fs::remove_all(root_);
    }

    fs::path served() const { return root_ / "served"; }
    fs::path program() const { return root_ / "program"; }
    // The folder of this process's download, or of its `n`th while earlier ones are held.
    fs::path own(int n = 1) const {
        const std::string pid = std::to_string(::getpid());
        return program() / KEPT / (n == 1 ? pid : pid + "-" + std::to_string(n));
    }
    // An archive and its signature beside it under the archive's name for `version`.
    void serve_archive(const std::string& version, const std::string& bytes,
                       bool trusted_key = true) {
        const fs::path archive = served() / archive_name(archive_url("", version));
        write_file(archive, bytes);
        (trusted_key ? key_ : other_key_).sign(archive);
    }
    DownloadJob job(const testing::UpdateServer& server, std::string version) const {
        return DownloadJob{server.source(), std::move(version), program()};
    }
    std::vector<fs::path> program_files() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(program())) {
            files.push_back(entry.path().filename());
        }
        return files;
    }
    std::set<std::string> program_names() const {
        std::set<std::string> names;
        for (const fs::path& file : program_files()) {
            names.insert(file.string());
        }
        return names;
    }
    // Every file below the program folder with its bytes, and every folder (with a '/').
    std::map<std::string, std::string> program_contents() const {
        std::map<std::string, std::string> contents;
        for (const auto& item : fs::recursive_directory_iterator(program())) {
            const std::string name = fs::relative(item.path(), program()).string();
            if (item.is_directory()) {
                contents[name + "/"] = "";
            } else {
                contents[name] = read_file(item.path());
            }
        }
        return contents;
    }
    // A release of the offered version that the user put beside the program, with its
    // signature file.
    void place_by_hand(const std::string& archive) const {
        write_file(program() / archive, "the user's own release");
        write_file(program() / (archive + ".sig"), "its signature");
    }
    void expect_placed_by_hand(const std::string& archive) const {
        for (const auto& [name, text] : {std::pair{archive, "the user's own release"},
                                         std::pair{archive + ".sig", "its signature"}}) {
            const std::string held = read_file(program() / name);
            EXPECT_TRUE(held == text) << name << " holds " << held.size() << " other bytes";
        }
    }

    fs::path root_;
    testing::SigningKey key_;
    testing::SigningKey other_key_;
};

TEST(ArchiveAddress, VersionTextAsAnnounced) {
    EXPECT_EQ(archive_url("https://h", "0.1.37"), "https://h/tavrune-v0.1.37-linux-x64.zip");
    EXPECT_EQ(archive_url("https://h", "v0.1.37"), "https://h/tavrune-vv0.1.37-linux-x64.zip");
    EXPECT_EQ(archive_name("https://h:1/a/tavrune-v1.2.3-linux-x64.zip"),
              "tavrune-v1.2.3-linux-x64.zip");
}

TEST(ContentLength, OnlyDigitsAfterAnOptionalPlusWithin64Bits) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {" 1234\r\n", 1234},
        {"+17", 17},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-5", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, total] : cases) {
        EXPECT_EQ(parse_content_length(text), total) << text;
    }
}

struct OutcomeCase {
    const char* name;
    std::vector<std::string> server;  // after --serve FOLDER
    std::string version;
    std::size_t archive_size;
    Kind kind;
    std::string text_start;   // after the program folder for a finished download
    bool trusted_key = true;  // the served archive's signature
};

TEST_F(DownloadTest, OutcomesAgainstALocalHttpsServer) {
    const std::size_t big = 5 * DOWNLOAD_READ_SIZE + 123;
    const OutcomeCase cases[] = {
        {"complete", {}, NEWER, big, Kind::Finished, ARCHIVE},
        {"leading v", {}, "v" + NEWER, big, Kind::Finished, testing::archive_of("v" + NEWER)},
        {"no length", {"--no-content-length"}, NEWER, big, Kind::Finished, ARCHIVE},
        {"slow", {"--slow", "7000:0.01"}, NEWER, 40000, Kind::Finished, ARCHIVE},
        {"empty body", {}, NEWER, 0, Kind::Finished, ARCHIVE},
        {"not found", {}, MINOR, big, Kind::Failed, "Download request failed: HTTP status 404"},
        {"server error",
         {"--status", "500"},
         NEWER,
         big,
         Kind::Failed,
         "Download request failed: HTTP status 500"},
        {"dropped", {"--drop-after", "30000"}, NEWER, big, Kind::Failed, "Read error: "},
        {"too large",
         {"--declare-length", std::to_string(update::MAX_ARCHIVE_BYTES + 1)},
         NEWER,
         big,
         Kind::Failed,
         "Download too large"},
        {"no signature",
         {"--path-status", "/" + ARCHIVE + ".sig=404"},
         NEWER,
         big,
         Kind::Failed,
         "Download request failed: " + ARCHIVE + ".sig: HTTP status 404"},
        {"signed by another key",
         {},
         NEWER,
         big,
         Kind::Failed,
         "Update signature check failed: the signature does not match the update key",
         false},
    };
    // Each also with a release of the offered version put beside the program by hand: only a
    // whole, verified download takes its name.
    for (const OutcomeCase& c : cases) {
        for (const bool by_hand : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (by_hand ? ", beside one put there by hand" : ""));
            fs::remove_all(program());
            fs::create_directories(program());
            fs::remove_all(served());
            fs::create_directories(served());
            const std::string name = archive_name(archive_url("", c.version));
            if (by_hand) {
                place_by_hand(name);
            }
            const std::string bytes = random_bytes(c.archive_size);
            serve_archive(NEWER, bytes, c.trusted_key);
            serve_archive("v" + NEWER, bytes);
            std::vector<std::string> options = {"--serve", served().string()};
            options.insert(options.end(), c.server.begin(), c.server.end());
            testing::UpdateServer server(options);
            test_support::LogCapture log({"tavrune::ui::update"});

            const DownloadJob download = job(server, c.version);
            const DownloadOutcome outcome = download_update(download);

            EXPECT_EQ(outcome.kind, c.kind);
            const bool finished = c.kind == Kind::Finished;
            // Beside a release of that name, the download keeps to its own folder, and says so.
            const fs::path archive = by_hand ? own() / name : program() / name;
            const std::set<std::string> pair = {name, name + ".sig"};
            const std::set<std::string> none;
            std::set<std::string> names = by_hand ? pair : none;
            if (finished) {
                names.insert({KEPT, by_hand ? KEPT : name, by_hand ? KEPT : name + ".sig"});
            }
            EXPECT_EQ(program_names(), names) << "nothing but the archive and its signature";
            // Where the bytes go, not where they may be placed.
            EXPECT_EQ(log.count_starting_with("info Downloading " +
                                              archive_url(server.base_url(), c.version) + " → " +
                                              (own() / part(name)).string()),
                      1U);
            // Said once the archive has its name, and only then.
            EXPECT_EQ(log.count_starting_with("info Download complete: "), finished ? 1U : 0U);
            if (finished) {
                EXPECT_EQ(outcome.text, archive.string());
                EXPECT_EQ(read_file(archive), bytes);
                EXPECT_EQ(read_file(update::signature_path(archive)),
                          read_file(update::signature_path(served() / name)));
                EXPECT_EQ(download.state->progress(), 1.0F);
                EXPECT_TRUE(log.contains("info Download complete: " + archive.string()));
            } else {
                EXPECT_TRUE(outcome.text.starts_with(c.text_start)) << outcome.text;
            }
            if (by_hand) {
                expect_placed_by_hand(name);
            }
            // Declined afterwards: what the download put there goes, and only that.
            EXPECT_EQ(discard_downloaded_update(*download.state),
                      finished ? std::optional(archive) : std::nullopt);
            EXPECT_EQ(program_names(), by_hand ? pair : none);
            if (by_hand) {
                expect_placed_by_hand(name);
            }
        }
    }
}

// A hostile server replays a release under a newer version's name, or offers an older one.
TEST_F(DownloadTest, OnlyArchivesSignedForTheirNewerVersionAreKept) {
    struct Case {
        const char* name;
        std::string offered;
        std::string signed_as;  // the archive under the offered name was signed for this
        Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"newer release", MAJOR, MAJOR, Kind::Finished,
         (program() / testing::archive_of(MAJOR)).string()},
        {"the next release's archive served as a later one", MAJOR, NEWER, Kind::Failed,
         "Update signature check failed: the signature does not match the update key"},
        {"older release", OLDER, OLDER, Kind::Failed,
         "Update refused: " + OLDER + " is not newer than " + CURRENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(served());
        fs::create_directories(served());
        const fs::path archive = served() / archive_name(archive_url("", c.offered));
        write_file(archive, random_bytes(3 * DOWNLOAD_READ_SIZE));
        key_.sign(archive, c.signed_as);
        testing::UpdateServer server({"--serve", served().string()});
        test_support::LogCapture log({"tavrune::ui::update"});

        const DownloadOutcome outcome = download_update(job(server, c.offered));

        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.text, c.text);
        if (c.kind == Kind::Failed) {
            EXPECT_TRUE(log.contains("warning " + c.text));
            EXPECT_TRUE(program_files().empty());
        }
        fs::remove_all(program());
        fs::create_directories(program());
    }
}

TEST_F(DownloadTest, RequestFailuresBeforeAnyFileOfItsOwn) {
    testing::UpdateServer server({"--serve", served().string()});
    serve_archive(NEWER, "bytes");

    DownloadJob untrusted = job(server, NEWER);
    untrusted.source.extra_ca_file.reset();
    const DownloadOutcome refused = download_update(untrusted);
    EXPECT_EQ(refused.kind, Kind::Failed);
    EXPECT_TRUE(refused.text.starts_with("Download request failed: ")) << refused.text;

    DownloadJob nowhere = job(server, NEWER);
    nowhere.folder = root_ / "missing";
    const DownloadOutcome unwritable = download_update(nowhere);
    EXPECT_EQ(unwritable.kind, Kind::Failed);
    EXPECT_EQ(unwritable.text, "Failed to create " + (nowhere.folder / KEPT).string() +
                                   ": No such file or directory");
    EXPECT_TRUE(program_files().empty());
}

// The server sends part of the body, then nothing: the transfer waits on a quiet connection
// when the cancel arrives, so only the progress callback can end it.
struct StallCase {
    const char* name;
    std::vector<std::string> server;
    float progress_while_waiting;
};

// The offered version's release lies beside the program, put there by hand: it stays as it was.
TEST_F(DownloadTest, CancelWhileNoDataFlowsDeletesThePartialFileAndPostsNothing) {
    const std::size_t size = 8 * DOWNLOAD_READ_SIZE;
    const std::size_t sent = 2 * DOWNLOAD_READ_SIZE;
    const StallCase cases[] = {
        {"with length",
         {"--stall-after", std::to_string(sent)},
         static_cast<float>(sent) / static_cast<float>(size)},
        {"without length", {"--stall-after", std::to_string(sent), "--no-content-length"}, 0.0F},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        serve_archive(NEWER, random_bytes(size));
        std::vector<std::string> options = {"--serve", served().string()};
        options.insert(options.end(), c.server.begin(), c.server.end());
        testing::UpdateServer server(options);
        const DownloadJob download = job(server, NEWER);
        place_by_hand(ARCHIVE);

        std::optional<DownloadOutcome> outcome;
        std::jthread thread([&] { outcome = download_update(download); });
        EXPECT_TRUE(wait_for([&] {
            std::error_code ignored;
            return fs::file_size(own() / part(ARCHIVE), ignored) == sent &&
                   download.state->progress() == c.progress_while_waiting;
        }));
        expect_placed_by_hand(ARCHIVE);
        download.state->cancel();
        thread.join();

        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, Kind::Cancelled);
        post_download_outcome(*outcome);
        EXPECT_TRUE(take_ui_messages().empty());
        EXPECT_EQ(program_names(), (std::set<std::string>{ARCHIVE, ARCHIVE + ".sig"}));
        expect_placed_by_hand(ARCHIVE);
        EXPECT_FALSE(discard_downloaded_update(*download.state));
        expect_placed_by_hand(ARCHIVE);
    }
}

// A link that is slow but keeps sending gets its whole archive, beyond half a minute; one
// that falls silent ends after the stall limit, wherever it stops, with a failure that says so.
TEST_F(DownloadTest, SlowLinksFinishAndSilentOnesEndAfterTheStallLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> server;
        std::size_t size;
        std::chrono::milliseconds stall;
        Kind kind;
        std::string text;  // the failure's
    };
    const auto silent = std::chrono::milliseconds(1000);
    const Case cases[] = {
        // About 33 s of steady trickle, longer than any one time limit of the whole transfer
        // should be allowed to cut.
        {"slow for half a minute",
         {"--slow", "2048:1.1"},
         31 * 2048,
         DownloadLimits{}.stall,
         Kind::Finished,
         ""},
        {"silent before the answer",
         {"--delay", "3600"},
         40000,
         silent,
         Kind::Failed,
         "Download request failed: no data for 1 s"},
        {"silent in the body",
         {"--stall-after", "20000"},
         40000,
         silent,
         Kind::Failed,
         "Read error: no data for 1 s"},
        {"silent signature",
         {"--path-stall", "/" + ARCHIVE + ".sig"},
         40000,
         silent,
         Kind::Failed,
         "Download request failed: " + ARCHIVE + ".sig: no data for 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(program());
        fs::create_directories(program());
        const std::string bytes = random_bytes(c.size);
        serve_archive(NEWER, bytes);
        std::vector<std::string> options = {"--serve", served().string()};
        options.insert(options.end(), c.server.begin(), c.server.end());
        testing::UpdateServer server(options);
        test_support::LogCapture log({"tavrune::ui::update"});
        DownloadJob download = job(server, NEWER);
        download.limits.stall = c.stall;

        const DownloadOutcome outcome = download_update(download);

        EXPECT_EQ(outcome.kind, c.kind) << outcome.text;
        const fs::path archive = program() / ARCHIVE;
        if (c.kind == Kind::Finished) {
            EXPECT_EQ(read_file(archive), bytes);
        } else {
            EXPECT_EQ(outcome.text, c.text);
            EXPECT_TRUE(log.contains("warning Update download failed: " + c.text) ||
                        log.contains("warning " + c.text));
            EXPECT_TRUE(program_files().empty()) << "a silent download keeps no part of itself";
        }
    }
}

// The overall limit holds for the archive and its signature together: each of the two slow
// requests alone ends well within it, both together do not. The server sends three pieces of
// each with pauses between them, so the whole download takes at least 3.6 s, whatever the
// machine.
TEST_F(DownloadTest, TheOverallLimitBoundsTheWholeDownload) {
    struct Case {
        const char* name;
        std::size_t size;  // of the archive
        std::string failure;
    };
    const Case cases[] = {
        {"the archive alone too slow", 2048, "Read error: Operation timed out after "},
        {"the archive in time, its signature not", 129,
         "Download request failed: " + ARCHIVE + ".sig: Operation timed out after "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve_archive(NEWER, random_bytes(c.size));
        ASSERT_EQ(fs::file_size(served() / (ARCHIVE + ".sig")), 129U);
        testing::UpdateServer server({"--serve", served().string(), "--slow", "43:0.9"});
        DownloadJob download = job(server, NEWER);
        download.limits.overall = std::chrono::seconds(3);

        const DownloadOutcome outcome = download_update(download);

        EXPECT_EQ(outcome.kind, Kind::Failed);
        EXPECT_TRUE(outcome.text.starts_with(c.failure)) << outcome.text;
        EXPECT_TRUE(program_files().empty()) << "a download cut short keeps no part of itself";
    }
}

// A download whose time is all spent when a request begins still gets a limit for that
// request, not none: it ends at once instead of fetching the archive without any limit.
TEST_F(DownloadTest, NoTimeLeftEndsTheRequestAtOnce) {
    serve_archive(NEWER, random_bytes(2048));
    testing::UpdateServer server({"--serve", served().string()});
    DownloadJob download = job(server, NEWER);
    download.limits.overall = std::chrono::milliseconds(0);

    const DownloadOutcome outcome = download_update(download);

    EXPECT_EQ(outcome.kind, Kind::Failed) << outcome.text;
    // libcurl words the time-out by the step it cut: resolving, connecting, TLS or reading.
    EXPECT_TRUE(outcome.text.starts_with("Download request failed: ")) << outcome.text;
    EXPECT_TRUE(program_files().empty());
}

// The archive is in, its signature does not come: a cancel then ends the wait at once and
// leaves neither file. Until it is verified, the whole archive does not take the name of the
// release put beside the program by hand.
TEST_F(DownloadTest, CancelWhileTheSignatureIsFetchedLeavesNothing) {
    const std::string bytes = random_bytes(3 * DOWNLOAD_READ_SIZE);
    serve_archive(NEWER, bytes);
    testing::UpdateServer server(
        {"--serve", served().string(), "--path-stall", "/" + ARCHIVE + ".sig"});
    const DownloadJob download = job(server, NEWER);
    place_by_hand(ARCHIVE);

    std::optional<DownloadOutcome> outcome;
    std::jthread thread([&] { outcome = download_update(download); });
    EXPECT_TRUE(wait_for([&] { return download.state->progress() == 1.0F; }));
    EXPECT_EQ(read_file(own() / part(ARCHIVE)), bytes);
    expect_placed_by_hand(ARCHIVE);
    download.state->cancel();
    thread.join();

    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Kind::Cancelled) << outcome->text;
    EXPECT_EQ(program_names(), (std::set<std::string>{ARCHIVE, ARCHIVE + ".sig"}));
    expect_placed_by_hand(ARCHIVE);
}

// A client ended while it downloaded leaves its partial files; the next download in the
// program folder removes them, but not what another running client is writing, nor anything
// the client does not name so: a browser's unfinished download of the same archive stays.
TEST_F(DownloadTest, UnfinishedDownloadsOfEarlierRunsGoWhenTheNextStarts) {
    const std::string bytes = random_bytes(3 * DOWNLOAD_READ_SIZE);
    serve_archive(NEWER, bytes);
    testing::UpdateServer server({"--serve", served().string()});
    const std::vector<std::string> left_by_earlier_runs = {
        part(ARCHIVE),
        part(ARCHIVE + ".sig"),
        part(other_archive()),
        part(testing::archive_of("v" + testing::unrelated_version()) + ".sig"),
    };
    const std::vector<std::string> kept = {
        other_archive(),
        other_archive() + ".sig",
        // A browser's, while it downloads the release into the program folder.
        ARCHIVE + ".part",
        ARCHIVE + ".sig.part",
        other_archive() + ".part",
        ARCHIVE + ".crdownload",
        part("tavrune-v" + testing::unrelated_version() + "-win-x64.zip"),
        part("tavrune-v-linux-x64.zip"),
        other_archive() + ".tavrune-part",
        ".notes.tavrune-part",
        part(other_archive()) + ".old",
    };
    for (const std::string& name : left_by_earlier_runs) {
        write_file(program() / name, "partial");
    }
    for (const std::string& name : kept) {
        write_file(program() / name, "kept");
    }
    // Named like a partial download, but no regular file.
    const std::string folder = part(other_archive(1));
    fs::create_directory(program() / folder);
    write_file(root_ / "elsewhere", "kept");
    const std::string link = part(other_archive(2));
    fs::create_symlink(root_ / "elsewhere", program() / link);
    const std::string in_use = part(other_archive(3));
    write_file(program() / in_use, "another client's download");
    const HeldByAnotherClient held(program() / in_use);
    test_support::LogCapture log({"tavrune::ui::update"});

    const DownloadOutcome outcome = download_update(job(server, NEWER));

    EXPECT_EQ(outcome.kind, Kind::Finished) << outcome.text;
    // The browser's files take no name of the download's.
    EXPECT_EQ(outcome.text, (program() / ARCHIVE).string());
    EXPECT_EQ(read_file(program() / ARCHIVE), bytes);
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert({ARCHIVE, ARCHIVE + ".sig", folder, link, in_use, KEPT});
    EXPECT_EQ(program_names(), expected);
    for (const std::string& name : kept) {
        EXPECT_EQ(read_file(program() / name), "kept") << name;
    }
    EXPECT_EQ(read_file(root_ / "elsewhere"), "kept");
    EXPECT_EQ(read_file(program() / in_use), "another client's download");
    for (const std::string& name : left_by_earlier_runs) {
        EXPECT_TRUE(
            log.contains("info Removed an unfinished download " + (program() / name).string()))
            << name;
    }
}

// What lies beside the program before the download, and where the download then goes: under
// the archive's own names where neither is taken, else in the client's own folder, so that the
// archive and its signature stay a pair. Declining removes what the download wrote and nothing
// else; installing works from wherever it went; the files the client did not write stay as
// they were.
TEST_F(DownloadTest, FilesTheClientDidNotWriteAreNeverReplacedOrRemoved) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // beside the program, with their bytes
        std::vector<std::string> folders;
        bool kept;          // the download goes, or tries to go, to the client's own folder
        std::string error;  // a failed download's
    };
    const std::map<std::string, std::string> pair = {{ARCHIVE, "the user's own release"},
                                                     {ARCHIVE + ".sig", "its signature"}};
    const Case cases[] = {
        {"nothing", {}, {}, false, ""},
        {"the user's archive and signature", pair, {}, true, ""},
        {"the user's archive alone", {{ARCHIVE, "the user's own release"}}, {}, true, ""},
        // The archive's name is free, the signature's is not.
        {"the user's signature alone", {{ARCHIVE + ".sig", "its signature"}}, {}, true, ""},
        {"a folder named like the signature", {}, {ARCHIVE + ".sig"}, true, ""},
        {"a browser's unfinished downloads",
         {{ARCHIVE + ".part", "a browser's half"}, {ARCHIVE + ".sig.part", "a browser's sig"}},
         {},
         false,
         ""},
        // No download recorded them: they are not the client's, whatever their names.
        {"files of the download's names in the client's folder beside the user's release",
         {{ARCHIVE, "the user's own release"},
          {ARCHIVE + ".sig", "its signature"},
          {KEPT + "/" + ARCHIVE, "a copy"},
          {KEPT + "/" + ARCHIVE + ".sig", "its signature"},
          {KEPT + "/" + std::to_string(::getpid()) + "/" + ARCHIVE, "another copy"}},
         {},
         true,
         ""},
        {"a file in place of the client's folder",
         {{ARCHIVE, "the user's own release"}, {KEPT, "not a folder"}},
         {},
         true,
         "Failed to create " + (program() / KEPT).string() + ": Not a directory"},
    };
    const fs::path served_archive = served() / ARCHIVE;
    testing::make_zip(served_archive, {{"tavrune", "new client"}});
    key_.sign(served_archive);
    testing::UpdateServer server({"--serve", served().string()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(program());
        fs::create_directories(program());
        write_file(program() / "tavrune", "old client");
        for (const auto& [name, bytes] : c.files) {
            fs::create_directories((program() / name).parent_path());
            write_file(program() / name, bytes);
        }
        for (const std::string& folder : c.folders) {
            fs::create_directories(program() / folder);
        }
        // With "another copy" in the folder this process's download would take first.
        const int folder =
            c.files.contains(KEPT + "/" + std::to_string(::getpid()) + "/" + ARCHIVE) ? 2 : 1;
        const fs::path archive = c.kept ? own(folder) / ARCHIVE : program() / ARCHIVE;
        // What stays whatever happens: all but what the download wrote, and its folders.
        const std::string own_folder = fs::relative(own(folder), program()).string() + "/";
        const auto others = [&] {
            std::map<std::string, std::string> contents = program_contents();
            std::erase_if(contents, [&](const auto& item) {
                return item.first == KEPT + "/" || item.first.starts_with(own_folder) ||
                       program() / item.first == archive ||
                       program() / item.first == update::signature_path(archive);
            });
            return contents;
        };
        const std::map<std::string, std::string> before_all = program_contents();
        const std::map<std::string, std::string> before = others();

        const DownloadJob declined = job(server, NEWER);
        const DownloadOutcome outcome = download_update(declined);

        if (!c.error.empty()) {
            EXPECT_EQ(outcome.kind, Kind::Failed);
            EXPECT_EQ(outcome.text, c.error);
            EXPECT_EQ(program_contents(), before_all);
            continue;
        }
        ASSERT_EQ(outcome.kind, Kind::Finished) << outcome.text;
        EXPECT_EQ(outcome.text, archive.string());
        EXPECT_EQ(read_file(archive), read_file(served_archive));
        EXPECT_EQ(read_file(update::signature_path(archive)),
                  read_file(update::signature_path(served_archive)));
        EXPECT_EQ(others(), before);
        EXPECT_EQ(discard_downloaded_update(*declined.state), archive);
        EXPECT_EQ(program_contents(), before_all) << "the decline removes what the download wrote";

        const DownloadJob taken_job = job(server, NEWER);
        const DownloadOutcome taken = download_update(taken_job);
        ASSERT_EQ(taken.kind, Kind::Finished) << taken.text;
        const auto installed =
            update::install_update(taken.text, program(), program() / "tavrune",
                                   [&] { discard_downloaded_update(*taken_job.state); });
        ASSERT_TRUE(installed.ok()) << installed.error().message;
        std::map<std::string, std::string> after = before_all;
        after["tavrune"] = "new client";
        EXPECT_EQ(program_contents(), after);
    }
}

// Two clients run from one program folder, and a release of the offered version lies beside
// it: both download the offered archive, one after the other or at once, each into a folder of
// its own. The first declines and removes only its own files; the second's download is whole
// and installs.
TEST_F(DownloadTest, TwoClientsDownloadingOneArchiveEachKeepTheirOwn) {
    const std::string new_client = random_bytes(5 * DOWNLOAD_READ_SIZE);
    testing::make_zip(served() / ARCHIVE, {{"tavrune", new_client}});
    key_.sign(served() / ARCHIVE);
    // Slow enough that two downloads at once overlap.
    testing::UpdateServer server({"--serve", served().string(), "--slow", "8192:0.02"});
    for (const bool at_once : {false, true}) {
        SCOPED_TRACE(at_once ? "at once" : "one after the other");
        fs::remove_all(program());
        fs::create_directories(program());
        write_file(program() / "tavrune", "old client");
        place_by_hand(ARCHIVE);
        test_support::LogCapture log({"tavrune::ui::update"});

        const DownloadJob first = job(server, NEWER);
        const DownloadJob second = job(server, NEWER);
        std::optional<DownloadOutcome> first_outcome;
        std::optional<DownloadOutcome> second_outcome;
        if (at_once) {
            std::jthread one([&] { first_outcome = download_update(first); });
            std::jthread two([&] { second_outcome = download_update(second); });
        } else {
            first_outcome = download_update(first);
            second_outcome = download_update(second);
        }

        ASSERT_EQ(first_outcome->kind, Kind::Finished) << first_outcome->text;
        ASSERT_EQ(second_outcome->kind, Kind::Finished) << second_outcome->text;
        EXPECT_EQ(
            (std::set<std::string>{first_outcome->text, second_outcome->text}),
            (std::set<std::string>{(own(1) / ARCHIVE).string(), (own(2) / ARCHIVE).string()}));
        for (const DownloadOutcome* outcome : {&*first_outcome, &*second_outcome}) {
            EXPECT_EQ(log.count_starting_with(
                          "info Downloading " + archive_url(server.base_url(), NEWER) + " → " +
                          (fs::path(outcome->text).parent_path() / part(ARCHIVE)).string()),
                      1U);
            EXPECT_TRUE(read_file(outcome->text) == read_file(served() / ARCHIVE)) << outcome->text;
            EXPECT_EQ(read_file(outcome->text + ".sig"), read_file(served() / (ARCHIVE + ".sig")));
        }

        EXPECT_EQ(discard_downloaded_update(*first.state), fs::path(first_outcome->text));
        EXPECT_TRUE(read_file(second_outcome->text) == read_file(served() / ARCHIVE))
            << "the second download after the first's decline";
        const auto installed =
            update::install_update(second_outcome->text, program(), program() / "tavrune",
                                   [&] { discard_downloaded_update(*second.state); });
        ASSERT_TRUE(installed.ok()) << installed.error().message;

        std::map<std::string, std::string> contents = program_contents();
        EXPECT_TRUE(contents["tavrune"] == new_client);
        contents.erase("tavrune");
        EXPECT_EQ(contents,
                  (std::map<std::string, std::string>{{ARCHIVE, "the user's own release"},
                                                      {ARCHIVE + ".sig", "its signature"}}));
    }
}

// Two clients download at once where no file has the archive's names: the one that started
// first means to go beside the program, so the other keeps to its own folder from the start,
// and says so.
TEST_F(DownloadTest, ADownloadMeaningToGoBesideTheProgramKeepsTheNamesFromAnother) {
    serve_archive(NEWER, random_bytes(3 * DOWNLOAD_READ_SIZE));
    // The first one's signature does not come until it is cancelled.
    testing::UpdateServer waiting(
        {"--serve", served().string(), "--path-stall", "/" + ARCHIVE + ".sig"});
    testing::UpdateServer server({"--serve", served().string()});
    test_support::LogCapture log({"tavrune::ui::update"});
    const DownloadJob first = job(waiting, NEWER);
    std::optional<DownloadOutcome> first_outcome;
    std::jthread thread([&] { first_outcome = download_update(first); });
    ASSERT_TRUE(wait_for([&] { return first.state->progress() == 1.0F; }));

    const DownloadJob second = job(server, NEWER);
    const DownloadOutcome outcome = download_update(second);
    first.state->cancel();
    thread.join();

    EXPECT_TRUE(log.contains("info Downloading " + archive_url(waiting.base_url(), NEWER) + " → " +
                             (own(1) / part(ARCHIVE)).string()));
    ASSERT_EQ(outcome.kind, Kind::Finished) << outcome.text;
    EXPECT_EQ(outcome.text, (own(2) / ARCHIVE).string());
    EXPECT_TRUE(log.contains("info Downloading " + archive_url(server.base_url(), NEWER) + " → " +
                             (own(2) / part(ARCHIVE)).string()));
    EXPECT_TRUE(log.contains("info Download complete: " + outcome.text));
    EXPECT_EQ(first_outcome->kind, Kind::Cancelled);
    EXPECT_EQ(read_file(outcome.text), read_file(served() / ARCHIVE));
    EXPECT_EQ(discard_downloaded_update(*second.state), fs::path(outcome.text));
    EXPECT_TRUE(program_files().empty());
}

// The user's own bytes under the name of a file at `path`, as a browser or `mv` puts them
// there (another file renamed over it), or as `cp` does (the same file truncated and written).
void replace_by_the_user(const fs::path& path, bool by_copy) {
    if (by_copy) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "the user's copy";
        return;
    }
    const fs::path copy = path.parent_path() / "copy";
    write_file(copy, "the user's copy");
    fs::rename(copy, path);
}

// A decline or an installation removes the files the download wrote, and only while their
// names still lead to them, unchanged: a file put in the place of one of them stays, and so do
// the user's bytes copied over one.
TEST_F(DownloadTest, ARemovalRemovesOnlyTheFilesTheDownloadWrote) {
    serve_archive(NEWER, random_bytes(3 * DOWNLOAD_READ_SIZE));
    testing::UpdateServer server({"--serve", served().string()});
    enum class Change { None, RenamedOver, CopiedOver };
    for (const bool by_hand : {false, true}) {
        for (const Change change : {Change::None, Change::RenamedOver, Change::CopiedOver}) {
            const bool replaced = change != Change::None;
            SCOPED_TRACE(std::string(by_hand ? "in its own folder" : "beside the program") +
                         (change == Change::RenamedOver  ? ", another file renamed over it"
                          : change == Change::CopiedOver ? ", the user's bytes copied over it"
                                                         : ""));
            fs::remove_all(program());
            fs::create_directories(program());
            if (by_hand) {
                place_by_hand(ARCHIVE);
            }
            const DownloadJob declined = job(server, NEWER);
            const DownloadOutcome outcome = download_update(declined);
            ASSERT_EQ(outcome.kind, Kind::Finished) << outcome.text;
            const fs::path archive = outcome.text;
            if (replaced) {
                replace_by_the_user(archive, change == Change::CopiedOver);
            }

            EXPECT_EQ(discard_downloaded_update(*declined.state), archive);

            EXPECT_FALSE(fs::exists(update::signature_path(archive)));
            EXPECT_EQ(fs::exists(archive), replaced);
            if (replaced) {
                EXPECT_EQ(read_file(archive), "the user's copy");
            }
            EXPECT_EQ(fs::exists(program() / KEPT), replaced && by_hand)
                << "the download's folder stays only while it holds another file";
            if (by_hand) {
                expect_placed_by_hand(ARCHIVE);
            }
        }
    }
}

// A client that quit with its update ready, neither installed nor declined, leaves its download
// where it went, and one that ended while it downloaded leaves its part files. The next
// download recognises them by their record, which no running client holds, and removes them
// before it looks where to go; a file that has taken the name of one of them, a release put
// there by hand, and what a running client's download wrote all stay.
TEST_F(DownloadTest, DownloadsLeftByClientsThatEndedGoWhenTheNextStarts) {
    const std::string bytes = "a release";
    serve_archive(NEWER, bytes);
    serve_archive(MINOR, bytes);
    testing::UpdateServer server({"--serve", served().string()});
    const std::string other = other_archive();
    struct Case {
        const char* name;
        std::string left_version;  // the earlier run's download, finished and left
        bool left_by_hand;         // a release of the left version lay beside the program
        bool left_running;         // the earlier client still runs
        bool left_replaced;        // the user renamed a file of their own over its archive
        bool left_partial;         // it ended while it downloaded
        std::string archive;       // where the new download of NEWER goes
        bool by_copy = false;      // the user's bytes were copied over its archive instead
    };
    const std::string beside = (program() / ARCHIVE).string();
    const Case cases[] = {
        {"quit with the update ready", NEWER, false, false, false, false, beside},
        {"quit with another version ready", MINOR, false, false, false, false, beside},
        // Its folder is gone, so the next download of this process takes the same name.
        {"quit with the update ready in its own folder", NEWER, true, false, false, false,
         (own(1) / ARCHIVE).string()},
        {"a running client's ready update", NEWER, false, true, false, false,
         (own(2) / ARCHIVE).string()},
        {"quit after the user replaced its archive", NEWER, false, false, true, false,
         (own(1) / ARCHIVE).string()},
        {"quit after the user copied over its archive", NEWER, false, false, true, false,
         (own(1) / ARCHIVE).string(), true},
        {"ended while it downloaded", NEWER, false, false, false, true, beside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(program());
        fs::create_directories(program());
        write_file(program() / other, "the user's older release");
        const std::string left_name = archive_name(archive_url("", c.left_version));
        if (c.left_by_hand) {
            place_by_hand(left_name);
        }
        // The earlier client, and what it leaves when its state goes with it.
        std::optional<DownloadJob> earlier = job(server, c.left_version);
        fs::path left;
        if (c.left_partial) {
            auto record = DownloadRecord::create(program());
            ASSERT_TRUE(record) << record.error().message;
            left = record->path(DownloadRecord::Place::OwnFolder, part(left_name));
            write_file(left, "the start of it");
        } else {
            const DownloadOutcome left_outcome = download_update(*earlier);
            ASSERT_EQ(left_outcome.kind, Kind::Finished) << left_outcome.text;
            left = left_outcome.text;
        }
        if (c.left_replaced) {
            replace_by_the_user(left, c.by_copy);
        }
        if (!c.left_running) {
            earlier.reset();
        }
        const std::map<std::string, std::string> left_contents = program_contents();
        test_support::LogCapture log({"tavrune::ui::update"});

        const DownloadJob next = job(server, NEWER);
        const DownloadOutcome outcome = download_update(next);

        ASSERT_EQ(outcome.kind, Kind::Finished) << outcome.text;
        EXPECT_EQ(outcome.text, c.archive);
        EXPECT_EQ(read_file(outcome.text), bytes);
        const fs::path went = fs::path(c.archive).parent_path();
        EXPECT_EQ(log.count_starting_with(
                      "info Downloading " + archive_url(server.base_url(), NEWER) + " → " +
                      ((went == program() ? own(1) : went) / part(ARCHIVE)).string()),
                  1U);
        EXPECT_TRUE(log.contains("info Download complete: " + c.archive));
        EXPECT_EQ(read_file(program() / other), "the user's older release");
        if (c.left_by_hand) {
            expect_placed_by_hand(left_name);
        }
        const bool removed = !c.left_running && !c.left_partial;
        EXPECT_EQ(log.contains("info Removed an earlier run's download " + left.string()),
                  removed && !c.left_replaced);
        EXPECT_EQ(log.contains("info Removed an earlier run's download " +
                               update::signature_path(left).string()),
                  removed);
        if (c.left_running) {
            EXPECT_EQ(read_file(left), bytes);
            EXPECT_TRUE(fs::exists(update::signature_path(left)));
        } else if (c.left_replaced) {
            EXPECT_EQ(read_file(left), "the user's copy");
        } else if (c.left_partial) {
            EXPECT_FALSE(fs::exists(left));
            EXPECT_TRUE(log.contains("info Removed an unfinished download " + left.string()));
        } else if (left.string() != c.archive) {
            EXPECT_FALSE(fs::exists(left));
        }

        // Declined, the next download leaves what it found, less what the earlier left.
        discard_downloaded_update(*next.state);
        std::map<std::string, std::string> after = left_contents;
        if (!c.left_running) {
            std::erase_if(after, [&](const auto& item) {
                return item.first.starts_with(KEPT + "/") ||
                       (removed && program() / item.first == update::signature_path(left)) ||
                       (removed && !c.left_replaced && program() / item.first == left);
            });
        }
        EXPECT_EQ(program_contents(), after);
        earlier.reset();
    }
}

// The record's names lead nowhere outside the download's folder and the program folder,
// however the record was written.
TEST_F(DownloadTest, ALeftRecordLeadsToNoFileElsewhere) {
    write_file(root_ / "outside", "kept");
    fs::create_directories(program() / "sub");
    write_file(program() / "sub" / "inside", "kept");
    const std::string records[] = {
        record_entry('b', root_ / "outside", "\"../outside\""),
        record_entry('o', program() / "sub" / "inside", "\"../../sub/inside\""),
        record_entry('b', program() / "sub" / "inside", "sub/inside"),
        // A folder, by its device and inode as a file's would be written.
        [&] {
            struct stat info {};
            EXPECT_EQ(::lstat((program() / "sub").c_str(), &info), 0);
            return "b " + std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " - " +
                   std::to_string(info.st_size) + " 0 sub\n";
        }(),
    };
    for (std::size_t i = 0; i < std::size(records); ++i) {
        const fs::path folder = program() / KEPT / std::to_string(i + 1);
        fs::create_directories(folder);
        write_file(folder / "record", records[i]);
    }
    serve_archive(NEWER, "bytes");
    testing::UpdateServer server({"--serve", served().string()});

    EXPECT_EQ(download_update(job(server, NEWER)).kind, Kind::Finished);

    EXPECT_EQ(read_file(root_ / "outside"), "kept");
    EXPECT_EQ(read_file(program() / "sub" / "inside"), "kept");
    for (std::size_t i = 0; i < std::size(records); ++i) {
        EXPECT_FALSE(fs::exists(program() / KEPT / std::to_string(i + 1))) << "the left record";
    }
}

// Every file below `folder` with its bytes, every folder (with a '/') and every other entry
// (with a '|'), links not followed.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(item.path(), folder).string();
        if (item.is_symlink() || (!item.is_directory() && !item.is_regular_file())) {
            contents[name + "|"] = "";
        } else if (item.is_directory()) {
            contents[name + "/"] = "";
        } else {
            contents[name] = read_file(item.path());
        }
    }
    return contents;
}

// A download folder that is not the client's, made by `make`: the download fails before any
// clean-up, says `why`, and removes nothing, however often it is tried.
struct RefusedFolder {
    const char* name;
    std::function<void()> make;
    std::string why;
};

class RefusedDownloadFolderTest : public DownloadTest {
  protected:
    void expect_refused(const std::vector<RefusedFolder>& cases) {
        serve_archive(NEWER, "a release");
        testing::UpdateServer server({"--serve", served().string()});
        for (const RefusedFolder& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(program());
            fs::remove_all(home());
            fs::create_directories(program());
            write_file(program() / part(other_archive()), "an earlier run's part");
            c.make();
            const auto before = contents_of(root_);
            for (int attempt = 1; attempt <= 2; ++attempt) {
                SCOPED_TRACE(attempt);
                test_support::LogCapture log({"tavrune::ui::update"});

                const DownloadOutcome outcome = download_update(job(server, NEWER));

                EXPECT_EQ(outcome.kind, Kind::Failed);
                // The dialog's one line names the folder by its name, so that the reason fits.
                EXPECT_EQ(outcome.text, "Failed to create " + KEPT + ": " + c.why);
                EXPECT_TRUE(log.contains("warning Refused the download folder " +
                                         (program() / KEPT).string() + ": " + c.why));
                EXPECT_TRUE(log.contains("warning Update download failed: " + outcome.text));
                EXPECT_EQ(contents_of(root_), before);
            }
        }
    }

    fs::path home() const { return root_ / "home"; }
};

// The client's download folder is a link to a home folder whose subfolders hold files named
// `record`, or a link to nowhere.
TEST_F(RefusedDownloadFolderTest, ADownloadFolderThatIsNotTheClientsIsRefusedBeforeAnyCleanUp) {
    const auto fill_home = [&] {
        fs::create_directories(home() / "notes");
        fs::create_directories(home() / "mixes");
        write_file(home() / "notes" / "todo", "the user's notes");
        write_file(home() / "notes" / "record",
                   record_entry('o', home() / "notes" / "todo", "\"todo\""));
        write_file(home() / "mixes" / "record", "a recording");
        write_file(home() / part(ARCHIVE), "named like a part file");
        write_file(home() / (ARCHIVE + ".claim"), "named like a claim");
    };
    expect_refused({
        {"a link to a home folder",
         [&] {
             fill_home();
             fs::create_directory_symlink(home(), program() / KEPT);
         },
         "it is a link, not a folder"},
        {"a link to nowhere",
         [&] { fs::create_directory_symlink(root_ / "nowhere", program() / KEPT); },
         "it is a link, not a folder"},
    });
}

// A folder of another user holding what looks like a left download. Only root can give a folder
// to another user.
TEST_F(RefusedDownloadFolderTest, AnotherUsersDownloadFolderIsRefusedBeforeAnyCleanUp) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a folder of another user needs root to make (chown)";
    }
    expect_refused({
        {"another user's folder",
         [&] {
             // What a left download of the client's would hold.
             const fs::path left = program() / KEPT / "4242";
             fs::create_directories(left);
             write_file(program() / ARCHIVE, "an archive");
             write_file(left / "record",
                        record_entry('b', program() / ARCHIVE, "\"" + ARCHIVE + "\""));
             write_file(left / part(ARCHIVE), "partial");
             write_file(program() / KEPT / (ARCHIVE + ".claim"), "");
             ASSERT_EQ(::chown((program() / KEPT).c_str(), 4242, 4242), 0);
         },
         "it is another user's folder"},
    });
}

// Left in the download folder under a record's name, but no regular file: a FIFO, which an
// open that waits would hang on, a folder, and a link to a record of a file beside the program.
// The next download neither waits on them, reads them, nor removes them.
TEST_F(DownloadTest, ARecordThatIsNoRegularFileIsNeitherWaitedOnNorRemoved) {
    serve_archive(NEWER, "a release");
    testing::UpdateServer server({"--serve", served().string()});
    write_file(program() / other_archive(), "the user's older release");
    write_file(root_ / "elsewhere",
               record_entry('b', program() / other_archive(), other_archive()));
    fs::create_directories(program() / KEPT / "1" / "record");
    fs::create_directories(program() / KEPT / "2");
    ASSERT_EQ(::mkfifo((program() / KEPT / "2" / "record").c_str(), 0644), 0);
    fs::create_directories(program() / KEPT / "3");
    fs::create_symlink(root_ / "elsewhere", program() / KEPT / "3" / "record");
    const auto before = contents_of(program());

    const DownloadJob download = job(server, NEWER);
    std::atomic<bool> done = false;
    std::optional<DownloadOutcome> outcome;
    std::jthread thread([&] {
        outcome = download_update(download);
        done = true;
    });
    const bool finished = wait_for([&] { return done.load(); });
    if (!finished) {
        // A writer lets an open that waits on the FIFO go on, so that the test can end.
        ::close(::open((program() / KEPT / "2" / "record").c_str(), O_WRONLY | O_NONBLOCK));
    }
    thread.join();

    ASSERT_TRUE(finished) << "the clean-up waited on the FIFO";
    EXPECT_EQ(outcome->kind, Kind::Finished) << outcome->text;
    EXPECT_EQ(discard_downloaded_update(*download.state), program() / ARCHIVE);
    EXPECT_EQ(contents_of(program()), before);
}

// A client killed while it downloaded leaves its claim on the names beside the program. The
// next download removes a claim that nobody holds, whatever archive it was for, and keeps one
// that a running client holds; a declined download then leaves no download folder behind.
TEST_F(DownloadTest, ALeftClaimGoesUnlessAClientHoldsIt) {
    serve_archive(NEWER, "a release");
    testing::UpdateServer server({"--serve", served().string()});
    struct Case {
        const char* name;
        std::string claim;
        bool held;
        fs::path archive;  // where the download goes
    };
    const Case cases[] = {
        {"left for this archive", ARCHIVE + ".claim", false, program() / ARCHIVE},
        {"left for another archive", other_archive() + ".claim", false, program() / ARCHIVE},
        {"held for this archive", ARCHIVE + ".claim", true, own() / ARCHIVE},
        {"held for another archive", other_archive() + ".claim", true, program() / ARCHIVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(program());
        fs::create_directories(program() / KEPT);
        const fs::path claim = program() / KEPT / c.claim;
        write_file(claim, "");
        std::optional<HeldByAnotherClient> holder;
        if (c.held) {
            holder.emplace(claim);
        }

        const DownloadJob declined = job(server, NEWER);
        const DownloadOutcome outcome = download_update(declined);

        ASSERT_EQ(outcome.kind, Kind::Finished) << outcome.text;
        EXPECT_EQ(outcome.text, c.archive.string());
        EXPECT_EQ(fs::exists(claim), c.held);
        discard_downloaded_update(*declined.state);
        EXPECT_EQ(program_names(), c.held ? std::set<std::string>{KEPT} : std::set<std::string>{});
    }
}

// A refused signature is named as the user finds it: on the update server, and beside the
// program once a download of it finishes; its part file is gone by the time the error shows.
TEST_F(DownloadTest, TheSignatureCheckNamesTheSignature) {
    serve_archive(NEWER, random_bytes(3 * DOWNLOAD_READ_SIZE));
    write_file(served() / (ARCHIVE + ".sig"), "not a signature\n");
    testing::UpdateServer server({"--serve", served().string()});

    const DownloadOutcome outcome = download_update(job(server, NEWER));

    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.text, "Update signature check failed: " + ARCHIVE +
                                ".sig is not 128 hexadecimal characters");
    EXPECT_TRUE(program_files().empty());
}

TEST(DownloadOutcomeMessages, FinishedAndFailedArePosted) {
    take_ui_messages();
    post_download_outcome({Kind::Finished, "/p/a.zip"});
    post_download_outcome({Kind::Failed, "Read error: x"});
    post_download_outcome({Kind::Cancelled, "Download cancelled"});
    const auto posted = take_ui_messages();
    ASSERT_EQ(posted.size(), 2U);
    EXPECT_EQ(std::get<UiMessage::DownloadFinished>(posted[0].payload).zip_path, "/p/a.zip");
    EXPECT_EQ(std::get<UiMessage::DownloadFailed>(posted[1].payload).error, "Read error: x");
}

TEST(ProgressFigures, ClampedCutAndSafeForNonNumbers) {
    const std::tuple<int, float, int, std::uint32_t> cases[] = {
        {104, 0.0F, 0, 0},
        {104, 0.5F, 50, 50},
        {104, 0.999F, 99, 99},
        {104, 1.0F, 100, 100},
        {104, 7.0F, 100, 100},
        {104, -1.0F, 0, 0},
        {104, std::numeric_limits<float>::quiet_NaN(), 0, 0},
        {104, std::numeric_limits<float>::infinity(), 100, 100},
        {3, 1.0F, 0, 100},
    };
    for (const auto& [width, progress, fill, percent] : cases) {
        SCOPED_TRACE(progress);
        EXPECT_EQ(progress_fill_width(width, progress), fill);
        EXPECT_EQ(progress_percent(progress), percent);
    }
}

}  // namespace
}  // namespace desktop
