#include "desktop/update_download.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "desktop/download_window.hpp"
#include "desktop/ui_message.hpp"
#include "desktop/update/install.hpp"
#include "desktop/update/signature.hpp"
#include "test_support/log_capture.hpp"
#include "update_archives.hpp"
#include "update_server.hpp"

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
    bool archive_left;        // the archive file in the program folder afterwards
    bool trusted_key = true;  // the served archive's signature
};

TEST_F(DownloadTest, OutcomesAgainstALocalHttpsServer) {
    const std::size_t big = 5 * DOWNLOAD_READ_SIZE + 123;
    const OutcomeCase cases[] = {
        {"complete", {}, "0.1.37", big, Kind::Finished, "tavrune-v0.1.37-linux-x64.zip", true},
        {"leading v", {}, "v0.1.37", big, Kind::Finished, "tavrune-vv0.1.37-linux-x64.zip", true},
        {"no length",
         {"--no-content-length"},
         "0.1.37",
         big,
         Kind::Finished,
         "tavrune-v0.1.37-linux-x64.zip",
         true},
        {"slow",
         {"--slow", "7000:0.01"},
         "0.1.37",
         40000,
         Kind::Finished,
         "tavrune-v0.1.37-linux-x64.zip",
         true},
        {"empty body", {}, "0.1.37", 0, Kind::Finished, "tavrune-v0.1.37-linux-x64.zip", true},
        {"not found",
         {},
         "0.2.0",
         big,
         Kind::Failed,
         "Download request failed: HTTP status 404",
         false},
        {"server error",
         {"--status", "500"},
         "0.1.37",
         big,
         Kind::Failed,
         "Download request failed: HTTP status 500",
         false},
        {"dropped", {"--drop-after", "30000"}, "0.1.37", big, Kind::Failed, "Read error: ", true},
        {"too large",
         {"--declare-length", std::to_string(update::MAX_ARCHIVE_BYTES + 1)},
         "0.1.37",
         big,
         Kind::Failed,
         "Download too large",
         false},
        {"no signature",
         {"--path-status", "/tavrune-v0.1.37-linux-x64.zip.sig=404"},
         "0.1.37",
         big,
         Kind::Failed,
         "Update signature check failed: ",
         false},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(program());
        fs::create_directories(program());
        fs::remove_all(served());
        fs::create_directories(served());
        const std::string bytes = random_bytes(c.archive_size);
        serve_archive("0.1.37", bytes, c.trusted_key);
        serve_archive("v0.1.37", bytes);
        std::vector<std::string> options = {"--serve", served().string()};
        options.insert(options.end(), c.server.begin(), c.server.end());
        testing::UpdateServer server(options);
        test_support::LogCapture log({"tavrune::ui::update"});

        const DownloadJob download = job(server, c.version);
        const DownloadOutcome outcome = download_update(download);

        EXPECT_EQ(outcome.kind, c.kind);
        const fs::path archive =
            program() / archive_name(archive_url(server.base_url(), c.version));
        EXPECT_EQ(fs::exists(archive), c.archive_left);
        EXPECT_EQ(fs::exists(update::signature_path(archive)), c.kind == Kind::Finished);
        EXPECT_EQ(log.count_starting_with("info Downloading " +
                                          archive_url(server.base_url(), c.version) + " → " +
                                          archive.string()),
                  1U);
        if (c.kind == Kind::Finished) {
            EXPECT_EQ(outcome.text, (program() / c.text_start).string());
            EXPECT_EQ(read_file(archive), bytes);
            EXPECT_EQ(download.state->progress(), 1.0F);
            EXPECT_TRUE(log.contains("info Download complete: " + archive.string()));
        } else {
            EXPECT_TRUE(outcome.text.starts_with(c.text_start)) << outcome.text;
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
        {"newer release", "0.1.99", "0.1.99", Kind::Finished,
         (program() / "tavrune-v0.1.99-linux-x64.zip").string()},
        {"0.1.37 archive served as 0.1.99", "0.1.99", "0.1.37", Kind::Failed,
         "Update signature check failed: the signature does not match the update key"},
        {"older release", "0.1.35", "0.1.35", Kind::Failed,
         "Update refused: 0.1.35 is not newer than 0.1.36"},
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

TEST_F(DownloadTest, RequestFailuresBeforeAnyFile) {
    testing::UpdateServer server({"--serve", served().string()});
    serve_archive("0.1.37", "bytes");

    DownloadJob untrusted = job(server, "0.1.37");
    untrusted.source.extra_ca_file.reset();
    const DownloadOutcome refused = download_update(untrusted);
    EXPECT_EQ(refused.kind, Kind::Failed);
    EXPECT_TRUE(refused.text.starts_with("Download request failed: ")) << refused.text;

    DownloadJob nowhere = job(server, "0.1.37");
    nowhere.folder = root_ / "missing";
    const DownloadOutcome unwritable = download_update(nowhere);
    EXPECT_EQ(unwritable.kind, Kind::Failed);
    EXPECT_EQ(unwritable.text, "Failed to create " +
                                   (nowhere.folder / "tavrune-v0.1.37-linux-x64.zip").string() +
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
        serve_archive("0.1.37", random_bytes(size));
        std::vector<std::string> options = {"--serve", served().string()};
        options.insert(options.end(), c.server.begin(), c.server.end());
        testing::UpdateServer server(options);
        const DownloadJob download = job(server, "0.1.37");
        const fs::path archive = program() / "tavrune-v0.1.37-linux-x64.zip";

        std::optional<DownloadOutcome> outcome;
        std::jthread thread([&] { outcome = download_update(download); });
        EXPECT_TRUE(wait_for([&] {
            std::error_code ignored;
            return fs::file_size(archive, ignored) == sent &&
                   download.state->progress() == c.progress_while_waiting;
        }));
        download.state->cancel();
        thread.join();

        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, Kind::Cancelled);
        post_download_outcome(*outcome);
        EXPECT_TRUE(take_ui_messages().empty());
        EXPECT_TRUE(program_files().empty());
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
        bool archive_left;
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
         "",
         true},
        {"silent before the answer",
         {"--delay", "3600"},
         40000,
         silent,
         Kind::Failed,
         "Download request failed: no data for 1 s",
         false},
        {"silent in the body",
         {"--stall-after", "20000"},
         40000,
         silent,
         Kind::Failed,
         "Read error: no data for 1 s",
         true},
        {"silent signature",
         {"--path-stall", "/tavrune-v0.1.37-linux-x64.zip.sig"},
         40000,
         silent,
         Kind::Failed,
         "Update signature check failed: cannot download the signature: no data for 1 s",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(program());
        fs::create_directories(program());
        const std::string bytes = random_bytes(c.size);
        serve_archive("0.1.37", bytes);
        std::vector<std::string> options = {"--serve", served().string()};
        options.insert(options.end(), c.server.begin(), c.server.end());
        testing::UpdateServer server(options);
        test_support::LogCapture log({"tavrune::ui::update"});
        DownloadJob download = job(server, "0.1.37");
        download.limits.stall = c.stall;

        const DownloadOutcome outcome = download_update(download);

        EXPECT_EQ(outcome.kind, c.kind) << outcome.text;
        const fs::path archive = program() / "tavrune-v0.1.37-linux-x64.zip";
        EXPECT_EQ(fs::exists(archive), c.archive_left);
        if (c.kind == Kind::Finished) {
            EXPECT_EQ(read_file(archive), bytes);
        } else {
            EXPECT_EQ(outcome.text, c.text);
            EXPECT_TRUE(log.contains("warning Update download failed: " + c.text) ||
                        log.contains("warning " + c.text));
            EXPECT_FALSE(fs::exists(update::signature_path(archive)));
        }
    }
}

// The archive is in, its signature does not come: a cancel then ends the wait at once and
// leaves neither file.
TEST_F(DownloadTest, CancelWhileTheSignatureIsFetchedLeavesNothing) {
    serve_archive("0.1.37", random_bytes(3 * DOWNLOAD_READ_SIZE));
    testing::UpdateServer server(
        {"--serve", served().string(), "--path-stall", "/tavrune-v0.1.37-linux-x64.zip.sig"});
    const DownloadJob download = job(server, "0.1.37");

    std::optional<DownloadOutcome> outcome;
    std::jthread thread([&] { outcome = download_update(download); });
    EXPECT_TRUE(wait_for([&] { return download.state->progress() == 1.0F; }));
    download.state->cancel();
    thread.join();

    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Kind::Cancelled) << outcome->text;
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
