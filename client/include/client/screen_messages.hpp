#pragma once

// The screen thread's commands and events.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "client/records.hpp"
#include "client/send_mode.hpp"
#include "protocol/video.hpp"
#include "video/quality.hpp"

namespace client {

// Commands from the App wait for room; what the network thread forwards is tried once.
struct ScreenCommand {
    struct StartShare {
        static constexpr SendMode mode = SendMode::Blocking;
        std::size_t monitor = 0;  // index into the monitor list
        video::Quality quality = video::Quality::Q1080p30;
    };
    struct StopShare {
        static constexpr SendMode mode = SendMode::Blocking;
    };
    struct IncomingFrame {
        static constexpr SendMode mode = SendMode::Try;
        Bytes data;
        std::uint64_t sender = 0;
        std::uint32_t seq = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool keyframe = false;
    };
    struct PeerShareStarted {
        static constexpr SendMode mode = SendMode::Try;
        std::uint64_t id = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    struct PeerShareStopped {
        static constexpr SendMode mode = SendMode::Try;
        std::uint64_t id = 0;
    };
    struct IncomingSystemAudio {
        static constexpr SendMode mode = SendMode::Try;
        Bytes data;
        std::uint64_t sender = 0;
        std::uint32_t seq = 0;
    };
    struct SetStreamVolume {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t peer = 0;
        float volume = 1.0F;
    };
    struct SetStreamMuted {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t peer = 0;
        bool muted = false;
    };
    struct RestartSystemAudio {
        static constexpr SendMode mode = SendMode::Blocking;
    };
    struct KeyframeRequested {
        static constexpr SendMode mode = SendMode::Try;
        std::uint64_t viewer = 0;
    };
    struct StreamFeedback {
        static constexpr SendMode mode = SendMode::Try;
        float loss = 0.0F;  // worst viewer packet loss, a fraction
        float rtt_ms = 0.0F;
        std::uint16_t viewers = 0;
    };
    struct Shutdown {
        static constexpr SendMode mode = SendMode::Blocking;
    };
    // The network session ended: what was being watched is gone. Tried on every pass of the
    // network thread until it fits, since the screen thread blocks on sends to that thread.
    struct SessionEnded {
        static constexpr SendMode mode = SendMode::Try;
    };

    using Payload =
        std::variant<StartShare, StopShare, IncomingFrame, PeerShareStarted, PeerShareStopped,
                     IncomingSystemAudio, SetStreamVolume, SetStreamMuted, RestartSystemAudio,
                     KeyframeRequested, StreamFeedback, Shutdown, SessionEnded>;

    template <typename Alternative>
    requires std::is_constructible_v<Payload, Alternative&&> ScreenCommand(
        Alternative&& alternative)
        : payload(std::forward<Alternative>(alternative)) {}

    Payload payload;
};

// A completely received frame as the screen thread takes it, its size widened to 32 bits.
ScreenCommand::IncomingFrame incoming_frame(protocol::ReassembledFrame frame);

// Every screen event is a blocking send followed by one Waker call.
struct ScreenEvent {
    struct ShareStarted {
        static constexpr SendMode mode = SendMode::Blocking;
        video::Quality quality = video::Quality::Q1080p30;
    };
    // The own share ended on StopShare.
    struct ShareStopped {
        static constexpr SendMode mode = SendMode::Blocking;
    };
    struct Error {
        static constexpr SendMode mode = SendMode::Blocking;
        std::string text;
    };
    struct Frame {
        static constexpr SendMode mode = SendMode::Blocking;
        ViewerFrame frame;
    };
    struct PeerShareStarted {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t id = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    struct PeerShareStopped {
        static constexpr SendMode mode = SendMode::Blocking;
        std::uint64_t id = 0;
    };

    using Payload =
        std::variant<ShareStarted, ShareStopped, Error, Frame, PeerShareStarted, PeerShareStopped>;

    template <typename Alternative>
    requires std::is_constructible_v<Payload, Alternative&&> ScreenEvent(Alternative&& alternative)
        : payload(std::forward<Alternative>(alternative)) {}

    Payload payload;
};

}  // namespace client
