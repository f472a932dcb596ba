/*
 * Covers the log line format, the level filter shared by the loggers, and the log file with its
 * rotation. The logger tests attach a sink that collects text in memory, while the file tests work
 * in a temporary folder. Time zone, log level and registered loggers belong to the whole process,
 * so the tests that change them put them back before they end.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "log_file.hpp"
#include "logging_setup.hpp"
#include "server/logging.hpp"
#include "temp_dir.hpp"

namespace server {
namespace {

using testing::TempDir;

// Builds a time point from UTC parts. std::tm counts years from 1900 and months from 0, so March
// 2025 is stored as 125 and 2. timegm ignores the local zone, where mktime would shift the result
// by whatever LocalZone has set.
std::chrono::system_clock::time_point utc(int year, int month, int day, int h, int m, int s) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = h;
    parts.tm_min = m;
    parts.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// Switches the process to another time zone for its lifetime. The old TZ is copied before setenv,
// which may invalidate the pointer from getenv, and an unset TZ is remembered as absent so that it
// is unset again. tzset makes the C library pick up the change.
class LocalZone {
  public:
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            saved_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> saved_;
};

TEST(Logging, LineFormatUsesLocalTimeLevelNameAndTarget) {
    LocalZone zone("UTC");
    const auto time = utc(2025, 3, 1, 14, 5, 9);
    EXPECT_EQ(format_log_line(time, spdlog::level::warn, "server::server", "x"),
              "[2025-03-01 14:05:09 WARN server::server] x\n");
    EXPECT_EQ(format_log_line(time, spdlog::level::info, "server", "Starting"),
              "[2025-03-01 14:05:09 INFO server] Starting\n");
    EXPECT_EQ(format_log_line(time, spdlog::level::err, "server::auth", "a"),
              "[2025-03-01 14:05:09 ERROR server::auth] a\n");

    // Standard time is UTC+1 and summer time, from the last Sunday of March to the last Sunday of
    // October, is UTC+2. So 10:00 UTC prints as 12:00 in July and 11:00 in January. This object is
    // destroyed before zone, so the two restore TZ in the right order.
    LocalZone summer("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(format_log_line(utc(2025, 7, 1, 10, 0, 0), spdlog::level::debug, "t", "m"),
              "[2025-07-01 12:00:00 DEBUG t] m\n");
    EXPECT_EQ(format_log_line(utc(2025, 1, 1, 10, 0, 0), spdlog::level::trace, "t", "m"),
              "[2025-01-01 11:00:00 TRACE t] m\n");
}

TEST(Logging, LevelNamesIgnoreCaseAndUnknownTextsMeanInfo) {
    // "warning" is not an accepted spelling of "warn", so it falls back to info like other unknown
    // words.
    const std::pair<const char*, spdlog::level::level_enum> cases[] = {
        {"off", spdlog::level::off},      {"ERROR", spdlog::level::err},
        {"Warn", spdlog::level::warn},    {"info", spdlog::level::info},
        {"Debug", spdlog::level::debug},  {"TRACE", spdlog::level::trace},
        {"verbose", spdlog::level::info}, {"", spdlog::level::info},
        {"warning", spdlog::level::info},
    };
    for (const auto& [text, level] : cases) {
        EXPECT_EQ(parse_log_level(text), level) << text;
    }
}

// Captures formatted lines of every logger while it lives.
class Capture {
  public:
    Capture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
        add_log_sink(sink_);
    }
    // The sink holds a reference to stream_, so it has to be detached while the stream still
    // exists. stream_ is also declared first, so that it is built before the sink.
    ~Capture() { remove_log_sink(sink_); }
    std::string text() const { return stream_.str(); }

  private:
    std::ostringstream stream_;
    spdlog::sink_ptr sink_;
};

TEST(Logging, TheFilterAppliesToEveryTargetIncludingFacilitiesOwn) {
    Capture capture;
    // A facility that registered its own logger before ours joins the common sinks and filter.
    auto facility = std::make_shared<spdlog::logger>("facility-under-test");
    // Registering has to come before the logger() call below, which should find this very object
    // and not make a second one.
    spdlog::register_logger(facility);
    auto own = logger("server");
    auto taken_over = logger("facility-under-test");
    EXPECT_EQ(taken_over, facility);

    set_log_level(spdlog::level::warn);
    own->info("hidden info");
    facility->info("hidden facility info");
    own->warn("shown warn");
    facility->error("shown facility error");
    // The level outlives the test, so it goes back to info for the tests that follow.
    set_log_level(spdlog::level::info);

    const std::string text = capture.text();
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN server] shown warn\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" ERROR facility-under-test] shown facility error\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.front(), '[');
    // The registry also outlives the test, and registering the same name twice throws.
    spdlog::drop("facility-under-test");
}

TEST(Logging, OffSilencesEveryLine) {
    Capture capture;
    set_log_level(spdlog::level::off);
    logger("server")->error("nothing");
    set_log_level(spdlog::level::info);
    EXPECT_EQ(capture.text(), "");
}

TEST(LogFile, RotatesOnlyAboveTheThreshold) {
    TempDir dir;
    const auto path = dir / "server.log";
    auto file = LogFile::open(path, kLogRotateBytes);
    ASSERT_TRUE(file) << file.error().message;
    testing::write_file(dir / "server.log.1", "older rotation\n");

    (*file)->append(std::string(kLogRotateBytes, 'a'));
    // A file of exactly the threshold size stays, and so does the older rotation.
    rotate_log_file(**file);
    EXPECT_EQ(std::filesystem::file_size(path), kLogRotateBytes);
    EXPECT_EQ(testing::read_file(dir / "server.log.1"), "older rotation\n");

    (*file)->append("b");
    rotate_log_file(**file);
    // One byte more moves the whole file, including the text that crossed the threshold, over the
    // older rotation.
    EXPECT_EQ(std::filesystem::file_size(dir / "server.log.1"), kLogRotateBytes + 1);
    (*file)->append("fresh line\n");
    EXPECT_EQ(testing::read_file(path), "fresh line\n");
}

TEST(LogFile, RotatesAsSoonAsALinePassesTheThreshold) {
    TempDir dir;
    const auto path = dir / "server.log";
    testing::write_file(path, std::string(60, 'e'));  // counted from the start
    auto file = LogFile::open(path, 100);
    ASSERT_TRUE(file);
    (*file)->append(std::string(39, 'a') + "\n");
    // 60 bytes were there and 40 are added, which makes exactly 100 and so does not rotate yet.
    EXPECT_EQ(std::filesystem::file_size(path), 100u);
    (*file)->append("b\n");
    // These two bytes make 102, so append itself rotates, with no call to rotate_log_file.
    EXPECT_EQ(std::filesystem::file_size(dir / "server.log.1"), 102u);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    (*file)->append("fresh\n");
    EXPECT_EQ(testing::read_file(path), "fresh\n");

    // A file cut short by another program is counted again from its real size.
    std::filesystem::resize_file(path, 0);
    // Thirty lines of 5 bytes are 150 in all, so the file can end at 100 or less only if it
    // rotated on the way.
    for (int i = 0; i < 30; ++i) {
        (*file)->append("line\n");
    }
    EXPECT_LE(std::filesystem::file_size(path), 100u);
}

TEST(LogFile, AppendsToWhatIsThereAndKeepsWritingAfterTheFileWasRemoved) {
    TempDir dir;
    const auto path = dir / "server.log";
    testing::write_file(path, "earlier run\n");
    auto file = LogFile::open(path, kLogRotateBytes);
    ASSERT_TRUE(file);
    (*file)->append("this run\n");
    EXPECT_EQ(testing::read_file(path), "earlier run\nthis run\n");

    // The open file survives the removal of its name, so the append goes to a file no path leads
    // to, and nothing new appears in the folder.
    std::filesystem::remove(path);
    (*file)->append("unseen\n");
    rotate_log_file(**file);  // nothing to rotate: no such file
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LogFile, OpeningAFolderFails) {
    TempDir dir;
    std::filesystem::create_directory(dir / "server.log");
    EXPECT_FALSE(LogFile::open(dir / "server.log", kLogRotateBytes));
}

}  // namespace
}  // namespace server
