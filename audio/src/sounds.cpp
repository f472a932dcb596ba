/*
 * Decodes a sound held in memory into mono float samples at 48000 Hz. load_sound lets libsndfile
 * read the bytes through the memory_ callbacks, averages the channels, and resamples linearly when
 * the rate differs. The callbacks share a single MemoryFile on load_sound's stack, so the
 * libsndfile handle must not outlive that call. A sound that cannot be opened gives a warning and
 * an empty vector.
 */
#include "audio/sounds.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lib/log.hpp"

namespace audio::sounds {

namespace {

// A read-only byte stream over memory for libsndfile's virtual I/O.
struct MemoryFile {
    // Borrowed, not copied: the bytes must stay alive until decoding ends.
    std::span<const std::uint8_t> bytes;
    // Seek and read keep this within 0..bytes.size(), so the remaining length is never negative.
    sf_count_t position = 0;
};

sf_count_t memory_length(void* user) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}

// A whence other than SEEK_CUR and SEEK_END counts from the start. Targets outside the data stop
// at its ends: -10 from position 4 gives 0.
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    sf_count_t size = static_cast<sf_count_t>(file->bytes.size());
    sf_count_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? size : 0;
    file->position = std::clamp<sf_count_t>(base + offset, 0, size);
    return file->position;
}

// Reads short near the end: at position 90 of 100, a request for 32 bytes copies 10, and the next
// one returns 0.
sf_count_t memory_read(void* out, sf_count_t count, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    sf_count_t left = static_cast<sf_count_t>(file->bytes.size()) - file->position;
    sf_count_t taken = std::clamp<sf_count_t>(count, 0, left);
    if (taken > 0) {
        std::memcpy(out, file->bytes.data() + file->position, static_cast<std::size_t>(taken));
    }
    file->position += taken;
    return taken;
}

// Fills the write slot of the I/O table; the sound is opened with SFM_READ.
sf_count_t memory_write(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t memory_tell(void* user) {
    return static_cast<MemoryFile*>(user)->position;
}

struct SampleLayout {
    int bits;
    bool is_float;
};

// Serves the log line only. The mask strips the container and byte order, and a subtype not listed
// is logged as 0 bits.
SampleLayout layout_of(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return {8, false};
        case SF_FORMAT_PCM_16:
            return {16, false};
        case SF_FORMAT_PCM_24:
            return {24, false};
        case SF_FORMAT_PCM_32:
            return {32, false};
        case SF_FORMAT_FLOAT:
            return {32, true};
        case SF_FORMAT_DOUBLE:
            return {64, true};
        default:
            return {0, false};
    }
}

// Averages instead of summing, so the mix cannot exceed the loudest channel. A count of 0 or 1
// returns early, which also avoids dividing by zero.
std::vector<float> mix_to_mono(const std::vector<float>& interleaved, int channels) {
    if (channels <= 1) {
        return interleaved;
    }
    std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
    std::vector<float> mono(frames);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        float sum = 0.0f;
        for (int ch = 0; ch < channels; ++ch) {
            sum += interleaved[frame * static_cast<std::size_t>(channels) +
                               static_cast<std::size_t>(ch)];
        }
        mono[frame] = sum / static_cast<float>(channels);
    }
    return mono;
}

}  // namespace

// Step is the number of output samples per input sample: 3 samples at 24000 Hz give a step of 2
// and 6 outputs. The rate must be positive. Empty input makes m zero, so n - 1 is never evaluated.
std::vector<float> resample_linear(const std::vector<float>& input, int rate) {
    std::size_t n = input.size();
    double step = 48000.0 / static_cast<double>(rate);
    auto m = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * step));
    std::vector<float> output(m);
    for (std::size_t j = 0; j < m; ++j) {
        double position = static_cast<double>(j) / step;
        auto i = static_cast<std::size_t>(position);
        auto f = static_cast<float>(position - static_cast<double>(i));
        if (i + 1 < n) {
            // In the 24000 Hz example, output 3 lies at position 1.5 and takes half of input 1 and
            // half of input 2.
            output[j] = f * input[i + 1] + (1.0f - f) * input[i];
        } else if (i == n - 1) {
            // The last input sample has no successor and is held, as for output 5 at position 2.5.
            output[j] = input[i];
        } else {
            output[j] = 0.0f;
        }
    }
    return output;
}

std::vector<float> load_sound(std::string_view name, std::span<const std::uint8_t> bytes) {
    auto& log = logger("audio::sounds");
    MemoryFile file{bytes, 0};
    SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
    SF_INFO info{};
    SNDFILE* sound = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (sound == nullptr) {
        // With no handle to ask, the null argument fetches the error of the failed open.
        log.warn("Failed to decode {}.wav: {}", name, sf_strerror(nullptr));
        return {};
    }
    SampleLayout layout = layout_of(info.format);
    log.debug("Loading {}.wav: {}Hz {}ch {}bit {}", name, info.samplerate, info.channels,
              layout.bits, layout.is_float ? "Float" : "Int");

    std::vector<float> interleaved;
    // A count of zero or less must not reach the cast, where a negative one would become a huge
    // size.
    if (info.frames > 0 && info.channels > 0) {
        interleaved.resize(static_cast<std::size_t>(info.frames) *
                           static_cast<std::size_t>(info.channels));
    }
    sf_count_t read =
        interleaved.empty()
            ? 0
            : sf_read_float(sound, interleaved.data(), static_cast<sf_count_t>(interleaved.size()));
    sf_close(sound);
    // Drops the zeros left at the end when fewer samples were read than the header promised.
    interleaved.resize(static_cast<std::size_t>(std::max<sf_count_t>(read, 0)));

    std::vector<float> samples = mix_to_mono(interleaved, info.channels);
    if (info.samplerate != 48000 && !samples.empty()) {
        std::size_t before = samples.size();
        samples = resample_linear(samples, info.samplerate);
        log.debug("Resampled: {}Hz → {}Hz ({} → {} samples)", info.samplerate, 48000, before,
                  samples.size());
    }
    log.debug("{}.wav: {} samples ({:.0f}ms)", name, samples.size(),
              static_cast<float>(samples.size()) / 48000.0f * 1000.0f);
    return samples;
}

}  // namespace audio::sounds
