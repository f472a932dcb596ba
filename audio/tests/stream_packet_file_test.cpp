// The share tools' packet file: round trip and damaged files.

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/stream/packet_file.hpp"

namespace audio::stream {
namespace {

// Sends packets through a file and back, and checks that no field is lost, that an oversized
// packet is refused on writing and that damaged bytes are refused on reading with a fitting
// reason. Each test gets a path of its own before it runs and has the file removed afterwards.
// Damaged files are put together as raw bytes, since the packet writer takes only whole packets.
class PacketFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run side by side off each other's file.
        path_ = std::filesystem::temp_directory_path() /
                ("stream_packet_file_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { std::filesystem::remove(path_); }

    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the test reads it.
    void write_raw(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }

    std::filesystem::path path_;
};

TEST_F(PacketFile, RoundTripKeepsEveryField) {
    // The edges: an empty payload, the largest 32-bit sequence number and a payload of exactly the
    // size limit.
    const std::vector<SystemAudioPacket> packets = {
        {{1, 2, 3}, 0, 20, 2},
        {{}, 4294967295u, 20, 2},
        {std::vector<std::uint8_t>(kMaxStreamPacketBytes, 0xab), 7, 10, 1},
    };
    ASSERT_TRUE(write_packet_file(path_, packets).ok());
    auto read = read_packet_file(path_);
    ASSERT_TRUE(read.ok()) << read.error().message;
    ASSERT_EQ(read->size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ((*read)[i].data, packets[i].data);
        EXPECT_EQ((*read)[i].seq, packets[i].seq);
        EXPECT_EQ((*read)[i].frame_ms, packets[i].frame_ms);
        EXPECT_EQ((*read)[i].channels, packets[i].channels);
    }
}

TEST_F(PacketFile, OversizedPacketIsNotWritten) {
    // One byte over the limit. The message names the packet by its sequence number 3, not by its
    // index 0.
    const std::vector<SystemAudioPacket> packets = {
        {std::vector<std::uint8_t>(kMaxStreamPacketBytes + 1), 3, 20, 2}};
    auto written = write_packet_file(path_, packets);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "packet 3 is larger than 4096 bytes");
}

TEST_F(PacketFile, DamagedFilesAreRefusedWithTheirReason) {
    const std::string magic = "TVSPKT1\n";
    // The length is given because the bytes contain zeros; without it the string would end after
    // \x05. The first four bytes are the 5 that the messages below name.
    const std::string header = std::string("\x05\0\0\0\x14\x02", 6);
    struct Case {
        std::string bytes;
        std::string error_start;
    };
    // In the last two cases two length bytes follow the header, low byte first: 05 00 promises 5
    // bytes but 3 follow, and 01 10 is 0x1001 = 4097, one over the limit.
    const std::vector<Case> cases = {
        {"RIFF....", " is not a system-sound packet file"},
        {magic + "\x01\x02", "truncated packet header at byte 8"},
        {magic + header + std::string("\x05\0", 2) + "abc", "truncated packet 5"},
        {magic + header + std::string("\x01\x10", 2), "packet 5 claims 4097 bytes"},
    };
    for (const Case& c : cases) {
        write_raw(c.bytes);
        auto read = read_packet_file(path_);
        ASSERT_FALSE(read.ok()) << c.error_start;
        EXPECT_NE(read.error().message.find(c.error_start), std::string::npos)
            << read.error().message;
    }
    // The magic alone is a valid file with no packets, unlike a file that does not exist.
    write_raw(magic);
    auto empty = read_packet_file(path_);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(read_packet_file(path_.string() + ".missing").ok());
}

}  // namespace
}  // namespace audio::stream
