#pragma once

// The device side of one stream's playback: the output stream on the default device, the
// ring between its callback and the playback worker, and that worker.

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "audio/records.hpp"
#include "audio/ring.hpp"
#include "audio/stream/packets.hpp"
#include "platform/audio/host.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"

namespace audio::stream {

class StreamAudioOutput {
  public:
    // Prepares the output for `device` (ring, channels, shares); nothing runs yet.
    StreamAudioOutput(std::unique_ptr<platform::audio::Device> device,
                      platform::audio::DeviceConfig config, SharedF32 voice_level);
    StreamAudioOutput(const StreamAudioOutput&) = delete;
    StreamAudioOutput& operator=(const StreamAudioOutput&) = delete;
    // Stops the device stream and the worker.
    ~StreamAudioOutput();

    // Starts the worker, then builds and starts the device stream.
    platform::Result<void> start();

    // A sending end for the decoder thread.
    platform::Sender<StreamFrame> frame_sender() const { return frame_sender_; }
    const SharedF32& volume() const { return volume_; }
    const SharedFlag& muted() const { return muted_; }

  private:
    using FrameChannel = std::pair<platform::Sender<StreamFrame>, platform::Receiver<StreamFrame>>;
    static FrameChannel make_frame_channel();
    StreamAudioOutput(std::unique_ptr<platform::audio::Device> device,
                      platform::audio::DeviceConfig config, SharedF32 voice_level,
                      FrameChannel frames);

    std::unique_ptr<platform::audio::Device> device_;
    platform::audio::DeviceConfig config_;
    platform::Sender<StreamFrame> frame_sender_;
    std::optional<platform::Receiver<StreamFrame>> frame_receiver_;
    std::optional<WakeSender> wake_sender_;
    std::optional<WakeReceiver> wake_receiver_;
    std::optional<RingProducer> ring_producer_;
    std::optional<RingConsumer> ring_consumer_;
    SharedFlag muted_ = make_flag(false);
    SharedF32 volume_ = make_f32(1.0f);
    std::size_t ring_capacity_;
    SharedF32 voice_level_;
    std::unique_ptr<platform::audio::Stream> stream_;
    std::jthread worker_;
};

}  // namespace audio::stream
