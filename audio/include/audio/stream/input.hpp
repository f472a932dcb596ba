#pragma once

// Capture of the computer's own sound while the user shares a screen: a loopback of the
// default output device, converted to 48 kHz stereo and encoded as 20 ms Opus packets that
// the owner drains without waiting.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "audio/records.hpp"
#include "audio/ring.hpp"
#include "audio/stream/packets.hpp"
#include "platform/audio/host.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"

namespace audio::stream {

// Samples the ring between the loopback callback and the system-sound worker holds.
inline constexpr std::size_t kLoopbackRingSamples = 19200;

// The default output device, whose loopback is the system sound, and its configuration.
struct LoopbackDevice {
    std::unique_ptr<platform::audio::Device> device;
    platform::audio::DeviceConfig config;
};

platform::Result<LoopbackDevice> default_loopback_device(platform::audio::Host& host);

// Builds and plays the loopback stream of `loopback`, feeding stereo into `ring`; `on_error`
// gets the stream's errors.
platform::Result<std::unique_ptr<platform::audio::Stream>> start_loopback_stream(
    const LoopbackDevice& loopback, RingProducer ring, std::shared_ptr<AudioStats> stats,
    platform::audio::ErrorCallback on_error);

// The loopback device stream and what it was opened with; destroying it stops the stream.
struct LoopbackStream {
    std::unique_ptr<platform::audio::Device> device;
    platform::audio::DeviceConfig config;
    std::shared_ptr<AudioStats> stats;
    std::unique_ptr<platform::audio::Stream> stream;
};

class SystemAudioCapture {
  public:
    // An idle capture reporting into `stats`; the packet receiver reads as empty until the
    // first start. `host` null means the process's audio host.
    explicit SystemAudioCapture(std::shared_ptr<AudioStats> stats,
                                std::shared_ptr<platform::audio::Host> host = nullptr);
    SystemAudioCapture(const SystemAudioCapture&) = delete;
    SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;
    // Stops a running capture first.
    ~SystemAudioCapture();

    // Every packet queued now; a disconnected channel reads as empty.
    std::vector<SystemAudioPacket> take_packets();

    bool running() const { return running_; }

  private:
    friend platform::Result<void> start_system_capture(SystemAudioCapture& capture);
    friend void stop_system_capture(SystemAudioCapture& capture);

    std::shared_ptr<platform::audio::Host> host_;
    std::optional<LoopbackStream> loopback_;
    platform::Receiver<SystemAudioPacket> packets_;
    std::atomic<bool> running_{false};
    std::shared_ptr<AudioStats> stats_;
    std::jthread worker_;
};

// Opens the loopback of the default output device and starts the worker; success without
// change when already running. On failure the capture stays idle.
platform::Result<void> start_system_capture(SystemAudioCapture& capture);
// Stops the device stream and then the worker; harmless on an idle capture.
void stop_system_capture(SystemAudioCapture& capture);

}  // namespace audio::stream
