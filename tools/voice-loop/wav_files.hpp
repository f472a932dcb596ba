#pragma once

#include <optional>
#include <string>
#include <vector>

namespace voice_loop {

// Reads a WAV file as 48 kHz mono (channels averaged, other rates converted linearly).
std::optional<std::vector<float>> read_mono_48k(const std::string& path, std::string& error);
// Writes 48 kHz mono 16-bit PCM.
bool write_mono_48k(const std::string& path, const std::vector<float>& samples, std::string& error);

}  // namespace voice_loop
