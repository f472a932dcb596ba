/*
 * Runs the settings-check program as a child process and checks its exit status, its output and
 * the files it leaves behind. Each test has a temporary folder with its own copy of the tool, and
 * the child sees only the environment variables the test names. A test puts its files in place,
 * calls run() and compares the result with golden files or looks for log lines in stderr. The
 * order matters where one run leaves a file that the next run should find.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "spawn/child.hpp"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of the statement, so the text is written out
// before a tool run begins.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The status stays -1 when the tool could not be started or hung; run() has then already recorded
// a failure.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The tool copied into its own folder, so that "beside the executable" is private to the test.
class SettingsCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a string it may change.
        std::string pattern = (fs::temp_directory_path() / "settings-check-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "program");
        // tool() is built from dir_, so this copy has to come after dir_ is set.
        fs::copy_file(fs::path(PROJECT_BIN_DIR) / "settings-check", tool());
    }
    void TearDown() override { fs::remove_all(dir_); }

    const fs::path& dir() const { return dir_; }
    fs::path tool() const { return dir_ / "program" / "settings-check"; }

    // Runs the tool with only the environment given.
    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        // Output goes to files and not to pipes, so the tool cannot block on a full pipe while the
        // test waits for it. Each run truncates both files, and a second run in the same test
        // starts clean.
        const fs::path out = dir_ / "stdout";
        const fs::path err = dir_ / "stderr";
        spawn::Options options{
            .argv = {tool().string()},
            .empty_environment = true,
            .opened_files = {{STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC, 0600},
                             {STDERR_FILENO, err, O_WRONLY | O_CREAT | O_TRUNC, 0600}}};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        for (const auto& entry : env) {
            // Splits at the first equals sign, so a value may hold more of them. An entry must
            // have at least one.
            const auto equals = entry.find('=');
            options.environment[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        Outcome outcome;
        auto tool_run = spawn::Child::start(options);
        if (!tool_run) {
            ADD_FAILURE() << tool_run.error().message;
            return outcome;
        }
        // A deadline that only ends a hang, such as a blocking read at start-up.
        const auto status = tool_run->wait_for(std::chrono::seconds(120));
        if (!status) {
            ADD_FAILURE() << tool().string() << " hung";
            return outcome;
        }
        outcome.status = *status;
        outcome.out = read_file(out);
        outcome.err = read_file(err);
        return outcome;
    }

  private:
    fs::path dir_;
};

TEST_F(SettingsCheck, PrintsTheDefaultRecord) {
    const Outcome outcome = run({"defaults"}, {});
    EXPECT_EQ(outcome.status, 0);
    // Compared byte for byte, so a change in spacing or key order fails as well.
    EXPECT_EQ(outcome.out, read_file(fs::path(CLIENT_GOLDEN_DIR) / "default.json"));
}

TEST_F(SettingsCheck, ReadsAFileOrSaysItIsRejected) {
    const fs::path good = dir() / "good.json";
    write_file(good, R"({"user": {"nickname": "kim"}, "extra": [1]})");
    const Outcome read = run({"read", good.string()}, {});
    EXPECT_EQ(read.status, 0);
    EXPECT_NE(read.out.find("\"nickname\": \"kim\""), std::string::npos) << read.out;
    // The output is written from the parsed settings and not copied from the file, so a key the
    // record does not know disappears.
    EXPECT_EQ(read.out.find("extra"), std::string::npos);

    const fs::path bad = dir() / "bad.json";
    // The same key twice makes the whole file invalid; neither of the two names is taken.
    write_file(bad, R"({"user": {"nickname": "kim", "nickname": "lee"}})");
    const Outcome rejected = run({"read", bad.string()}, {});
    EXPECT_EQ(rejected.status, 1);
    // An exact match, so nothing else may be logged on this path.
    EXPECT_EQ(rejected.err, "rejected\n");
    EXPECT_EQ(rejected.out, "");

    // read without a file and load with an option other than --save both end in the usage message.
    EXPECT_EQ(run({"read"}, {}).status, 2);
    EXPECT_EQ(run({"load", "--force"}, {}).status, 2);
}

// With a config folder given and no file in it, load picks up the file next to the tool and writes
// it to the new place, even without --save.
TEST_F(SettingsCheck, MigratesTheFileBesideTheExecutable) {
    const fs::path beside = dir() / "program" / "settings.json";
    const std::string old_text = R"({"user": {"nickname": "old"}})";
    write_file(beside, old_text);
    const fs::path roaming = dir() / "config" / "tavrune" / "settings.json";

    const Outcome outcome = run({"load"}, {"XDG_CONFIG_HOME=" + (dir() / "config").string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(
        outcome.err.find("Migrating settings from " + beside.string() + " to " + roaming.string()),
        std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.out.find("\"nickname\": \"old\""), std::string::npos);
    // The new file holds the same text that load printed, while the old file keeps its original
    // content.
    EXPECT_EQ(read_file(roaming), outcome.out);
    EXPECT_EQ(read_file(beside), old_text);

    // Both files exist now, and the one in the config folder wins; no second migration takes
    // place.
    const Outcome again = run({"load"}, {"XDG_CONFIG_HOME=" + (dir() / "config").string()});
    EXPECT_NE(again.err.find("Loaded settings from " + roaming.string()), std::string::npos);
}

TEST_F(SettingsCheck, WithoutHomeSavesBesideTheExecutable) {
    // With an empty environment there is no home or config folder to use, so the folder of the
    // executable is the one left.
    const Outcome outcome = run({"load", "--save"}, {});
    const fs::path beside = dir() / "program" / "settings.json";
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("Using default settings"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("Settings saved to " + beside.string()), std::string::npos);
    EXPECT_EQ(read_file(beside), read_file(fs::path(CLIENT_GOLDEN_DIR) / "default.json"));
}

// Start-up goes on with the defaults, at once, whatever stands in the file's place.
TEST_F(SettingsCheck, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
    const fs::path config = dir() / "config";
    const fs::path file = config / "tavrune" / "settings.json";
    // Spaces after the closing brace keep the JSON valid, so size is the only reason to refuse it.
    // 2 << 20 is 2,097,152 bytes, twice the limit.
    const std::string padded = R"({"user": {"nickname": "big"}})" + std::string(2 << 20, ' ');
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* why;
    };
    // Opening a fifo that has no writer can block, and /dev/zero has no end, so a tool that simply
    // read them would run into the deadline in run(). The link case also shows that the target's
    // type counts, not the link's.
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "not a regular file"},
        {"2 MiB", [&] { write_file(file, padded); }, "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left, because mkfifo and create_symlink fail when the path
        // already exists.
        fs::remove_all(config);
        fs::create_directories(file.parent_path());
        c.make();
        const Outcome outcome = run({"load"}, {"XDG_CONFIG_HOME=" + config.string()});
        // A refused file is no error for the caller: the status is 0 and the defaults are printed.
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_NE(outcome.err.find("Ignoring settings file " + file.string() + ": " + c.why),
                  std::string::npos)
            << outcome.err;
        EXPECT_NE(outcome.err.find("Using default settings"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, read_file(fs::path(CLIENT_GOLDEN_DIR) / "default.json"));
    }
    // At exactly the limit the file is still read.
    fs::remove_all(config);
    // Cuts the text to 1,048,576 bytes, which removes only spaces from the end. One byte more
    // would be over the limit, so this pins the comparison down to the exact size.
    write_file(file, padded.substr(0, 1 << 20));
    const Outcome limit = run({"load"}, {"XDG_CONFIG_HOME=" + config.string()});
    EXPECT_NE(limit.err.find("Loaded settings from " + file.string()), std::string::npos)
        << limit.err;
    EXPECT_NE(limit.out.find("\"nickname\": \"big\""), std::string::npos);
}

}  // namespace
