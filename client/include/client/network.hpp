#pragma once

// The network thread: holds the UDP session with the relay server, turns commands from the
// App and the other workers into messages, and routes what arrives.

#include "client/net_messages.hpp"
#include "client/screen_messages.hpp"
#include "client/voice_messages.hpp"
#include "client/waker.hpp"
#include "platform/channel.hpp"

namespace client {

struct NetworkThreadInputs {
    platform::Receiver<NetCommand> commands;
    platform::Sender<NetEvent> events;
    platform::Sender<VoiceCommand> voice;
    platform::Sender<ScreenCommand> screen;
    Waker waker;
};

// Runs until NetCommand::Shutdown is handled or every command sender is gone.
void network_thread_entry(NetworkThreadInputs inputs);

}  // namespace client
