#pragma once

// The six bounded channels between the UI thread and the three workers.

#include <cstddef>

#include "client/net_messages.hpp"
#include "client/screen_messages.hpp"
#include "client/voice_messages.hpp"
#include "platform/channel.hpp"

namespace client {

inline constexpr std::size_t NET_COMMAND_CAPACITY = 256;
inline constexpr std::size_t NET_EVENT_CAPACITY = 256;
inline constexpr std::size_t VOICE_COMMAND_CAPACITY = 64;
inline constexpr std::size_t VOICE_EVENT_CAPACITY = 32;
inline constexpr std::size_t SCREEN_COMMAND_CAPACITY = 256;
inline constexpr std::size_t SCREEN_EVENT_CAPACITY = 256;

// Both ends of every channel; the App keeps the command senders and event receivers and
// hands the rest (and clones of the command senders the workers use) to the workers.
struct WorkerChannels {
    platform::Sender<NetCommand> net_tx;
    platform::Receiver<NetCommand> net_rx;
    platform::Sender<NetEvent> net_event_tx;
    platform::Receiver<NetEvent> net_events;
    platform::Sender<VoiceCommand> voice_tx;
    platform::Receiver<VoiceCommand> voice_rx;
    platform::Sender<VoiceEvent> voice_event_tx;
    platform::Receiver<VoiceEvent> voice_events;
    platform::Sender<ScreenCommand> screen_tx;
    platform::Receiver<ScreenCommand> screen_rx;
    platform::Sender<ScreenEvent> screen_event_tx;
    platform::Receiver<ScreenEvent> screen_events;
};

WorkerChannels make_worker_channels();

}  // namespace client
