// The widget dump file: every signal gives a new one, and a reader never finds it half
// written, however often it looks while the program rewrites it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/tavrune_driver.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

// Asks a running client for a new dump thirty times by SIGUSR1 and reads the dump file without
// pause in between, so that a rewrite in place would be caught half done. The inode number tells
// the old file from its replacement: the loop spins until it differs from the one noted before the
// signal. Every text read, during the wait or after it, has to parse as JSON.
std::optional<std::string> read_if_there(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Gives 0 when the file cannot be examined, which the wait loop also takes as a change; the read
// after the loop then has to find a file.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(ShellDump, EverySignalRewritesTheFileWholeAtOnce) {
    ui::testing::XServer server;
    TavruneClient client(
        server, e2e::ClientOptions().with_settings(e2e::basic_settings("alice", "127.0.0.1:9")));
    ASSERT_TRUE(client.wait_for_connect_screen()) << client.last_dump().dump(1);

    constexpr int ROUNDS = 30;
    int reads = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // Noted before the signal: taken later it could already be the new file's number, and the
        // loop would wait for a change that had come.
        const ino_t before = inode_of(client.dump_path());
        ASSERT_TRUE(client.signal(SIGUSR1));
        // Reads as fast as possible until the new file is in place.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (inode_of(client.dump_path()) == before) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "no new dump in round " << round;
            if (const auto text = read_if_there(client.dump_path())) {
                ++reads;
                // With exceptions turned off, broken text gives a discarded value instead of a
                // throw, so the assertion can print it.
                const auto parsed = Json::parse(*text, nullptr, false);
                ASSERT_FALSE(parsed.is_discarded()) << "half-written dump: " << *text;
            }
        }
        const auto text = read_if_there(client.dump_path());
        ASSERT_TRUE(text);
        const auto parsed = Json::parse(*text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << "half-written dump: " << *text;
        ASSERT_TRUE(TavruneClient::find_window(parsed, "tavrune")) << *text;
    }
    // Without a single read during the waits the test would have shown nothing about half-written
    // files.
    EXPECT_GT(reads, 0);
    EXPECT_TRUE(client.running());
}

}  // namespace
