#pragma once

// The notification sounds compiled into the program and their decoding to 48 kHz mono.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace audio::sounds {

// The embedded WAV file for "join", "leave" or "chat"; empty for any other name.
std::span<const std::uint8_t> embedded_file(std::string_view name);

// Decodes a whole WAV file held in memory into 48 kHz mono samples. Never fails: a file that
// cannot be read gives an empty vector (and a warning naming `name`).
std::vector<float> load_sound(std::string_view name, std::span<const std::uint8_t> bytes);

// Linear-interpolation conversion of mono samples from `rate` to 48 kHz.
std::vector<float> resample_linear(const std::vector<float>& input, int rate);

}  // namespace audio::sounds
