/*
 * Runs a real ScreenSession against scripted surroundings, so that a test decides how much time
 * passes and what each service answers. ScreenHarness puts the clock, screen, decoder and audio
 * host into one ScreenServices and builds the session at its first use, so scripts and services
 * can be changed before that. Commands go in through handle, and results are read by draining the
 * network and event channels. Copies of the clock share one instant, which is how a capture or a
 * decode moves the time the session sees.
 */
#pragma once

// A screen session driven step by step: a clock the test moves, the scripted screen, a
// scripted decoder whose calls take scripted time, the scripted audio host, and the
// session's channels read back as lists.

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
#include "video/capture/fake_screen.hpp"

namespace client::testing {

using namespace std::chrono_literals;

// Copying this shares the time instead of forking it: all copies hold the same instant, and
// advancing one advances them all.
class FakeClock {
  public:
    ScreenClock function() const {
        // Holds the shared instant by value, so the function keeps working after this FakeClock is
        // gone and still sees later advances.
        return [now = now_] { return *now; };
    }
    SteadyInstant now() const { return *now_; }
    void advance(std::chrono::nanoseconds by) { *now_ += by; }

  private:
    // Starting an hour after the zero instant leaves room to subtract intervals and keeps the
    // first reading distinct from a default SteadyInstant.
    std::shared_ptr<SteadyInstant> now_ =
        std::make_shared<SteadyInstant>(SteadyInstant{} + std::chrono::hours(1));
};

// A scripted screen of one 320 x 180 monitor whose captures take 1 ms of the clock.
inline std::shared_ptr<video::capture::FakeScreen> small_screen(FakeClock clock) {
    auto screen = std::make_shared<video::capture::FakeScreen>(
        std::vector<video::capture::Monitor>{{1, "FAKE-0", 0, 0, 320, 180}});
    screen->set_capture_duration(std::chrono::milliseconds(1));
    // The lambda is mutable because advance is not const. It owns a copy of the clock, which still
    // moves the caller's time.
    screen->on_capture_time(
        [clock](std::chrono::nanoseconds spent) mutable { clock.advance(spent); });
    return screen;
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
        // Time passes before the call returns, so a session that reads the clock around a decode
        // measures exactly the scripted duration.
        clock_.advance(script_->duration);
        // An entry names the kind of packet and its first byte, or 0 if it is empty: a keyframe
        // starting with 9 becomes "key 9".
        script_->calls.push_back(std::string(packet.keyframe ? "key " : "delta ") +
                                 std::to_string(packet.data.empty() ? 0 : packet.data[0]));
        video::codec::DecodedImage image;
        image.width = script_->width;
        image.height = script_->height;
        // Widening the first factor makes the whole product a size_t. The default 8 x 4 picture
        // takes 8 * 4 * 4 = 128 bytes.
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
        // Checked at each opening, so a test can let one attempt fail and the next succeed.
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
    // Both device lists start empty; the speakers exist only as the default output.
    auto host =
        std::make_shared<platform::audio::FakeHost>(std::vector<platform::audio::FakeDeviceSpec>{},
                                                    std::vector<platform::audio::FakeDeviceSpec>{});
    host->set_default_output(fake_speakers());
    return host;
}

struct HarnessOptions {
    // A small capacity here lets a test fill the channel and see what the session does then.
    std::size_t net_capacity = 256;
    std::size_t event_capacity = 256;
};

// One session with every service scripted except the encoder, which is the real one.
struct ScreenHarness {
    explicit ScreenHarness(HarnessOptions options = {}) {
        auto [net_tx, net_rx] = platform::bounded<NetCommand>(options.net_capacity);
        auto [event_tx, event_rx] = platform::bounded<ScreenEvent>(options.event_capacity);
        // Replaces the receiver of capacity 1 that the member started with.
        net = std::move(net_rx);
        events = std::move(event_rx);
        net_sender.emplace(net_tx);
        event_sender.emplace(event_tx);
        services.now = clock.function();
        services.screen = screen->factory();
        services.open_encoder = ffmpeg_encoder({"libx264"});
        services.open_decoder = scripted_decoder(decode, clock);
        services.audio_host = host;
    }

    // Builds the session on first use. After end_session the next call builds a new one on the
    // same channels, with the services as they are by then.
    ScreenSession& session() {
        if (!session_) {
            // The waker keeps a pointer to this harness, so the harness must not be moved while
            // the session exists.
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
    // Initialised from the clock, which therefore has to be declared first.
    std::shared_ptr<video::capture::FakeScreen> screen = small_screen(clock);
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
    // Declared last so that it is destroyed first, while the stats and the other members it was
    // given still exist.
    std::optional<ScreenSession> session_;
};

// Picks one alternative out of each message's payload, keeping order and duplicates. The results
// are copies, so they outlive the list passed in.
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
