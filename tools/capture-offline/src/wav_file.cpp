/*
 * Opens a sound file through libsndfile, refuses rates and channel counts outside its limits, and
 * loads the whole of it as interleaved floats. Both failures come back as an error result that
 * names the path.
 */
#include "wav_file.hpp"

#include <sndfile.h>

#include <fmt/format.h>

#include <memory>

namespace capture_offline {

platform::Result<Sound> read_sound(const std::string& path) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_READ, &info),
                                                     sf_close);
    if (!file) {
        return platform::fail(fmt::format("Cannot read '{}': {}", path, sf_strerror(nullptr)));
    }
    if (info.channels < 1 || info.channels > 8 || info.samplerate < 8000 ||
        info.samplerate > 384000) {
        return platform::fail(fmt::format("Unsupported sound '{}': {} Hz, {} channels", path,
                                          info.samplerate, info.channels));
    }
    Sound sound;
    sound.rate = static_cast<std::uint32_t>(info.samplerate);
    sound.channels = static_cast<std::uint16_t>(info.channels);
    sound.samples.resize(static_cast<std::size_t>(info.frames) *
                         static_cast<std::size_t>(info.channels));
    const sf_count_t read = sf_readf_float(file.get(), sound.samples.data(), info.frames);
    // The read may give fewer frames than the header promised, so the tail is cut: 1000 stereo
    // frames promised and 900 read leave 1800 floats of 2000.
    sound.samples.resize(static_cast<std::size_t>(read) * static_cast<std::size_t>(info.channels));
    return sound;
}

}  // namespace capture_offline
