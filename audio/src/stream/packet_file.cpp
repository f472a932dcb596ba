/*
 * Stores captured packets in a simple binary file and reads them back: a magic line, then for each
 * packet an eight-byte header followed by its data. Writing and parsing must agree on field order
 * and widths, which both spell out by hand. Reading a file only loads the bytes and leaves all
 * format checks to the parser, which also works on bytes already in memory.
 */
#include "audio/stream/packet_file.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace audio::stream {

namespace {

constexpr std::string_view kMagic = "TVSPKT1\n";
// Four bytes of sequence number, one of frame length, one of channel count and two of data length.
constexpr std::size_t kRecordHeader = 8;

// Writes the lowest byte first whatever the machine's byte order, so 258 in four bytes becomes 2,
// 1, 0, 0. Bits above the given width are dropped.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

std::uint64_t get_le(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        // Widened before the shift, because a promoted int could not hold shifts of 32 bits or
        // more.
        value |= std::uint64_t{in[i]} << (8 * i);
    }
    return value;
}

}  // namespace

platform::Result<void> write_packet_file(const std::filesystem::path& path,
                                         const std::vector<SystemAudioPacket>& packets) {
    // The whole content is built in memory first, so an oversized packet fails before an existing
    // file is truncated.
    std::string out(kMagic);
    for (const auto& packet : packets) {
        // The length field has two bytes, so this limit must not be raised above 65535.
        if (packet.data.size() > kMaxStreamPacketBytes) {
            return platform::fail("packet " + std::to_string(packet.seq) + " is larger than " +
                                  std::to_string(kMaxStreamPacketBytes) + " bytes");
        }
        put_le(out, packet.seq, 4);
        put_le(out, packet.frame_ms, 1);
        put_le(out, packet.channels, 1);
        put_le(out, packet.data.size(), 2);
        out.append(packet.data.begin(), packet.data.end());
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        return platform::fail("cannot create " + path.string());
    }
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    // Closing flushes buffered data, so the check after it also catches errors that appear only at
    // that point.
    file.close();
    if (!file) {
        return platform::fail("cannot write " + path.string());
    }
    return {};
}

platform::Result<std::vector<SystemAudioPacket>> read_packet_file(
    const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return platform::fail("cannot open " + path.string());
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    if (file.bad()) {
        return platform::fail("cannot read " + path.string());
    }
    return parse_packet_file(bytes, path.string());
}

// One bad record fails the whole parse and no partial list is returned. The magic alone gives an
// empty list, and sequence numbers are not checked for order or repeats.
platform::Result<std::vector<SystemAudioPacket>> parse_packet_file(std::string_view bytes,
                                                                   const std::string& name) {
    if (bytes.substr(0, kMagic.size()) != kMagic) {
        return platform::fail(name + " is not a system-sound packet file");
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::vector<SystemAudioPacket> packets;
    std::size_t at = kMagic.size();
    while (at < bytes.size()) {
        // `at` never passes the end of the bytes, so this unsigned subtraction cannot wrap.
        if (bytes.size() - at < kRecordHeader) {
            return platform::fail("truncated packet header at byte " + std::to_string(at));
        }
        SystemAudioPacket packet;
        packet.seq = static_cast<std::uint32_t>(get_le(data + at, 4));
        packet.frame_ms = data[at + 4];
        packet.channels = data[at + 5];
        const std::size_t length = get_le(data + at + 6, 2);
        at += kRecordHeader;
        if (length > kMaxStreamPacketBytes) {
            return platform::fail("packet " + std::to_string(packet.seq) + " claims " +
                                  std::to_string(length) + " bytes");
        }
        // Must come before the assign, which would otherwise read past the buffer.
        if (bytes.size() - at < length) {
            return platform::fail("truncated packet " + std::to_string(packet.seq));
        }
        packet.data.assign(data + at, data + at + length);
        at += length;
        packets.push_back(std::move(packet));
    }
    return packets;
}

}  // namespace audio::stream
