#pragma once

// The screen thread: shares the own monitor and decodes the watched shares of others.

#include "audio/records.hpp"
#include "client/net_messages.hpp"
#include "client/screen_messages.hpp"
#include "client/screen_services.hpp"
#include "client/stream_stats.hpp"
#include "client/waker.hpp"
#include "platform/channel.hpp"

namespace client {

struct ScreenThreadInputs {
    platform::Sender<ScreenEvent> events;
    platform::Sender<NetCommand> net;
    platform::Receiver<ScreenCommand> commands;
    StreamStats stats;
    // The voice output level; stream sound is ducked under it.
    audio::SharedF32 output_level;
    Waker waker;
    ScreenServices services{};
};

// Runs until ScreenCommand::Shutdown is handled or every command sender is gone.
void screen_thread_entry(ScreenThreadInputs inputs);

}  // namespace client
