/*
 * Checks where the settings file is looked for and how loading chooses between the usual place and
 * the one beside the executable. The path tests change the environment through an object that
 * restores it. The loading tests pass explicit paths inside a temporary folder, so the user's own
 * settings are not touched, and judge the result by the returned settings, the files on disk and
 * the log.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "client/config/settings_file.hpp"
#include "config/store.hpp"
#include "settings_fixture.hpp"

namespace client::config {
namespace {

namespace fs = std::filesystem;

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
  public:
    // The name is kept as a pointer and used again in the destructor, so it must outlive the
    // object, as a string literal does. The old value is copied because changing the variable can
    // invalidate what getenv returned.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(old_); }

  private:
    // An empty text and no value are different: the first sets the variable to "", the second
    // removes it.
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SettingsPath, FollowsTheEnvironment) {
    struct Row {
        const char* name;
        std::optional<std::string> config_home;
        std::optional<std::string> home;
        std::optional<fs::path> path;  // none: the fallback beside the executable
    };
    const Row rows[] = {
        {"absolute XDG_CONFIG_HOME", "/cfg", "/home/u", fs::path("/cfg/tavrune/settings.json")},
        {"relative XDG_CONFIG_HOME is ignored", "cfg", "/home/u",
         fs::path("/home/u/.config/tavrune/settings.json")},
        {"empty XDG_CONFIG_HOME is ignored", "", "/home/u",
         fs::path("/home/u/.config/tavrune/settings.json")},
        {"only HOME", std::nullopt, "/home/u", fs::path("/home/u/.config/tavrune/settings.json")},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"a relative XDG_CONFIG_HOME and no HOME", "cfg", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both variables are set for each row, so the result does not depend on the environment of
        // the test run. They are restored at the end of the iteration.
        ScopedEnv config_home("XDG_CONFIG_HOME", row.config_home);
        ScopedEnv home("HOME", row.home);
        EXPECT_EQ(settings_path(), row.path.value_or(fallback_settings_path()));
    }
}

// On Linux /proc/self/exe links to the running program, which gives the expected folder
// independently of the working directory.
TEST(SettingsPath, FallbackLiesBesideTheExecutable) {
    EXPECT_EQ(fallback_settings_path(),
              fs::read_symlink("/proc/self/exe").parent_path() / "settings.json");
}

class SettingsLoading : public testing::SettingsFixture {};

TEST_F(SettingsLoading, MigratesAFileBesideTheExecutableAndLeavesItInPlace) {
    const fs::path primary = dir() / "config" / "tavrune" / "settings.json";
    const fs::path fallback = dir() / "program" / "settings.json";
    const std::string old_text = R"({"user": {"nickname": "olga"}})";
    write_file(fallback, old_text);

    // The primary file does not exist yet, so the fallback is read and its settings are written to
    // the primary place, with the folders in between created.
    const Settings loaded = load_settings_from(primary, fallback, parse_settings);

    EXPECT_EQ(loaded.user.nickname, "olga");
    EXPECT_NE(
        log().find("info Migrating settings from " + fallback.string() + " to " + primary.string()),
        std::string::npos)
        << log();
    // The new file is the full settings written out afresh, not a copy: the old text had just the
    // nickname.
    EXPECT_EQ(read_file(primary), *write_settings_text(loaded));
    EXPECT_EQ(read_file(fallback), old_text);

    // The next start reads the new location.
    EXPECT_EQ(load_settings_from(primary, fallback, parse_settings), loaded);
    EXPECT_NE(log().find("info Loaded settings from " + primary.string()), std::string::npos);
}

TEST_F(SettingsLoading, EqualPathsAreReadOnceAndNothingIsWritten) {
    // Neither load finds a file, so both end with the defaults and must not create one.
    const fs::path path = dir() / "settings.json";
    int reads = 0;
    const SettingsParser counting = [&](const fs::path& p) {
        ++reads;
        return parse_settings(p);
    };
    // Spelled differently, the same components.
    const Settings loaded =
        load_settings_from(path, dir() / "." / ".." / dir().filename() / "settings.json", counting);
    // Path equality compares components and does not resolve "." or "..", so this spelling counts
    // as a second path although it leads to the same place.
    EXPECT_EQ(reads, 2);  // different components: both are tried
    reads = 0;
    EXPECT_EQ(load_settings_from(path, fs::path(path.string()), counting), default_settings());
    EXPECT_EQ(reads, 1);
    EXPECT_NE(log().find("info Using default settings"), std::string::npos);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(loaded, default_settings());
}

// The primary lacks required audio members and the fallback has a number as the nickname. A
// rejected file is left as it was, so the user can still repair it instead of finding it
// overwritten with defaults.
TEST_F(SettingsLoading, RejectedFilesFallBackToTheDefaults) {
    const fs::path primary = dir() / "a" / "settings.json";
    const fs::path fallback = dir() / "b" / "settings.json";
    write_file(primary, R"({"audio": {}})");
    write_file(fallback, R"({"user": {"nickname": 1}})");
    EXPECT_EQ(load_settings_from(primary, fallback, parse_settings), default_settings());
    EXPECT_NE(log().find("Using default settings"), std::string::npos);
    EXPECT_EQ(read_file(primary), R"({"audio": {}})");
}

}  // namespace
}  // namespace client::config
