#pragma once

// A file of recorded system-sound packets, as the share tools write and read it:
// the magic "TVSPKT1\n", then per packet its sequence number (u32), frame length in ms (u8),
// channel count (u8), data length (u16), all little-endian, and the Opus bytes.

#include <filesystem>
#include <string_view>
#include <vector>

#include "audio/stream/packets.hpp"
#include "platform/result.hpp"

namespace audio::stream {

platform::Result<void> write_packet_file(const std::filesystem::path& path,
                                         const std::vector<SystemAudioPacket>& packets);

// Fails with a text naming the problem on a file that is not such a recording.
platform::Result<std::vector<SystemAudioPacket>> read_packet_file(
    const std::filesystem::path& path);
// The same for the file's bytes; `name` names the file in the error texts.
platform::Result<std::vector<SystemAudioPacket>> parse_packet_file(std::string_view bytes,
                                                                   const std::string& name);

}  // namespace audio::stream
