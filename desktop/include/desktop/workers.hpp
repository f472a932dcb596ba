#pragma once

// The worker ends the App hands out, and how the three worker threads are started. The real
// starter runs the network, voice and screen threads; tests start doubles that hold the
// same ends.

#include <functional>
#include <optional>
#include <thread>

#include "audio/records.hpp"
#include "client/channels.hpp"
#include "client/stream_stats.hpp"
#include "client/voice_meters.hpp"
#include "client/waker.hpp"
#include "platform/result.hpp"

namespace desktop {

struct VoiceWorkerEnds {
    platform::Sender<client::VoiceEvent> events;
    platform::Sender<client::NetCommand> net;
    platform::Receiver<client::VoiceCommand> commands;
    client::VoiceMeters meters;
    audio::SharedFlag mic_test;
    client::Waker waker;
};

struct ScreenWorkerEnds {
    platform::Sender<client::ScreenEvent> events;
    platform::Sender<client::NetCommand> net;
    platform::Receiver<client::ScreenCommand> commands;
    client::StreamStats stats;
    audio::SharedF32 output_level;
    client::Waker waker;
};

struct NetworkWorkerEnds {
    platform::Receiver<client::NetCommand> commands;
    platform::Sender<client::NetEvent> events;
    platform::Sender<client::VoiceCommand> voice;
    platform::Sender<client::ScreenCommand> screen;
    client::Waker waker;
};

// Starts one worker on its own thread; an error when the thread cannot be created.
struct WorkerStarter {
    std::function<platform::Result<std::thread>(VoiceWorkerEnds)> voice;
    std::function<platform::Result<std::thread>(ScreenWorkerEnds)> screen;
    std::function<platform::Result<std::thread>(NetworkWorkerEnds)> network;
};

// The network, voice and screen threads of the client session.
WorkerStarter real_workers();

}  // namespace desktop
