/*
 * Checks the chain that guards an update, from making a key and signing an archive with the
 * update-sign tool to verifying the signature and installing the client. The tool tests run the
 * program and look at its files and exit status; the key tests cover how the public key is taken
 * from the environment. The install tests build a real zip in a fresh program folder, sign it,
 * make the row's change, then call install_update and look at which client is left on disk. The
 * order matters: the archive must exist before it is signed, and the environment must hold the
 * release key before anything is verified.
 */
#include "desktop/update/signature.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/update/install.hpp"
#include "e2e/relay_e2e.hpp"
#include "test_versions.hpp"
#include "ui/testing/process.hpp"
#include "update_archives.hpp"

namespace desktop::testing {
namespace {

namespace fs = std::filesystem;

const std::string OLD_CLIENT = "old client";
// Derived from the running version, so the archive still counts as an update after the version is
// raised. ARCHIVE is built from this value and has to stay below it, since constants in one file
// are initialized from top to bottom.
const std::string NEWER = next_patch_version();
const std::string ARCHIVE = archive_of(NEWER);
// The prefix shared by every verification error; a refusal for a version that is not newer starts
// with other words, so the tests can tell the two apart.
const std::string FAILED = "Update signature check failed: ";

TEST(UpdateSign, KeygenWritesOwnerOnlySecretAndHexPublicKey) {
    e2e::TempFolder folder;
    const auto key = SigningKey::make(folder.path(), "k");
    EXPECT_EQ(file_mode(folder.path() / "k.secret"), 0600u);
    // 64 hex digits are 32 bytes. The digits are lower case here, though the environment key may
    // be given in upper case too.
    ASSERT_EQ(key.public_hex.size(), 64u);
    EXPECT_EQ(key.public_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string public_text = read_file(folder.path() / "k.public");
    EXPECT_EQ(public_text, key.public_hex + "\n");

    // A second keygen onto the same files keeps the first key.
    const std::string secret_text = read_file(folder.path() / "k.secret");
    // The public path is a new one, so the secret file already there is what makes the run fail.
    // Overwriting it would lose the key that earlier archives were signed with.
    EXPECT_FALSE(run_to_end({std::string(PROJECT_BIN_DIR) + "/update-sign", "keygen",
                             (folder.path() / "k.secret").string(),
                             (folder.path() / "other.public").string()}));
    EXPECT_EQ(read_file(folder.path() / "k.secret"), secret_text);
}

TEST(UpdateSign, SignatureFileIsHexWithLineBreak) {
    e2e::TempFolder folder;
    const auto key = SigningKey::make(folder.path(), "k");
    write_file(folder.path() / "a.zip", "archive bytes");
    key.sign(folder.path() / "a.zip", "0.1.37");
    const std::string sig = read_file(folder.path() / "a.zip.sig");
    // 128 hex digits for a 64-byte signature, plus the line feed.
    ASSERT_EQ(sig.size(), 129u);
    EXPECT_EQ(sig.back(), '\n');
}

TEST(UpdateSign, RefusesWrongCommandsAndFiles) {
    e2e::TempFolder folder;
    const auto key = SigningKey::make(folder.path(), "k");
    const std::string secret = key.secret.string();
    const std::string archive = (folder.path() / "a.zip").string();
    write_file(archive, "archive bytes");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Status 2 is for a command line of the wrong shape: no command, an unknown one, or too few
    // arguments, as when sign lacks its version or platform. Status 1 is for a complete sign
    // command that can't be carried out: an empty version or platform, a file that is no secret
    // key, or a file that is missing.
    const std::vector<Case> cases = {
        {{}, 2},
        {{"keygen", secret}, 2},
        {{"verify", secret, archive}, 2},
        {{"sign", secret, archive}, 2},
        {{"sign", secret, archive, "0.1.37"}, 2},
        {{"sign", secret, archive, "", "linux-x64"}, 1},
        {{"sign", secret, archive, "0.1.37", ""}, 1},
        {{"sign", (folder.path() / "k.public").string(), archive, "0.1.37", "linux-x64"}, 1},
        {{"sign", archive, archive, "0.1.37", "linux-x64"}, 1},
        {{"sign", secret, (folder.path() / "missing.zip").string(), "0.1.37", "linux-x64"}, 1},
        {{"sign", (folder.path() / "missing.secret").string(), archive, "0.1.37", "linux-x64"}, 1},
    };
    for (const auto& row : cases) {
        std::vector<std::string> argv = {std::string(PROJECT_BIN_DIR) + "/update-sign"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(::testing::PrintToString(row.args));
        ui::testing::Process tool(argv);
        EXPECT_EQ(tool.wait_exit(30), row.status);
        // The rows share one folder, so a signature file left by one row would fail the rows after
        // it as well.
        EXPECT_FALSE(fs::exists(archive + ".sig"));
    }
}

TEST(UpdateKey, EnvironmentKeyMustBeWholeHex) {
    struct Case {
        std::string value;
        bool accepted;
    };
    // Both the length and the digits count: 62 good digits and "zz" have the right length and are
    // still refused. Upper case passes. A trailing line feed does not, so the text of a .public
    // file can't be used as it is, without dropping its line break.
    const std::vector<Case> cases = {
        {std::string(64, 'a'), true},         {std::string(64, 'F'), true},
        {std::string(63, 'a'), false},        {std::string(65, 'a'), false},
        {std::string(62, 'a') + "zz", false}, {std::string(64, 'a') + "\n", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.value);
        EnvironmentKey environment(row.value);
        const auto key = update::trusted_update_key();
        EXPECT_EQ(key.ok(), row.accepted);
        // The error is read only for refused rows, as an accepted key has none.
        if (!row.accepted) {
            EXPECT_EQ(key.error().message, "TAVRUNE_UPDATE_KEY is not 64 hexadecimal characters");
        }
    }
}

TEST(UpdateKey, NoKeyFailsEveryArchive) {
    ::unsetenv("TAVRUNE_UPDATE_KEY");
    // With the variable unset, a key that is still found comes from the build itself, and the case
    // without a key can't be produced.
    if (update::trusted_update_key().ok()) {
        GTEST_SKIP() << "this build has an update key of its own";
    }
    e2e::TempFolder folder;
    write_file(folder.path() / "a.zip", "archive");
    // 128 hex digits, the length of a real signature, so that the missing key is the reason for
    // the failure and not a malformed file.
    write_file(folder.path() / "a.zip.sig", std::string(128, '0'));
    const auto checked = update::verify_update_signature(folder.path() / "a.zip",
                                                         folder.path() / "a.zip.sig", "0.1.37");
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message, FAILED + "no update key");
}

// A real archive with a client in it, signed by the release key unless a case says otherwise;
// every bad signature keeps the old client and deletes the archive.
TEST(UpdateSignature, OnlyTheReleaseKeysSignatureInstalls) {
    struct Case {
        // Names the row in the failure trace.
        std::string label;
        // Runs after the archive was made and signed with the release key.
        std::function<void(const fs::path& archive, const SigningKey& other)> tamper;
        // Stands for both outcomes: whether verification succeeds and whether the new client
        // replaces the old one.
        bool installs;
    };
    const std::vector<Case> cases = {
        {"good signature", [](const fs::path&, const SigningKey&) {}, true},
        {"signature with CRLF",
         [](const fs::path& archive, const SigningKey&) {
             auto sig = read_file(update::signature_path(archive));
             // Drops the line feed that the tool wrote, so the file ends in CR LF alone, 130
             // characters in all. Both this and a file with no line break are accepted.
             sig.pop_back();
             write_file(update::signature_path(archive), sig + "\r\n");
         },
         true},
        {"signature without line break",
         [](const fs::path& archive, const SigningKey&) {
             auto sig = read_file(update::signature_path(archive));
             sig.pop_back();
             write_file(update::signature_path(archive), sig);
         },
         true},
        {"no signature file",
         [](const fs::path& archive, const SigningKey&) {
             fs::remove(update::signature_path(archive));
         },
         false},
        {"signed by another key",
         [](const fs::path& archive, const SigningKey& other) { other.sign(archive); }, false},
        {"archive changed after signing",
         [](const fs::path& archive, const SigningKey&) {
             std::string bytes = read_file(archive);
             // Flips one bit in the middle and keeps the size, so a check of the length alone
             // would not notice.
             bytes[bytes.size() / 2] ^= 0x01;
             write_file(archive, bytes);
         },
         false},
        {"archive grown after signing",
         [](const fs::path& archive, const SigningKey&) {
             write_file(archive, read_file(archive) + "x");
         },
         false},
        {"signature cut short",
         [](const fs::path& archive, const SigningKey&) {
             // 127 digits: one short, and an odd number that can't be whole bytes.
             write_file(update::signature_path(archive),
                        read_file(update::signature_path(archive)).substr(0, 127));
         },
         false},
        {"signature with a second line",
         [](const fs::path& archive, const SigningKey&) {
             // The first line is still the good signature, so this row fails if the reader stops
             // at the first line break and ignores the rest.
             write_file(update::signature_path(archive),
                        read_file(update::signature_path(archive)) + "00\n");
         },
         false},
        {"signature that is not hex",
         [](const fs::path& archive, const SigningKey&) {
             // The right length, but 'g' is the first letter past the hex digits.
             write_file(update::signature_path(archive), std::string(128, 'g') + "\n");
         },
         false},
    };
    e2e::TempFolder keys;
    const auto release = SigningKey::make(keys.path(), "release");
    const auto other = SigningKey::make(keys.path(), "other");
    // Lives through the whole loop, so every row is checked against the release key; the other
    // key's public half is never made known to the client.
    EnvironmentKey environment(release.public_hex);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        // A new folder for each row, because installing replaces the client and removes the
        // archive.
        e2e::TempFolder program;
        const fs::path archive = program.path() / ARCHIVE;
        write_file(program.path() / "tavrune", OLD_CLIENT);
        make_zip(archive, {{"tavrune", "new client"}});
        release.sign(archive);
        row.tamper(archive, other);

        // Runs before the install, which deletes both files. It must leave them in place itself,
        // or the good rows could not install afterwards.
        const auto checked =
            update::verify_update_signature(archive, update::signature_path(archive), NEWER);
        EXPECT_EQ(checked.ok(), row.installs);
        const auto installed = update::install_update(
            archive, program.path(), program.path() / "tavrune", discard_by_name(archive));

        if (row.installs) {
            EXPECT_TRUE(installed.ok()) << installed.error().message;
            EXPECT_EQ(read_file(program.path() / "tavrune"), "new client");
        } else {
            ASSERT_FALSE(installed.ok());
            // rfind with position 0 looks only at the start of the text, so this asks whether the
            // message begins with the prefix.
            EXPECT_EQ(installed.error().message.rfind(FAILED, 0), 0u) << installed.error().message;
            // Installing passes on the verifier's own message unchanged.
            EXPECT_EQ(installed.error().message, checked.error().message);
            EXPECT_EQ(read_file(program.path() / "tavrune"), OLD_CLIENT);
        }
        // Holds for both outcomes: a refused archive is not kept for another try, and no staging
        // folder stays behind.
        EXPECT_FALSE(fs::exists(archive));
        EXPECT_FALSE(fs::exists(update::signature_path(archive)));
        EXPECT_FALSE(fs::exists(program.path() / ".tavrune-update-staging"));
    }
}

// The signature binds the version the archive is offered as and the platform: an archive
// signed for one release, renamed to a newer one, is refused, and so is every release that is
// not newer than this client, however well signed.
TEST(UpdateSignature, CoversTheVersionAndPlatformAndOnlyNewerVersionsInstall) {
    struct Case {
        // The signed version and platform go into the signature, while the offered version goes
        // into the file name. A row where they differ is an archive passed off as something else.
        std::string label;
        std::string signed_version;
        std::string signed_platform;
        std::string offered_version;  // the name the archive lies under in the program folder
        std::string error;            // empty: installs
    };
    const std::string mismatch = FAILED + "the signature does not match the update key";
    const std::string current = current_version();
    const std::string older = older_version();
    const std::string minor = next_minor_version();
    const std::string major = next_major_version();
    // The version appears as offered, so a leading v or a malformed version would show up
    // unchanged in the message.
    const auto not_newer = [&](const std::string& version) {
        return "Update refused: " + version + " is not newer than " + current;
    };
    // The mismatch rows offer the next major version, which is newer than this client, so the
    // signature is what stops them. The last three rows are signed for just what they offer, so
    // the version is what stops them. A leading v is part of the signed text: the same number
    // signed with it and offered without it does not match. A version that can't be parsed counts
    // as not newer.
    const std::vector<Case> cases = {
        {"newer release", major, "linux-x64", major, ""},
        {"next patch release", NEWER, "linux-x64", NEWER, ""},
        {"newer release with a leading v", "v" + minor, "linux-x64", "v" + minor, ""},
        {"an older newer release offered as a later one", NEWER, "linux-x64", major, mismatch},
        {"signed with a leading v, offered without", "v" + major, "linux-x64", major, mismatch},
        {"signed for another platform", major, "win-x64", major, mismatch},
        {"older release", older, "linux-x64", older, not_newer(older)},
        {"this release", current, "linux-x64", current, not_newer(current)},
        {"a version that does not parse", "0.1", "linux-x64", "0.1", not_newer("0.1")},
    };
    e2e::TempFolder keys;
    const auto release = SigningKey::make(keys.path(), "release");
    EnvironmentKey environment(release.public_hex);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        e2e::TempFolder program;
        // The name says linux-x64 in every row, also in the one signed for win-x64, so there the
        // signed platform is the sole difference. An offered version with its own v gives a name
        // with "-vv".
        const fs::path archive =
            program.path() / ("tavrune-v" + row.offered_version + "-linux-x64.zip");
        write_file(program.path() / "tavrune", OLD_CLIENT);
        make_zip(archive, {{"tavrune", "new client"}});
        release.sign(archive, row.signed_version, row.signed_platform);

        const auto installed = update::install_update(
            archive, program.path(), program.path() / "tavrune", discard_by_name(archive));

        if (row.error.empty()) {
            EXPECT_TRUE(installed.ok()) << installed.error().message;
            EXPECT_EQ(read_file(program.path() / "tavrune"), "new client");
        } else {
            ASSERT_FALSE(installed.ok());
            // The whole message is compared, which also shows that the refusal came from the
            // expected check.
            EXPECT_EQ(installed.error().message, row.error);
            EXPECT_EQ(read_file(program.path() / "tavrune"), OLD_CLIENT);
        }
        EXPECT_FALSE(fs::exists(archive));
        EXPECT_FALSE(fs::exists(update::signature_path(archive)));
    }
}

TEST(UpdateSignature, ArchiveNamesGiveTheirVersion) {
    // The version is what stands between "tavrune-v" and "-linux-x64.zip". With "vv" the second v
    // belongs to the version, and with nothing in between there is no version. Another platform's
    // ending or an unrelated name gives none either.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"tavrune-v0.1.37-linux-x64.zip", "0.1.37"},
        {"tavrune-vv0.1.37-linux-x64.zip", "v0.1.37"},
        {"tavrune-v-linux-x64.zip", std::nullopt},
        {"tavrune-v0.1.37-win-x64.zip", std::nullopt},
        {"u.zip", std::nullopt},
    };
    for (const auto& [name, version] : cases) {
        // The folder is not part of the result, and "/p" need not exist, since the version comes
        // from the name alone.
        EXPECT_EQ(update::archive_version(fs::path("/p") / name), version) << name;
    }
}

}  // namespace
}  // namespace desktop::testing
