/*
 * Reads and writes whole sound files through libsndfile, as vectors of float samples. Reading
 * brings any channel count and rate to 48 kHz mono, while writing takes the samples to be that
 * already. Failure shows in the return value, with the reason in `error`.
 */
#include "wav_files.hpp"

#include <sndfile.h>

#include "audio/sounds.hpp"

namespace voice_loop {

std::optional<std::vector<float>> read_mono_48k(const std::string& path, std::string& error) {
    // libsndfile wants the format field zeroed before a file is opened for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        // There is no handle after a failed open; a null one asks for the error of that open.
        error = sf_strerror(nullptr);
        return std::nullopt;
    }
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) *
                                   static_cast<std::size_t>(info.channels));
    sf_count_t read =
        sf_read_float(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size()));
    sf_close(file);
    // Cuts the buffer to what was really read, which may be less than the header announces.
    interleaved.resize(static_cast<std::size_t>(std::max<sf_count_t>(read, 0)));
    std::size_t channels = static_cast<std::size_t>(info.channels);
    std::vector<float> mono(interleaved.size() / channels);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        float sum = 0.0f;
        for (std::size_t ch = 0; ch < channels; ++ch) {
            sum += interleaved[i * channels + ch];
        }
        // The average, not the sum, keeps two full-scale channels within full scale.
        mono[i] = sum / static_cast<float>(channels);
    }
    if (info.samplerate != 48000 && !mono.empty()) {
        mono = audio::sounds::resample_linear(mono, info.samplerate);
    }
    return mono;
}

bool write_mono_48k(const std::string& path, const std::vector<float>& samples,
                    std::string& error) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        error = sf_strerror(nullptr);
        return false;
    }
    sf_count_t written =
        sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    if (written != static_cast<sf_count_t>(samples.size())) {
        error = "short write";
        return false;
    }
    return true;
}

}  // namespace voice_loop
