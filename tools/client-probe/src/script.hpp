#pragma once

// The script language: one command per line, looked up in a table of commands. A command
// is parsed (a bad line is refused with a reason) into an action run later on the script's
// thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/net_messages.hpp"
#include "client/screen_messages.hpp"
#include "event_log.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "users.hpp"

namespace client_probe {

inline constexpr int kExitClean = 0;
inline constexpr int kExitNoConnection = 1;
inline constexpr int kExitBadInput = 2;
inline constexpr int kExitConnectionLost = 3;
inline constexpr int kExitWaitTimedOut = 4;

class VoiceApp;

// What the actions act on.
struct ScriptContext {
    platform::Sender<client::NetCommand>& net;
    Users& users;
    EventLog& log;
    std::stop_token stop;
    // The screen thread's commands, with --screen only.
    platform::Sender<client::ScreenCommand>* screen = nullptr;

    std::uint32_t next_voice_seq = 0;
    std::uint32_t next_video_seq = 0;
    std::uint32_t next_system_audio_seq = 0;
    std::uint16_t share_width = 1280;
    std::uint16_t share_height = 720;

    // Set once by the action that ends the run.
    std::optional<int> exit_status;
    bool quit = false;
    std::chrono::steady_clock::time_point connect_started{};
    bool connect_requested = false;
    // The voice thread's App side; null without --voice.
    VoiceApp* voice = nullptr;

    // Sends the command in its own mode.
    void send(client::NetCommand command);
    // Sleeps until the instant; false when stopped first.
    bool sleep_until(std::chrono::steady_clock::time_point until);
    // Ends the run with the status; the message goes to standard error.
    void fail(int status, const std::string& message);
};

using Action = std::function<void(ScriptContext&)>;
using Arguments = std::vector<std::string>;

struct ScriptCommand {
    std::string_view name;
    std::string_view usage;
    // The words after the name, and the rest of the line after the name for free text.
    std::function<platform::Result<Action>(const Arguments& words, const std::string& rest)> parse;
};

// The commands of the screen thread (share, unshare, watch, ...), added to the table.
void add_screen_commands(std::vector<ScriptCommand>& commands);

// Every command the probe knows.
const std::vector<ScriptCommand>& script_commands();

// An action for the line, or why the line is malformed (the text names the line).
platform::Result<Action> parse_script_line(const std::string& line, std::size_t line_number);

}  // namespace client_probe
