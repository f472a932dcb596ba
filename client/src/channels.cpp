/*
 * Builds the bounded queues between the client and its net, voice and screen workers: one for
 * commands and one for events per worker, each with its own capacity, and returns both ends of all
 * of them.
 */
#include "client/channels.hpp"

namespace client {

WorkerChannels make_worker_channels() {
    auto [net_tx, net_rx] = platform::bounded<NetCommand>(NET_COMMAND_CAPACITY);
    auto [net_event_tx, net_events] = platform::bounded<NetEvent>(NET_EVENT_CAPACITY);
    auto [voice_tx, voice_rx] = platform::bounded<VoiceCommand>(VOICE_COMMAND_CAPACITY);
    auto [voice_event_tx, voice_events] = platform::bounded<VoiceEvent>(VOICE_EVENT_CAPACITY);
    auto [screen_tx, screen_rx] = platform::bounded<ScreenCommand>(SCREEN_COMMAND_CAPACITY);
    auto [screen_event_tx, screen_events] = platform::bounded<ScreenEvent>(SCREEN_EVENT_CAPACITY);
    // The values are matched by position. The names are lvalues, so each end needs std::move to be
    // handed over.
    return {std::move(net_tx),         std::move(net_rx),          std::move(net_event_tx),
            std::move(net_events),     std::move(voice_tx),        std::move(voice_rx),
            std::move(voice_event_tx), std::move(voice_events),    std::move(screen_tx),
            std::move(screen_rx),      std::move(screen_event_tx), std::move(screen_events)};
}

}  // namespace client
