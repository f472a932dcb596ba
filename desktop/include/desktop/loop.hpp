#pragma once

// One pass of the UI thread's main loop, and the handlers it calls.

#include <cstddef>
#include <cstdint>
#include <string>

#include <FL/Enumerations.H>

#include "client/records.hpp"
#include "desktop/app.hpp"
#include "desktop/ui_message.hpp"

namespace desktop {

inline constexpr std::size_t NET_EVENTS_PER_PASS = 256;
inline constexpr std::size_t VOICE_EVENTS_PER_PASS = 32;
inline constexpr std::size_t SCREEN_EVENTS_PER_PASS = 64;

struct PassResult {
    std::size_t messages = 0;
    std::size_t net_events = 0;
    std::size_t voice_events = 0;
    std::size_t screen_events = 0;
    std::size_t frames_handed_on = 0;
    bool worker_events() const { return net_events + voice_events + screen_events > 0; }
    // A limit was reached: events wait for the next pass.
    bool more_pending = false;
};

// Messages, hotkeys, then at most 256 network, 32 voice and 64 screen events, the frames
// newest-per-sharer after the drain, and one redraw when a worker event was handled.
PassResult run_pass(App& app);

void handle_ui_message(App& app, UiMessage message);
void handle_hotkey_action(App& app, client::config::KeybindAction action);
void handle_net_event(App& app, client::NetEvent event);
void handle_voice_event(App& app, client::VoiceEvent event);
void handle_video_event(App& app, client::ScreenEvent event);

// The sidebar's status and latency lines for the connection's figures.
struct StatusLines {
    std::string status;
    Fl_Color status_colour = 0;
    std::string network;
    std::string latency;
};
StatusLines status_lines(const client::NetworkStats& stats, std::uint32_t buffer_depth_ms);

}  // namespace desktop
