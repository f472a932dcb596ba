/*
 * Runs the naming, pruning and starting of run logs against real files in a temporary folder.
 * Pruning is judged by the names left in the folder, and logging by the text read back after a
 * flush. spdlog keeps its loggers for the whole process, so a test that starts logging first saves
 * the default logger, drops all loggers between starts, and puts the saved one back at its end. A
 * log that a client still holds must survive pruning, which is tested with a lock taken by hand.
 */
#include "desktop/log_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/log.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder. The process id in its name keeps test processes that run at the
// same time apart, and SetUp clears what a killed run with the same id may have left.
class LogFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("desktop-logs-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    void touch(const std::string& name) { std::ofstream(folder_ / name) << "old run\n"; }
    // A set, because the order in which a directory is listed is unspecified. Folders are listed
    // like files.
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            found.insert(entry.path().filename().string());
        }
        return found;
    }
    // A file that can't be opened reads as empty text, so a search for an expected line then
    // fails.
    std::string read(const std::string& name) const {
        std::ifstream in(folder_ / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path folder_;
};

// std::tm counts years from 1900 and months from 0, so month 0 must come out as 01. The single
// digits show that each part is padded to two places, which keeps the order of names the order of
// time.
TEST(RunLogName, FromTheLocalTime) {
    std::tm time{};
    time.tm_year = 2026 - 1900;
    time.tm_mon = 0;
    time.tm_mday = 5;
    time.tm_hour = 7;
    time.tm_min = 8;
    time.tm_sec = 9;
    EXPECT_EQ(run_log_name(time), "tavrune-20260105-070809.log");
}

// The names made, in any order, and those that must be left after pruning.
struct PruneCase {
    const char* what;
    std::vector<std::string> before;
    std::set<std::string> after;
};

// Age is judged by the name alone, since the files of a case are all made within moments. In the
// third case five names count; '.' sorts before the digits, so tavrune-.log goes and four stay. In
// the fourth, seven count and the three that sort first go. A name counts only with both the
// prefix tavrune- and the ending .log.
TEST_F(LogFilesTest, PruningKeepsFourOlderRunLogs) {
    const PruneCase cases[] = {
        {"six days: the two oldest go",
         {"tavrune-20260101-100000.log", "tavrune-20260102-100000.log",
          "tavrune-20260103-100000.log", "tavrune-20260104-100000.log",
          "tavrune-20260105-100000.log", "tavrune-20260106-100000.log"},
         {"tavrune-20260103-100000.log", "tavrune-20260104-100000.log",
          "tavrune-20260105-100000.log", "tavrune-20260106-100000.log"}},
        {"three stay",
         {"tavrune-20260101-100000.log", "tavrune-20260102-100000.log",
          "tavrune-20260103-100000.log"},
         {"tavrune-20260101-100000.log", "tavrune-20260102-100000.log",
          "tavrune-20260103-100000.log"}},
        {"the bare prefix counts and sorts first; the legacy file goes",
         {"tavrune-x.log", "tavrune-.log", "tavrune-20260101-100000.log",
          "tavrune-20260102-100000.log", "tavrune-20260103-100000.log", "tavrune.log"},
         {"tavrune-20260101-100000.log", "tavrune-20260102-100000.log",
          "tavrune-20260103-100000.log", "tavrune-x.log"}},
        {"a letter sorts after the time stamps and goes last",
         {"tavrune-x.log", "tavrune-20260101-100000.log", "tavrune-20260102-100000.log",
          "tavrune-20260103-100000.log", "tavrune-20260104-100000.log",
          "tavrune-20260105-100000.log", "tavrune-20260106-100000.log"},
         {"tavrune-20260104-100000.log", "tavrune-20260105-100000.log",
          "tavrune-20260106-100000.log", "tavrune-x.log"}},
        {"other names are left alone",
         {"tavrune-1.txt", "tavrune.log.1", "other-20260101.log", "tavrune-", "tavrune-a.log",
          "tavrune-b.log", "tavrune-c.log", "tavrune-d.log"},
         {"tavrune-1.txt", "tavrune.log.1", "other-20260101.log", "tavrune-", "tavrune-a.log",
          "tavrune-b.log", "tavrune-c.log", "tavrune-d.log"}},
    };
    for (const PruneCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one test and so one SetUp; without this, files left by one case would
        // count in the next.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        for (const std::string& name : c.before) {
            touch(name);
        }
        prune_run_logs(folder_);
        EXPECT_EQ(names(), c.after);
    }
}

// The byte 0xff can't occur in UTF-8. Were that file counted, there would be five run logs and
// tavrune-1.log would go; as it is, four count and all five files stay.
TEST_F(LogFilesTest, InvalidNamesAreSkippedWhenCounting) {
    for (const char* name :
         {"tavrune-\xff.log", "tavrune-1.log", "tavrune-2.log", "tavrune-3.log", "tavrune-4.log"}) {
        touch(name);
    }
    auto found = find_run_logs(folder_);
    // Sorted here so that the test doesn't depend on the order in which the logs are found.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"tavrune-1.log", "tavrune-2.log", "tavrune-3.log",
                                               "tavrune-4.log"}));
    prune_run_logs(folder_);
    EXPECT_EQ(names().size(), 5U);
}

TEST_F(LogFilesTest, LevelsComeFromSpdlogLevelAndStartsAppend) {
    const auto previous = spdlog::default_logger();
    const std::string file = (folder_ / "tavrune-20260101-000000.log").string();

    ::unsetenv("SPDLOG_LEVEL");
    ASSERT_TRUE(start_logging(file));
    // With SPDLOG_LEVEL unset the level is info: this line must not reach the file, the next one
    // must.
    platform::logger("client::network").debug("first start debug");
    platform::logger("client::network").info("first start info");
    // Loggers may buffer, and the file is read back only at the end of the test.
    spdlog::apply_all([](const auto& logger) { logger->flush(); });

    // A second start in the same second appends to the same file.
    ::setenv("SPDLOG_LEVEL", "info,client::network=debug", 1);
    // Loggers stay registered by name, so those of the start before are dropped to let the new
    // levels take effect. Here client::network is at debug and everything else at info, so only
    // the first of the two debug lines below is written.
    spdlog::drop_all();
    ASSERT_TRUE(start_logging(file));
    platform::logger("client::network").debug("second start network debug");
    platform::logger("tavrune::app").debug("second start app debug");
    spdlog::apply_all([](const auto& logger) { logger->flush(); });

    ::setenv("SPDLOG_LEVEL", "debug", 1);
    // A level without a logger's name holds for all, so video::codec writes debug lines without
    // being named.
    spdlog::drop_all();
    ASSERT_TRUE(start_logging(file));
    platform::logger("video::codec").debug("third start debug");
    spdlog::apply_all([](const auto& logger) { logger->flush(); });
    ::unsetenv("SPDLOG_LEVEL");

    const std::string text = read("tavrune-20260101-000000.log");
    EXPECT_EQ(text.find("first start debug"), std::string::npos);
    const auto first = text.find("[client::network] [info] first start info");
    const auto second = text.find("[client::network] [debug] second start network debug");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    // Finding both lines, in this order, shows that the second start didn't empty the file.
    EXPECT_LT(first, second);
    EXPECT_EQ(text.find("second start app debug"), std::string::npos);
    EXPECT_NE(text.find("[video::codec] [debug] third start debug"), std::string::npos);

    // drop_all also lets go of the default logger, so the saved one is put back after it, not
    // before. Later tests then don't log into a folder that TearDown removed.
    spdlog::drop_all();
    spdlog::set_default_logger(previous);
}

// Of six logs the two oldest would go, and those are the two that are held. Nothing may be removed
// at first, nor may newer logs go in their place.
TEST_F(LogFilesTest, PruningLeavesTheLogsThatRunningClientsHold) {
    const std::vector<std::string> days = {
        "tavrune-20260101-100000.log", "tavrune-20260102-100000.log",
        "tavrune-20260103-100000.log", "tavrune-20260104-100000.log",
        "tavrune-20260105-100000.log", "tavrune-20260106-100000.log"};
    for (const std::string& name : days) {
        touch(name);
    }
    // The oldest is this process's own log; the next is held as another client holds its own.
    const auto previous = spdlog::default_logger();
    ASSERT_TRUE(start_logging(folder_ / days[0]));
    // A flock belongs to the open file, not to the process, so this descriptor stands for another
    // client although the same process holds it. Reading access is enough for a shared lock.
    const int other_client = ::open((folder_ / days[1]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other_client, 0);
    ASSERT_EQ(::flock(other_client, LOCK_SH), 0);

    prune_run_logs(folder_);
    EXPECT_EQ(names(), std::set<std::string>(days.begin(), days.end()));

    // Once that client has ended, its log is an old one like any other.
    ::close(other_client);
    // Closing the only descriptor released the lock, so now the second oldest goes. The oldest is
    // still held by this process's logging, which leaves five logs, one more than the usual four.
    prune_run_logs(folder_);
    std::set<std::string> left(days.begin(), days.end());
    left.erase(days[1]);
    EXPECT_EQ(names(), left);

    spdlog::drop_all();
    spdlog::set_default_logger(previous);
}

TEST_F(LogFilesTest, AFileThatCannotBeOpenedIsAnError) {
    // A folder with the log's name stands in the way: it can't be opened for writing, even by
    // root, whom file permissions wouldn't stop.
    fs::create_directories(folder_ / "tavrune-20260101-000000.log" / "inside");
    const auto started = start_logging(folder_ / "tavrune-20260101-000000.log");
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message.find("cannot open the log file"), std::string::npos);
}

}  // namespace
}  // namespace desktop
