/*
 * Saves settings into temporary folders and checks what is left on disk: the text, the permission
 * bits, the names in the folder, the key beside the file, and the log lines. The outcome of a save
 * is read back from those traces, with read_file, parse_settings, names_in and log(). Tests of a
 * failing save first store a good file, then break one condition and compare the old bytes with
 * what remains. The later tests follow the token password, which is sealed under a key file in the
 * settings folder, and then settings files reached through a symbolic link.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/config/settings_file.hpp"
#include "config/store.hpp"
#include "settings_fixture.hpp"

namespace client::config {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type: a regular file's 0100600 comes out as 0600. If lstat fails, the zeroed struct
// gives 0 and the test is marked as failed.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator has no fixed order, so the names are sorted before they are compared
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

Settings named(const std::string& nickname) {
    Settings s = default_settings();
    s.user.nickname = nickname;
    // Forty peers make the text long: their names alone take more than 240 bytes, so the 100-byte
    // limit in the cut-short test is reached in the middle of the write.
    for (int i = 0; i < 40; ++i) {
        s.peer_settings["peer " + std::to_string(i)] = {0.5F, i % 2 == 0};
    }
    return s;
}

// Runs work on a thread held to the permission bits even under root: it drops the capabilities
// that pass them over. Capabilities belong to a thread, so the rest of the test keeps them.
// Returns 0, or the error that kept the thread from dropping them (work did not run).
int bound_by_permissions(const std::function<void()>& work) {
    int refused = 0;
    // The temporary thread is joined before the function returns, so refused, which is captured by
    // reference, has its final value when it is read.
    std::jthread([&] {
        // The 0 is a thread id and means the calling thread. Version 3 spreads the capability set
        // over two 32-bit elements, hence the array below.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
        if (::syscall(SYS_capget, &header, caps) != 0) {
            refused = errno;
            return;
        }
        // Only the effective bits are cleared. CAP_FOWNER, for example, is number 3: index 0, mask
        // 1 << 3 = 8. Giving up a bit needs no privilege, so this works for an ordinary user as
        // well.
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            caps[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        }
        if (::syscall(SYS_capset, &header, caps) != 0) {
            refused = errno;
            return;
        }
        work();
    }).join();
    return refused;
}

class SettingsSaving : public testing::SettingsFixture {
  protected:
    fs::path file() const { return dir() / "tavrune" / "settings.json"; }
};

TEST_F(SettingsSaving, WritesTheFileAndPrivateFolders) {
    // Two folder levels are missing here, so the save has to create both, and each must end up
    // with mode 0700.
    const fs::path path = dir() / "new" / "tavrune" / "settings.json";
    save_settings_to(named("first"), path);
    // Writing the record a second time gives the same text because it holds no password; a sealed
    // one would differ at each write.
    EXPECT_EQ(read_file(path), *write_settings_text(named("first")));
    EXPECT_EQ(mode_of(path), 0600U);
    EXPECT_EQ(mode_of(dir() / "new"), 0700U);
    EXPECT_EQ(mode_of(dir() / "new" / "tavrune"), 0700U);
    EXPECT_NE(log().find("info Settings saved to " + path.string()), std::string::npos);
    // A single name means that no temporary file stayed behind, and that a save without a password
    // creates no key file.
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsSaving, ReplacesAnOpenFileWithAPrivateOne) {
    write_file(file(), "{}");
    // Others may read the file at the start. Finding 0600 after the save shows that the old mode
    // is not carried over.
    fs::permissions(file(), fs::perms(0644));
    save_settings_to(named("second"), file());
    EXPECT_EQ(mode_of(file()), 0600U);
    EXPECT_EQ(parse_settings(file())->user.nickname, "second");
}

TEST_F(SettingsSaving, AWriteCutShortLeavesThePreviousFileAsItWas) {
    save_settings_to(named("kept"), file());
    const std::string before = read_file(file());

    // The size limit applies to a whole process, and a lowered hard limit cannot be raised again
    // without privilege, so the failing save runs in a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for the first bytes only: the write fails with EFBIG instead of a signal.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child then leaves through _exit, so the fixture's cleanup and the rest of the test
        // run do not happen a second time in it.
        save_settings_to(named("lost"), file());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False if a signal ended the child, which is how an unignored SIGXFSZ would show.
    ASSERT_TRUE(WIFEXITED(status));

    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(names_in(file().parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsSaving, AFolderThatCannotBeWrittenLeavesThePreviousFileAsItWas) {
    save_settings_to(named("kept"), file());
    const std::string before = read_file(file());
    // With mode 0500 no entry can be created, renamed or removed in the folder. The file itself
    // stays writable, so a save that wrote in place would succeed here and fail the comparison
    // below.
    fs::permissions(file().parent_path(), fs::perms(0500));
    const int refused = bound_by_permissions([&] { save_settings_to(named("lost"), file()); });
    ASSERT_EQ(refused, 0) << std::strerror(refused);
    // Entries in the folder can be deleted again only once its write bit is back.
    fs::permissions(file().parent_path(), fs::perms(0700));
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(names_in(file().parent_path()), std::vector<std::string>{"settings.json"});
    EXPECT_NE(log().find("error Failed to save settings: "), std::string::npos);
}

TEST_F(SettingsSaving, AFolderPathBlockedByAFileIsReported) {
    write_file(dir() / "blocked", "not a folder");
    // The parent is a regular file, so creating the folder fails even for root and no capabilities
    // have to be dropped.
    save_settings_to(named("x"), dir() / "blocked" / "settings.json");
    EXPECT_NE(log().find("error Failed to create settings directory " +
                         (dir() / "blocked").string() + ": "),
              std::string::npos)
        << log();
}

TEST_F(SettingsSaving, TextThatCannotBeWrittenKeepsThePreviousFile) {
    save_settings_to(named("kept"), file());
    const std::string before = read_file(file());
    // The byte 0xFF occurs in no valid UTF-8 text, so the save fails while building the text,
    // before the stored file is replaced.
    save_settings_to(named("\xff"), file());
    EXPECT_EQ(read_file(file()), before);
    EXPECT_NE(log().find("error Failed to serialize settings: "), std::string::npos);
}

TEST_F(SettingsSaving, ARejectedFileIsKeptAsBackupAtTheFirstSave) {
    // The comma before the first closing brace makes this invalid JSON.
    const std::string typo = R"({"user": {"nickname": "olga",}, "peer_settings": {}})";
    write_file(file(), typo);
    EXPECT_EQ(load_settings_from(file(), dir() / "none" / "settings.json", parse_settings),
              default_settings());

    save_settings_to(named("after"), file());
    fs::path backup = file();
    // Appends to the file name and gives settings.json.bak; replacing the extension would give
    // settings.bak.
    backup += ".bak";
    EXPECT_EQ(read_file(backup), typo);
    EXPECT_EQ(parse_settings(file())->user.nickname, "after");
    EXPECT_NE(log().find("info Kept unreadable settings file as " + backup.string()),
              std::string::npos);

    // Only the first save moves the file aside.
    save_settings_to(named("later"), file());
    EXPECT_EQ(read_file(backup), typo);
    EXPECT_EQ(parse_settings(file())->user.nickname, "later");
}

TEST_F(SettingsSaving, AnOlderBackupIsReplaced) {
    fs::path backup = file();
    backup += ".bak";
    write_file(backup, "old backup");
    // Valid JSON, but an array where the settings need an object, so it is rejected like a syntax
    // error.
    write_file(file(), "[]");
    load_settings_from(file(), file(), parse_settings);
    save_settings_to(default_settings(), file());
    EXPECT_EQ(read_file(backup), "[]");
}

// The token password.

Settings with_password(const std::string& password) {
    Settings s = default_settings();
    s.server.token_password = password;
    return s;
}

// The key lies beside the settings file, so a settings file copied to another folder loses touch
// with the key that sealed it.
fs::path key_of(const fs::path& settings_file) {
    return settings_file.parent_path() / "settings.key";
}

TEST_F(SettingsSaving, PasswordIsStoredSealedAndReadsBack) {
    // Has a two-byte character and quotes, which JSON escapes. The searches below use only the
    // plain parts, so they would find the password in escaped form too.
    const std::string password = "hunter2-\u00df-\"quoted\"";
    save_settings_to(with_password(password), file());

    const std::string text = read_file(file());
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("quoted"), std::string::npos) << text;
    EXPECT_EQ(mode_of(key_of(file())), 0600U);
    EXPECT_EQ(fs::file_size(key_of(file())), 32U);
    EXPECT_EQ(parse_settings(file())->server.token_password, password);

    // A fresh nonce each time: two saves differ, both open.
    save_settings_to(with_password(password), file());
    EXPECT_NE(read_file(file()), text);
    EXPECT_EQ(parse_settings(file())->server.token_password, password);
}

TEST_F(SettingsSaving, PlainPasswordOfAnOlderFileIsSealedAtTheNextSave) {
    write_file(file(), R"({"server": {"address": "h:1", "token_password": "plain-old"}})");
    const auto read = parse_settings(file());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->server.token_password, "plain-old");

    save_settings_to(*read, file());
    EXPECT_EQ(read_file(file()).find("plain-old"), std::string::npos);
    EXPECT_EQ(parse_settings(file())->server.token_password, "plain-old");
    // Reading a plain password is a normal case, so neither the load nor the save may warn; the
    // search also matches "warning".
    EXPECT_EQ(log().find("warn"), std::string::npos);
}

TEST_F(SettingsSaving, PasswordSealedUnderAnotherKeyIsClearedWithAWarning) {
    save_settings_to(with_password("secret"), file());
    const fs::path other = dir() / "other" / "settings.json";
    save_settings_to(with_password("other"), other);  // gives the other folder its own key
    // Only the settings file is overwritten. The other folder keeps its own key, which does not
    // fit the copied password.
    fs::copy_file(file(), other, fs::copy_options::overwrite_existing);

    const auto read = parse_settings(other);
    // The load as a whole still succeeds; just the password is dropped.
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->server.token_password);
    EXPECT_NE(log().find("warning Stored token password could not be unlocked; it was cleared"),
              std::string::npos);

    // And when the key file is lost.
    fs::remove(key_of(file()));
    EXPECT_FALSE(parse_settings(file())->server.token_password);
}

TEST_F(SettingsSaving, KeyFileThatIsASymbolicLinkIsRefused) {
    // A valid key elsewhere, reachable only through the link.
    const fs::path elsewhere = dir() / "elsewhere" / "settings.json";
    save_settings_to(with_password("secret"), elsewhere);
    const std::string sealed = read_file(elsewhere);
    fs::create_directories(file().parent_path());
    fs::create_symlink(key_of(elsewhere), key_of(file()));

    save_settings_to(with_password("secret"), file());
    // The linked key is valid, so null shows that the link itself was the reason not to use it.
    EXPECT_NE(read_file(file()).find("\"token_password\": null"), std::string::npos);
    EXPECT_EQ(fs::file_size(key_of(elsewhere)), 32U);

    // This text would open with the linked key, so an empty password proves that reading refuses
    // the link as well.
    write_file(file(), sealed);
    EXPECT_FALSE(parse_settings(file())->server.token_password);
}

TEST_F(SettingsSaving, KeyThatCannotBeCreatedWritesNull) {
    // A folder where the key file should be.
    fs::create_directories(key_of(file()));
    save_settings_to(with_password("secret"), file());
    const std::string text = read_file(file());
    EXPECT_NE(text.find("\"token_password\": null"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(log().find("warning Token password not saved: no usable key"), std::string::npos)
        << log();
}

TEST_F(SettingsSaving, DamagedKeyIsKeptAsideAndANewOneSealsThePassword) {
    // Three wrong lengths around the valid 32 bytes: empty, too short, and one byte too long.
    for (const std::string& damaged : {std::string(), std::string(5, 'k'), std::string(33, 'k')}) {
        SCOPED_TRACE(damaged.size());
        // Starts each round without the key, backup and settings file of the round before.
        fs::remove_all(file().parent_path());
        write_file(key_of(file()), damaged);

        save_settings_to(with_password("secret"), file());
        fs::path backup = key_of(file());
        backup += ".bak";
        EXPECT_EQ(read_file(backup), damaged);
        EXPECT_EQ(fs::file_size(key_of(file())), 32U);
        EXPECT_EQ(mode_of(key_of(file())), 0600U);
        EXPECT_NE(log().find("warning Settings key " + key_of(file()).string() +
                             " could not be used; kept it as " + backup.string()),
                  std::string::npos)
            << log();
        // What the next start reads.
        const auto read = parse_settings(file());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->server.token_password, "secret");
    }
    EXPECT_EQ(log().find("secret"), std::string::npos) << log();
}

// A settings file kept elsewhere (a dotfiles folder) behind a symbolic link.

TEST_F(SettingsSaving, ALinkedFileIsReplacedInItsOwnFolderAndTheLinkStays) {
    const fs::path target = dir() / "dotfiles" / "settings.json";
    write_file(target, "{}");
    fs::create_directories(file().parent_path());
    // A relative link counts from the folder that holds it: tavrune/../dotfiles/settings.json.
    // Resolved from the working directory, it would miss the target.
    fs::create_symlink(fs::path("..") / "dotfiles" / "settings.json", file());

    save_settings_to(named("linked"), file());
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(parse_settings(target)->user.nickname, "linked");
    EXPECT_EQ(mode_of(target), 0600U);
    EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"settings.json"}));
    // The log names the path the caller gave, not the link's target.
    EXPECT_NE(log().find("Settings saved to " + file().string()), std::string::npos) << log();
}

TEST_F(SettingsSaving, ALinkThatLeadsNowhereIsAnErrorAndStaysAsItWas) {
    fs::create_directories(file().parent_path());
    fs::create_symlink(dir() / "gone" / "settings.json", file());

    save_settings_to(named("lost"), file());
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(fs::read_symlink(file()), dir() / "gone" / "settings.json");
    // Missing parents are created for a plain path, but not for the target of a link.
    EXPECT_FALSE(fs::exists(dir() / "gone"));
    EXPECT_NE(
        log().find("error Failed to save settings: cannot follow the link " + file().string()),
        std::string::npos)
        << log();
    EXPECT_EQ(log().find("Settings saved to"), std::string::npos) << log();
}

}  // namespace
}  // namespace client::config
