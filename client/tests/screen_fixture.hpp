#pragma once

// A screen session driven step by step: a clock the test moves, scripted capture, encoder
// and decoder whose calls take scripted time, the scripted audio host, and the session's
// channels read back as lists.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/screen.hpp"
#include "platform/audio/fake_host.hpp"
#include "screen/screen_session.hpp"

namespace client::testing {

using namespace std::chrono_literals;

class FakeClock {
  public:
    ScreenClock function() const {
        return [now = now_] { return *now; };
    }
    SteadyInstant now() const { return *now_; }
    void advance(std::chrono::nanoseconds by) { *now_ += by; }

  private:
    std::shared_ptr<SteadyInstant> now_ =
        std::make_shared<SteadyInstant>(SteadyInstant{} + std::chrono::hours(1));
};

// A picture that differs from one capture to the next.
inline video::codec::CapturedImage moving_picture(std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t step) {
    video::codec::CapturedImage image;
    image.width = width;
    image.height = height;
    image.rgba.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = &image.rgba[(std::size_t{y} * width + x) * 4];
            pixel[0] = static_cast<std::uint8_t>(x + step * 8);
            pixel[1] = static_cast<std::uint8_t>(y * 2);
            pixel[2] = static_cast<std::uint8_t>((x / 16 + y / 16 + step) % 2 ? 220 : 30);
            pixel[3] = 255;
        }
    }
    return image;
}

// What the scripted monitor does; shared between the test and the capturer it opened.
struct CaptureScript {
    std::uint32_t width = 320;
    std::uint32_t height = 180;
    bool fail = false;
    std::chrono::nanoseconds duration = 1ms;
    // Replaces the moving picture when set.
    std::optional<video::codec::CapturedImage> picture;
    int captures = 0;
};

class ScriptedCapturer final : public ShareCapturer {
  public:
    ScriptedCapturer(std::shared_ptr<CaptureScript> script, FakeClock clock)
        : script_(std::move(script)), clock_(std::move(clock)) {}

    std::variant<video::codec::CapturedImage, video::codec::CaptureError> capture() override {
        clock_.advance(script_->duration);
        const auto step = static_cast<std::uint32_t>(script_->captures++);
        if (script_->fail) {
            return video::codec::CaptureError::capture("scripted failure");
        }
        if (script_->picture) {
            return *script_->picture;
        }
        return moving_picture(script_->width, script_->height, step);
    }

  private:
    std::shared_ptr<CaptureScript> script_;
    FakeClock clock_;
};

inline OpenCapturer scripted_capturer(std::shared_ptr<CaptureScript> script, FakeClock clock,
                                      std::size_t monitors = 1) {
    return [=](std::size_t monitor, video::Quality) -> CapturerResult {
        if (monitor >= monitors) {
            return video::codec::CaptureError::monitor_not_found(monitor);
        }
        return std::make_unique<ScriptedCapturer>(script, clock);
    };
}

// What the scripted decoder was asked to do, in order: "flush" and "decode <seq-ish size>".
struct DecodeScript {
    std::chrono::nanoseconds duration = 1ms;
    std::uint32_t width = 8;
    std::uint32_t height = 4;
    bool fail_open = false;
    std::vector<std::string> calls;
};

class ScriptedDecoder final : public video::codec::VideoDecoder {
  public:
    ScriptedDecoder(std::shared_ptr<DecodeScript> script, FakeClock clock)
        : script_(std::move(script)), clock_(std::move(clock)) {}

    video::codec::CodecResult<std::optional<video::codec::DecodedImage>> decode(
        const video::codec::EncodedPacket& packet) override {
        clock_.advance(script_->duration);
        script_->calls.push_back(std::string(packet.keyframe ? "key " : "delta ") +
                                 std::to_string(packet.data.empty() ? 0 : packet.data[0]));
        video::codec::DecodedImage image;
        image.width = script_->width;
        image.height = script_->height;
        image.rgba.assign(std::size_t{image.width} * image.height * 4, 0x80);
        return std::optional(std::move(image));
    }
    void return_buffer(std::vector<std::uint8_t>) override {}
    void flush() override { script_->calls.push_back("flush"); }

  private:
    std::shared_ptr<DecodeScript> script_;
    FakeClock clock_;
};

inline OpenDecoder scripted_decoder(std::shared_ptr<DecodeScript> script, FakeClock clock) {
    return [=]() -> video::codec::CodecResult<std::unique_ptr<video::codec::VideoDecoder>> {
        if (script->fail_open) {
            return video::codec::CodecError(video::codec::CodecError::Kind::DecoderInit,
                                            "no h264 decoder");
        }
        return std::unique_ptr<video::codec::VideoDecoder>(
            std::make_unique<ScriptedDecoder>(script, clock));
    };
}

inline platform::audio::FakeDeviceSpec fake_speakers() {
    platform::audio::FakeDeviceSpec spec;
    spec.name = "Speakers";
    spec.output =
        platform::audio::DeviceConfig{48000, 2, platform::audio::SampleFormat::F32, std::nullopt};
    return spec;
}

inline std::shared_ptr<platform::audio::FakeHost> fake_host_with_speakers() {
    auto host =
        std::make_shared<platform::audio::FakeHost>(std::vector<platform::audio::FakeDeviceSpec>{},
                                                    std::vector<platform::audio::FakeDeviceSpec>{});
    host->set_default_output(fake_speakers());
    return host;
}

struct HarnessOptions {
    std::size_t net_capacity = 256;
    std::size_t event_capacity = 256;
};

// One session with every service scripted except the encoder, which is the real one.
struct ScreenHarness {
    explicit ScreenHarness(HarnessOptions options = {}) {
        auto [net_tx, net_rx] = platform::bounded<NetCommand>(options.net_capacity);
        auto [event_tx, event_rx] = platform::bounded<ScreenEvent>(options.event_capacity);
        net = std::move(net_rx);
        events = std::move(event_rx);
        net_sender.emplace(net_tx);
        event_sender.emplace(event_tx);
        services.now = clock.function();
        services.open_capturer = scripted_capturer(capture, clock);
        services.open_encoder = ffmpeg_encoder({"libx264"});
        services.open_decoder = scripted_decoder(decode, clock);
        services.audio_host = host;
    }

    ScreenSession& session() {
        if (!session_) {
            session_.emplace(*event_sender, *net_sender, stats, output_level,
                             Waker([this] { ++wakes; }), services);
        }
        return *session_;
    }
    void end_session() { session_.reset(); }

    void handle(ScreenCommand command) { session().handle(std::move(command)); }

    std::vector<NetCommand> net_commands() { return net.drain(); }
    std::vector<ScreenEvent> screen_events() { return events.drain(); }

    FakeClock clock;
    std::shared_ptr<CaptureScript> capture = std::make_shared<CaptureScript>();
    std::shared_ptr<DecodeScript> decode = std::make_shared<DecodeScript>();
    std::shared_ptr<platform::audio::FakeHost> host = fake_host_with_speakers();
    StreamStats stats;
    audio::SharedF32 output_level = audio::make_f32(0.0F);
    ScreenServices services;
    platform::Receiver<NetCommand> net = platform::bounded<NetCommand>(1).second;
    platform::Receiver<ScreenEvent> events = platform::bounded<ScreenEvent>(1).second;
    std::optional<platform::Sender<NetCommand>> net_sender;
    std::optional<platform::Sender<ScreenEvent>> event_sender;
    int wakes = 0;

  private:
    std::optional<ScreenSession> session_;
};

template <typename Alternative, typename Message>
std::vector<Alternative> only(const std::vector<Message>& messages) {
    std::vector<Alternative> found;
    for (const auto& message : messages) {
        if (const auto* alternative = std::get_if<Alternative>(&message.payload)) {
            found.push_back(*alternative);
        }
    }
    return found;
}

}  // namespace client::testing
