/*
 * Measures loudness in dBFS over the sounding parts of a signal only. Samples are gathered into
 * blocks, blocks at or below the silence threshold are left out, and level() gives the RMS of the
 * rest. Packets are decoded first and then fed to the same meter.
 */
#include "audio/stream/level.hpp"

#include <cmath>

#include "audio/stream/decoder.hpp"

namespace audio::stream {

// A partial block waits for the next call, so the way the input is split does not matter; one left
// at the end is not counted.
void SoundingLevelMeter::add(std::span<const float> interleaved) {
    for (float sample : interleaved) {
        block_.push_back(sample);
        if (block_.size() < static_cast<std::size_t>(kStreamFrameSamples)) {
            continue;
        }
        double sum = 0.0;
        for (float v : block_) {
            sum += static_cast<double>(v) * v;
        }
        const double rms = std::sqrt(sum / static_cast<double>(block_.size()));
        // An RMS of 0.1 is -20 dBFS. Zero is excluded before the logarithm.
        if (rms > 0.0 && 20.0 * std::log10(rms) > kSilenceDbfs) {
            sum_of_squares_ += sum;
            samples_ += block_.size();
            ++sounding_;
        }
        block_.clear();
    }
}

std::optional<SoundingLevel> SoundingLevelMeter::level() const {
    if (sounding_ == 0) {
        return std::nullopt;
    }
    // Averages energy, not decibels: blocks of RMS 0.1 and 0.3 give about 0.224, or -13 dBFS.
    const double rms = std::sqrt(sum_of_squares_ / static_cast<double>(samples_));
    return SoundingLevel{20.0 * std::log10(rms), sounding_};
}

std::optional<SoundingLevel> sounding_level_of_packets(
    const std::vector<SystemAudioPacket>& packets) {
    auto decoder = StreamSoundDecoder::create();
    if (!decoder) {
        return std::nullopt;
    }
    SoundingLevelMeter meter;
    for (const auto& packet : packets) {
        decoder->handle({packet.data, packet.seq},
                        [&meter](const StreamFrame& frame) { meter.add(frame.pcm); });
    }
    return meter.level();
}

}  // namespace audio::stream
