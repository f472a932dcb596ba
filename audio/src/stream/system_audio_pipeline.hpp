#pragma once

// One pass of the system-sound worker: whole stereo pairs from the loopback ring, converted
// to 48 kHz when the device runs at another rate, then framed and encoded.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/resampler.hpp"
#include "audio/ring.hpp"
#include "stream/stereo_converter.hpp"
#include "stream/system_audio_framer.hpp"

namespace audio::stream {

enum class PassResult {
    Idle,          // no pair was waiting: the worker sleeps 2 ms
    Worked,        // pairs were read
    Disconnected,  // the owner let the packet channel go: the worker ends
};

class SystemAudioPipeline {
  public:
    // Without a converter the ring holds 48 kHz stereo; with one, device-rate stereo that the
    // converter takes in fixed chunks.
    SystemAudioPipeline(RingConsumer ring, SystemAudioFramer& framer,
                        std::optional<Resampler> converter);

    PassResult pass();

    // The most samples one pass reads.
    std::size_t pass_limit() const { return pass_limit_; }

  private:
    std::size_t read_pairs();
    // Converts one chunk when enough frames are held; false when the owner has gone.
    bool convert_chunk(std::span<const float> pairs);

    RingConsumer ring_;
    SystemAudioFramer& framer_;
    std::optional<StereoConverter> converter_;
    std::size_t pass_limit_;
    std::vector<float> read_buffer_;
    std::vector<float> left_;
    std::vector<float> right_;
    std::vector<float> interleaved_;
};

}  // namespace audio::stream
