#pragma once

// What the network thread forwards to the voice and screen threads, printed by the probe
// while it holds their receivers itself.

#include "client/screen_messages.hpp"
#include "client/voice_messages.hpp"
#include "event_log.hpp"

namespace client_probe {

void print_voice_command(const client::VoiceCommand& command, EventLog& log);
void print_screen_command(const client::ScreenCommand& command, EventLog& log);

}  // namespace client_probe
