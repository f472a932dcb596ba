#pragma once

// The voice thread's commands and events.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/records.hpp"
#include "client/config/settings.hpp"
#include "client/send_mode.hpp"

namespace client {

struct VoiceCommand {
    struct Start {
        static constexpr SendMode mode = SendMode::Blocking;
        config::Settings settings;
        std::uint64_t client_id = 0;  // 0 for a microphone test while not connected
    };
    struct Stop {
        static constexpr SendMode mode = SendMode::Blocking;
    };
    struct SetMuted {
        static constexpr SendMode mode = SendMode::Blocking;
        bool muted = false;
    };
    struct SetDeafened {
        static constexpr SendMode mode = SendMode::Blocking;
        bool deafened = false;
    };
    struct SetMicTest {
        static constexpr SendMode mode = SendMode::Blocking;
        bool on = false;
    };
    struct SetGateThreshold {
        static constexpr SendMode mode = SendMode::Blocking;
        float threshold = 0.0F;
    };
    struct SetInputGain {
        static constexpr SendMode mode = SendMode::Blocking;
        float gain = 0.0F;
    };
    struct SetOutputVolume {
        static constexpr SendMode mode = SendMode::Blocking;
        float volume = 0.0F;
    };
    struct SetInputDevice {
        static constexpr SendMode mode = SendMode::Blocking;
        std::optional<std::string> device;  // none: the system default
    };
    struct SetOutputDevice {
        static constexpr SendMode mode = SendMode::Blocking;
        std::optional<std::string> device;  // none: the system default
    };
    struct AddPeer {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t peer = 0;
    };
    struct RemovePeer {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t peer = 0;
    };
    struct SetPeerAudio {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t peer = 0;
        float volume = 1.0F;
        bool muted = false;
    };
    // From the network thread; lost when the voice thread is behind.
    struct ReceiveVoice {
        static constexpr SendMode mode = SendMode::Try;
        audio::VoicePacket packet;  // peer: the sender's id
    };
    struct PlaySound {
        static constexpr SendMode mode = SendMode::Blocking;
        audio::Sound sound = audio::Sound::UserJoined;
    };
    struct Shutdown {
        static constexpr SendMode mode = SendMode::Blocking;
    };

    using Payload =
        std::variant<Start, Stop, SetMuted, SetDeafened, SetMicTest, SetGateThreshold, SetInputGain,
                     SetOutputVolume, SetInputDevice, SetOutputDevice, AddPeer, RemovePeer,
                     SetPeerAudio, ReceiveVoice, PlaySound, Shutdown>;

    template <typename Alternative>
    requires std::is_constructible_v<Payload, Alternative&&> VoiceCommand(Alternative&& alternative)
        : payload(std::forward<Alternative>(alternative)) {}

    Payload payload;
};

// Every voice event is a blocking send followed by one Waker call.
struct VoiceEvent {
    struct Ready {
        static constexpr SendMode mode = SendMode::Blocking;
    };
    // "Start failed: {}", "Input device: {}" or "Output device: {}".
    struct Error {
        static constexpr SendMode mode = SendMode::Blocking;
        std::string text;
    };
    struct Speaking {
        static constexpr SendMode mode = SendMode::Blocking;
        bool speaking = false;
    };
    // Voice came back by itself: the devices whose streams had failed opened again, or the
    // engine that could not start found its devices.
    struct Recovered {
        static constexpr SendMode mode = SendMode::Blocking;
        enum class How { StreamsReopened, EngineStarted };
        How how = How::StreamsReopened;
    };

    using Payload = std::variant<Ready, Error, Speaking, Recovered>;

    template <typename Alternative>
    requires std::is_constructible_v<Payload, Alternative&&> VoiceEvent(Alternative&& alternative)
        : payload(std::forward<Alternative>(alternative)) {}

    Payload payload;
};

}  // namespace client
