#pragma once

// Playback of one watched sharer's stream sound on the default output device: a decoder
// thread, a playback worker with its own volume, mute and ducking under the user's own voice
// output, and the device stream.

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/records.hpp"
#include "platform/audio/host.hpp"
#include "platform/result.hpp"

namespace audio::stream {

class StreamDecoder {
  public:
    StreamDecoder(StreamDecoder&&) noexcept;
    StreamDecoder& operator=(StreamDecoder&&) noexcept;
    // Ends the decoder thread, then the playback worker and the device stream.
    ~StreamDecoder();

    // Offers a packet without waiting; a full channel drops it.
    void push_packet(std::vector<std::uint8_t> data, std::uint32_t seq);
    // Limited to 0..2; takes effect with the next frame the worker takes.
    void set_volume(float volume);
    void set_muted(bool muted);

    float volume() const;
    bool muted() const;

    struct Parts;

  private:
    friend platform::Result<StreamDecoder> open_stream_output(
        SharedF32 voice_level, std::shared_ptr<platform::audio::Host> host);
    explicit StreamDecoder(std::unique_ptr<Parts> parts);

    std::unique_ptr<Parts> parts_;
};

// Opens the default output device for one stream. `voice_level` (the voice engine's output
// level; null for none) lowers the stream while voices play. `host` null means the
// process's audio host.
platform::Result<StreamDecoder> open_stream_output(
    SharedF32 voice_level, std::shared_ptr<platform::audio::Host> host = nullptr);

}  // namespace audio::stream
