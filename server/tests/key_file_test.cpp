/*
 * Checks load_or_create_key against real files in a temporary folder. The first call on a missing
 * file writes a fresh key, and a later call on the same path reads that key back. Content that is
 * not a key, or a path where no file can be made, gives an error value, so the tests look at the
 * result before they use the key.
 */
#include "key_file.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "server/logging.hpp"
#include "temp_dir.hpp"

namespace server {
namespace {

using testing::TempDir;

TEST(KeyFile, ANewKeyIsWrittenOwnerOnlyAndLoadedAgainLater) {
    TempDir dir;
    const std::string path = (dir / "netcode.key").string();
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    add_log_sink(sink);

    auto created = load_or_create_key(path);
    ASSERT_TRUE(created) << created.error().message;
    const std::string hex = testing::read_file(path);
    EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{64}"))) << hex;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits, which leaves read and write for the owner and nothing for
    // anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600);

    auto loaded = load_or_create_key(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, *created);
    // The sink writes into the local stream, so it has to come off before that stream goes out of
    // scope.
    remove_log_sink(sink);

    const std::string log = lines.str();
    EXPECT_NE(log.find("Generated new netcode private key at " + path), std::string::npos);
    EXPECT_NE(log.find("Loaded netcode private key from " + path), std::string::npos);
    EXPECT_EQ(log.find(hex), std::string::npos);
}

TEST(KeyFile, SurroundingWhiteSpaceAndUpperCaseAreAccepted) {
    TempDir dir;
    const std::string path = (dir / "k").string();
    // Byte 10 is AA from the upper-case half and byte 31 is ff from the lower-case half, so both
    // spellings get checked.
    const std::string digits = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
    for (const std::string& content :
         {digits + "\n", "\t " + digits + "\r\n", "\xc2\xa0" + digits}) {
        testing::write_file(path, content);
        auto key = load_or_create_key(path);
        ASSERT_TRUE(key) << key.error().message;
        EXPECT_EQ((*key)[0], 0x00);
        EXPECT_EQ((*key)[10], 0xAA);
        EXPECT_EQ((*key)[31], 0xFF);
    }
}

TEST(KeyFile, BadContentFailsAndLeavesTheFileAlone) {
    TempDir dir;
    const std::string path = (dir / "netcode.key").string();
    const std::string sixty_four(64, 'a');
    // The near misses are one digit short, one too many, a last character that is not hex, and 64
    // good digits split by a space, which is not trimmed there.
    const std::string cases[] = {
        "",
        std::string(63, 'a'),
        std::string(65, 'a'),
        sixty_four.substr(0, 63) + "g",
        sixty_four.substr(0, 32) + " " + sixty_four.substr(32),
    };
    for (const auto& content : cases) {
        testing::write_file(path, content);
        auto key = load_or_create_key(path);
        ASSERT_FALSE(key) << content;
        EXPECT_EQ(key.error().message, path + " does not contain a valid 64-hex-char key");
        EXPECT_EQ(testing::read_file(path), content);
    }
    testing::write_file(path, "\xff\xfe");
    EXPECT_FALSE(load_or_create_key(path));
}

TEST(KeyFile, NeverWritesThroughALinkOrIntoAMissingFolder) {
    TempDir dir;
    const auto target = dir / "elsewhere";
    const auto link = dir / "netcode.key";
    // The target does not exist, so creating the key through the link would make it appear.
    std::filesystem::create_symlink(target, link);
    EXPECT_FALSE(load_or_create_key(link.string()));
    EXPECT_FALSE(std::filesystem::exists(target));

    EXPECT_FALSE(load_or_create_key((dir / "no-folder" / "netcode.key").string()));
}

}  // namespace
}  // namespace server
