// The real client's download in a program folder on ext4, which hands a freed inode to the next
// file made. The client places the archive beside the program; the user deletes it and saves a
// copy of their own under that name as a browser does. The copy is the user's whether it took
// the old inode or not: Not now keeps it, and so does the next run's clean-up after a client
// that quit with Update ready open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "ext4_folder.hpp"
#include "support/tavrune_driver.hpp"
#include "test_versions.hpp"
#include "update_archives.hpp"
#include "update_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::read_file;
using desktop::testing::write_file;
using e2e::TavruneClient;

const std::string NEWER = desktop::testing::next_patch_version();
const std::string ARCHIVE = desktop::testing::archive_of(NEWER);

ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// As a browser saves a download: an empty file holds the name, the bytes go to a `.part`
// beside it, which is then renamed over the empty file.
void save_as_a_browser_does(const fs::path& path, const std::string& bytes) {
    write_file(path, "");
    write_file(path.string() + ".part", bytes);
    fs::rename(path.string() + ".part", path);
}

class FreedInode : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = desktop::testing::Ext4Folder::unavailable()) {
            GTEST_SKIP() << *why;
        }
        ASSERT_TRUE(ext4_.mounted()) << "no ext4 file system of its own: " << ext4_.failure();
        fs::create_directories(program_);
        fs::create_directories(served_);
        fs::copy_file(e2e::binary("tavrune"), program_ / "tavrune");
        key_ = desktop::testing::SigningKey::make(root_.path(), "release");
        desktop::testing::make_zip(served_ / ARCHIVE,
                                   {{"tavrune", std::string(100000, 'n'), "stored"}});
        key_.sign(served_ / ARCHIVE);
        write_file(served_ / "version", NEWER + "\n");
        server_.emplace(std::vector<std::string>{"--serve", served_.string()});

        // The recipe hands the inode of a deleted file in the program folder on to the saved
        // copy here, with one other inode freed before it, as a download's claim is.
        const fs::path probe = program_ / "probe";
        write_file(program_ / "freed first", "x");
        write_file(probe, "x");
        const ino_t freed = inode_of(probe);
        fs::remove(program_ / "freed first");
        fs::remove(probe);
        save_as_a_browser_does(probe, "y");
        ASSERT_EQ(inode_of(probe), freed) << "this file system keeps its freed inodes";
        fs::remove(probe);
    }

    e2e::ClientOptions options() const {
        return e2e::ClientOptions()
            .with_program(program_ / "tavrune")
            .with_update_server(server_->base_url(), server_->ca_file(), key_.public_hex);
    }

    // Offered, taken and downloaded beside the program: the archive's path.
    fs::path download(TavruneClient& client) {
        EXPECT_TRUE(client.wait_until([](const auto& dump) {
            return TavruneClient::find_window(dump, "Update available").has_value();
        })) << client.log_text();
        EXPECT_TRUE(client.click_label("Update now"));
        EXPECT_TRUE(client.wait_until(
            [](const auto& dump) {
                return TavruneClient::find_window(dump, "Update ready").has_value();
            },
            60s))
            << client.log_text();
        EXPECT_TRUE(client.wait_until_painted("Update ready"));
        return program_ / ARCHIVE;
    }

    desktop::testing::Ext4Folder ext4_;
    e2e::TempFolder root_;
    fs::path program_ = ext4_.path() / "program";
    fs::path served_ = root_.path() / "served";
    desktop::testing::SigningKey key_;
    std::optional<desktop::testing::UpdateServer> server_;
};

// The client still runs and holds what it placed, so the copy cannot take its inode; Not now
// removes the signature it wrote and leaves the user's copy.
TEST_F(FreedInode, NotNowKeepsTheUsersCopyOfTheArchive) {
    ui::testing::XServer x;
    TavruneClient client(x, options());
    const fs::path archive = download(client);
    ASSERT_EQ(read_file(archive), read_file(served_ / ARCHIVE)) << client.log_text();
    const ino_t placed = inode_of(archive);

    fs::remove(archive);
    save_as_a_browser_does(archive, "the user's own copy");
    EXPECT_NE(inode_of(archive), placed) << "the client let go of the file it placed";

    ASSERT_TRUE(client.click_label("Not now"));
    ASSERT_TRUE(client.wait_for_connect_screen()) << client.log_text();
    EXPECT_EQ(read_file(archive), "the user's own copy");
    EXPECT_FALSE(fs::exists(archive.string() + ".sig"));
    EXPECT_FALSE(fs::exists(program_ / ".tavrune-update-download"));
}

// The client quit with Update ready open and let go of its files: the copy takes the archive's
// inode, and the same size and modification time. Only its birth time tells it apart, and the
// next run's clean-up keeps it while it removes the signature the earlier run left.
TEST_F(FreedInode, TheNextRunKeepsTheUsersCopyOfALeftArchive) {
    if (!ext4_.birth_times()) {
        GTEST_SKIP() << "its ext4 gives no birth times (fuse2fs does not): run as root";
    }
    fs::path archive;
    ino_t placed = 0;
    struct stat written {};
    {
        ui::testing::XServer x;
        TavruneClient client(x, options());
        archive = download(client);
        ASSERT_EQ(read_file(archive), read_file(served_ / ARCHIVE)) << client.log_text();
        placed = inode_of(archive);
        ASSERT_EQ(::stat(archive.c_str(), &written), 0);
        ASSERT_TRUE(client.signal(SIGTERM));
        ASSERT_TRUE(client.wait_exit(60s)) << client.log_text();
    }
    ASSERT_TRUE(fs::exists(archive.string() + ".sig"));

    fs::remove(archive);
    const std::string copy(static_cast<std::size_t>(written.st_size), 'u');
    save_as_a_browser_does(archive, copy);
    const struct timespec times[2] = {written.st_atim, written.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
    ASSERT_EQ(inode_of(archive), placed) << "the copy took the freed inode";

    ui::testing::XServer x;
    TavruneClient next(x, options());
    download(next);
    EXPECT_TRUE(next.wait_for_log("Removed an earlier run's download " + archive.string() + ".sig"))
        << next.log_text();
    EXPECT_TRUE(read_file(archive) == copy) << "the user's copy was removed or changed";
    EXPECT_EQ(next.log_text().find("Removed an earlier run's download " + archive.string() + "\n"),
              std::string::npos)
        << next.log_text();
    // Its name taken, the download keeps to the client's own folder.
    EXPECT_TRUE(next.wait_for_log(
        "Download complete: " +
        (program_ / ".tavrune-update-download" / std::to_string(next.pid()) / ARCHIVE).string()))
        << next.log_text();
}

}  // namespace
