/*
 * Turns script lines into actions and provides the context those actions run in. parse_script_line
 * splits a line, finds its command in a table built once, and lets that command's parser check the
 * arguments, so a malformed line fails before its action exists. Running the action sends
 * messages, waits or records a failure; user names and files are looked up at that point. Sequence
 * numbers and the announced share size live in the context, so they carry over from one action to
 * the next.
 */
#include "script.hpp"

#include <charconv>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/send_mode.hpp"
#include "payload.hpp"
#include "transport/address.hpp"
#include "voice_commands.hpp"

namespace client_probe {
namespace {

using namespace std::chrono_literals;
using client::NetCommand;
using Clock = std::chrono::steady_clock;

constexpr auto kVoiceInterval = 10ms;
constexpr auto kSystemAudioInterval = 20ms;
// Belongs to the 10 ms interval above: 480 samples per packet is 48000 per second. Change the two
// together, or the timestamps drift from the pace of sending.
constexpr std::uint32_t kVoiceSamplesPerPacket = 480;
constexpr auto kDefaultWaitFor = 5000ms;

// Accepts the text only if all of it is a number that fits the type: "12" passes, while "", "12x",
// "+1" and, for unsigned types, "-1" give nothing.
template <typename Number>
std::optional<Number> number(const std::string& text) {
    Number value{};
    const auto* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (parsed.ec != std::errc() || parsed.ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Case matters, and any other word gives an empty result, so callers can tell a typo from "off".
std::optional<bool> flag(const std::string& text) {
    if (text == "on" || text == "true" || text == "1") {
        return true;
    }
    if (text == "off" || text == "false" || text == "0") {
        return false;
    }
    return std::nullopt;
}

// Gives just the expected form; parse_script_line puts the line number and the line's text in
// front.
platform::Error usage_error(std::string_view usage) {
    return platform::fail("expected \"" + std::string(usage) + "\"");
}

// Runs an action that needs a user once the name resolves.
Action with_user(std::string user, std::function<void(ScriptContext&, std::uint64_t)> then) {
    // Resolving is left to the moment the action runs, so a script can name someone who becomes
    // known only after the line was parsed. If the name is still unknown, the run is marked as
    // failed and the callback is skipped.
    return [user = std::move(user), then = std::move(then)](ScriptContext& context) {
        const auto id = context.users.resolve(user);
        if (!id) {
            context.fail(kExitBadInput, "unknown user " + user);
            return;
        }
        then(context, *id);
    };
}

platform::Result<Action> parse_connect(const Arguments& words, const std::string&) {
    constexpr std::string_view usage = "connect NICK HOST:PORT [token-url URL] [password P]";
    // A nickname and an address followed by keyword and value pairs always make an even count.
    // This also keeps words[i + 1] below in range.
    if (words.size() < 2 || words.size() % 2 != 0) {
        return usage_error(usage);
    }
    NetCommand::Connect connect;
    connect.nickname = words[0];
    auto address = transport::Address::parse(words[1]);
    if (!address) {
        return platform::fail("bad address " + words[1] + ": " + address.error().message);
    }
    connect.server_addr = *address;
    // The pairs may come in either order, and a repeated keyword overwrites the earlier value.
    // Since the line is split at whitespace, no value can contain a space.
    for (std::size_t i = 2; i < words.size(); i += 2) {
        if (words[i] == "token-url") {
            connect.token_url = words[i + 1];
        } else if (words[i] == "password") {
            connect.token_password = words[i + 1];
        } else {
            return usage_error(usage);
        }
    }
    return Action([connect = std::move(connect)](ScriptContext& context) {
        // Only the first connect sets the start time, so connecting again after a loss does not
        // move it.
        if (!context.connect_requested) {
            context.connect_requested = true;
            context.connect_started = Clock::now();
        }
        // Sends a copy and keeps the captured message intact.
        context.send(NetCommand(connect));
    });
}

platform::Result<Action> parse_image(const Arguments& words, const std::string&) {
    if (words.size() != 1) {
        return usage_error("image FILE");
    }
    return Action([path = words[0]](ScriptContext& context) {
        // Opened when the action runs, so a missing file fails the run at this step and not while
        // parsing. The content is not checked to be an image.
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            context.fail(kExitBadInput, "cannot read " + path);
            return;
        }
        // The extra parentheses around the first iterator are needed; without them the line would
        // declare a function instead of a variable.
        client::Bytes png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        context.send(NetCommand(NetCommand::SendImage{std::move(png)}));
    });
}

platform::Result<Action> parse_voice(const Arguments& words, const std::string&) {
    const auto count = words.empty() ? std::nullopt : number<std::uint32_t>(words[0]);
    // The default also applies to wrong word counts, which the check below then refuses.
    const auto bytes = words.size() == 2
                           ? number<std::size_t>(words[1])
                           : std::optional<std::size_t>(relay_probe::kDefaultVoiceBytes);
    if (!count || !bytes || words.size() > 2) {
        return usage_error("voice COUNT [BYTES]");
    }
    return Action([count = *count, bytes = *bytes](ScriptContext& context) {
        // Due times advance in fixed steps from the start, so delays do not add up: three packets
        // are due at 0, 10 and 20 ms. After a late wakeup the overdue packets go out without
        // waiting until the schedule is caught up.
        auto due = Clock::now();
        for (std::uint32_t i = 0; i < count; ++i, due += kVoiceInterval) {
            if (!context.sleep_until(due)) {
                return;
            }
            // Numbering continues across voice commands, because a second burst starting again at
            // 0 would look like old packets. The timestamp follows from it: packet 3 carries 3 *
            // 480 = 1440. The number is taken after the wait, so a stopped burst leaves no gap.
            const std::uint32_t seq = context.next_voice_seq++;
            audio::VoicePacket packet{relay_probe::voice_payload(seq, bytes), 0, seq,
                                      seq * kVoiceSamplesPerPacket};
            context.send(NetCommand(NetCommand::SendVoice{std::move(packet)}));
        }
    });
}

platform::Result<Action> parse_video_frame(const Arguments& words, const std::string&) {
    const auto bytes = words.empty() ? std::nullopt : number<std::size_t>(words[0]);
    // A second word other than "key" is an error, not a plain frame, so a misspelling cannot go
    // unnoticed.
    const bool key = words.size() == 2 && words[1] == "key";
    if (!bytes || words.size() > 2 || (words.size() == 2 && !key)) {
        return usage_error("video-frame BYTES [key]");
    }
    return Action([bytes = *bytes, key](ScriptContext& context) {
        const std::uint32_t seq = context.next_video_seq++;
        // The frame carries the size stored by the last announce, so a script should announce
        // before it sends frames.
        client::EncodedFrame frame{relay_probe::video_frame_bytes(seq, bytes), seq,
                                   context.share_width, context.share_height, key};
        context.send(NetCommand(NetCommand::SendVideoFrame{std::move(frame)}));
    });
}

platform::Result<Action> parse_system_audio(const Arguments& words, const std::string&) {
    const auto count = words.size() == 1 ? number<std::uint32_t>(words[0]) : std::nullopt;
    if (!count) {
        return usage_error("system-audio COUNT");
    }
    return Action([count = *count](ScriptContext& context) {
        // Paced like the voice burst, from fixed due times, with its own counter in the context.
        auto due = Clock::now();
        for (std::uint32_t i = 0; i < count; ++i, due += kSystemAudioInterval) {
            if (!context.sleep_until(due)) {
                return;
            }
            const std::uint32_t seq = context.next_system_audio_seq++;
            context.send(NetCommand(
                NetCommand::SendSystemAudio{relay_probe::stream_sound_payload(seq), seq, 20, 2}));
        }
    });
}

platform::Result<Action> parse_wait_for(const Arguments& words, const std::string&) {
    // With the type alone the limit is 5000 ms; an empty line also gets that default but is
    // refused just below.
    const auto ms = words.size() == 2 ? number<std::uint64_t>(words[1])
                                      : std::optional<std::uint64_t>(kDefaultWaitFor.count());
    if (words.empty() || words.size() > 2 || !ms) {
        return usage_error("wait-for TYPE [MS]");
    }
    return Action([type = words[0], ms = *ms](ScriptContext& context) {
        // Any event of the type counts, also one printed before this line ran.
        if (context.log.count(type) > 0) {
            return;
        }
        // The limit runs from the moment the action starts waiting, not from when the line was
        // parsed.
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        // A wait cut short by a stop request is not a timeout, so it must not set the exit status.
        if (!context.log.wait_for(type, 0, deadline, context.stop) &&
            !context.stop.stop_requested()) {
            context.fail(kExitWaitTimedOut,
                         "wait-for " + type + " timed out after " + std::to_string(ms) + " ms");
        }
    });
}

// A command of no arguments that sends one NetCommand.
template <typename Command>
ScriptCommand plain(std::string_view name) {
    // The name serves as usage text as well and is kept as a view, so it has to outlive the table;
    // the callers pass literals.
    return {name, name,
            [name](const Arguments& words, const std::string&) -> platform::Result<Action> {
                if (!words.empty()) {
                    return usage_error(name);
                }
                return Action([](ScriptContext& context) { context.send(NetCommand(Command{})); });
            }};
}

// A command of one USER that sends a NetCommand naming that user.
template <typename Command>
ScriptCommand about_user(std::string_view name, std::string_view usage) {
    return {name, usage,
            [usage](const Arguments& words, const std::string&) -> platform::Result<Action> {
                if (words.size() != 1) {
                    return usage_error(usage);
                }
                // Command is built from the id alone, so this template suits messages whose single
                // required field is the user.
                return with_user(words[0], [](ScriptContext& context, std::uint64_t id) {
                    context.send(NetCommand(Command{id}));
                });
            }};
}

// Lookup takes the first entry with a matching name, so the order matters only if two entries
// share one; the later of them could never be reached.
std::vector<ScriptCommand> make_commands() {
    std::vector<ScriptCommand> commands;
    commands.push_back(
        {"connect", "connect NICK HOST:PORT [token-url URL] [password P]", parse_connect});
    commands.push_back(plain<NetCommand::Disconnect>("disconnect"));
    commands.push_back(
        {"chat", "chat TEXT",
         [](const Arguments& words, const std::string& rest) -> platform::Result<Action> {
             if (words.empty()) {
                 return usage_error("chat TEXT");
             }
             // Sends the raw rest of the line, not the split words, so the spacing inside the text
             // survives.
             return Action([rest](ScriptContext& context) {
                 context.send(NetCommand(NetCommand::SendChat{rest}));
             });
         }});
    commands.push_back({"image", "image FILE", parse_image});
    commands.push_back({"speaking", "speaking on|off",
                        [](const Arguments& words, const std::string&) -> platform::Result<Action> {
                            const auto on = words.size() == 1 ? flag(words[0]) : std::nullopt;
                            if (!on) {
                                return usage_error("speaking on|off");
                            }
                            return Action([on = *on](ScriptContext& context) {
                                context.send(NetCommand(NetCommand::SetSpeaking{on}));
                            });
                        }});
    commands.push_back(
        {"voice-state", "voice-state MUTED DEAFENED",
         [](const Arguments& words, const std::string&) -> platform::Result<Action> {
             const auto muted = words.size() == 2 ? flag(words[0]) : std::nullopt;
             const auto deafened = words.size() == 2 ? flag(words[1]) : std::nullopt;
             if (!muted || !deafened) {
                 return usage_error("voice-state MUTED DEAFENED");
             }
             return Action([muted = *muted, deafened = *deafened](ScriptContext& context) {
                 context.send(NetCommand(NetCommand::SetVoiceState{muted, deafened}));
             });
         }});
    commands.push_back(
        {"announce", "announce W H",
         [](const Arguments& words, const std::string&) -> platform::Result<Action> {
             const auto width = words.size() == 2 ? number<std::uint32_t>(words[0]) : std::nullopt;
             const auto height = words.size() == 2 ? number<std::uint32_t>(words[1]) : std::nullopt;
             if (!width || !height) {
                 return usage_error("announce W H");
             }
             return Action([width = *width, height = *height](ScriptContext& context) {
                 // The limit also makes the cast to 16 bits lossless: 70000 would otherwise wrap
                 // to 4464. It applies just to the size kept for later frames; "announce 5000
                 // 3000" stores 4096 by 3000 but announces 5000 by 3000.
                 context.share_width =
                     static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 4096));
                 context.share_height =
                     static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 4096));
                 context.send(NetCommand(NetCommand::AnnounceShare{width, height}));
             });
         }});
    commands.push_back(plain<NetCommand::WithdrawShare>("withdraw"));
    commands.push_back(about_user<NetCommand::Subscribe>("subscribe", "subscribe USER"));
    commands.push_back(about_user<NetCommand::Unsubscribe>("unsubscribe", "unsubscribe USER"));
    commands.push_back(about_user<NetCommand::RequestKeyframe>("keyframe", "keyframe USER"));
    commands.push_back({"voice", "voice COUNT [BYTES]", parse_voice});
    commands.push_back({"video-frame", "video-frame BYTES [key]", parse_video_frame});
    commands.push_back({"system-audio", "system-audio COUNT", parse_system_audio});
    commands.push_back({"wait", "wait MS",
                        [](const Arguments& words, const std::string&) -> platform::Result<Action> {
                            const auto ms =
                                words.size() == 1 ? number<std::uint64_t>(words[0]) : std::nullopt;
                            if (!ms) {
                                return usage_error("wait MS");
                            }
                            return Action([ms = *ms](ScriptContext& context) {
                                // A stop request ends the wait early; the result is ignored
                                // because nothing follows in this action.
                                context.sleep_until(Clock::now() + std::chrono::milliseconds(ms));
                            });
                        }});
    add_screen_commands(commands);
    commands.push_back({"wait-for", "wait-for TYPE [MS]", parse_wait_for});
    commands.push_back({"quit", "quit",
                        [](const Arguments& words, const std::string&) -> platform::Result<Action> {
                            if (!words.empty()) {
                                return usage_error("quit");
                            }
                            // Sets a flag and returns; ending the run is up to whoever runs the
                            // actions.
                            return Action([](ScriptContext& context) { context.quit = true; });
                        }});
    for (ScriptCommand& command : voice_script_commands()) {
        commands.push_back(std::move(command));
    }
    return commands;
}

}  // namespace

// The result of the send is dropped, so an action does not learn whether its message was accepted.
void ScriptContext::send(NetCommand command) {
    (void)client::send_message(net, std::move(command));
}

bool ScriptContext::sleep_until(Clock::time_point until) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // Nobody notifies this variable and the predicate is never true, so just the time or a stop
    // request ends the wait, and spurious wakeups go back to sleep. A time already past returns at
    // once.
    never.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
}

// The first failure decides the exit status, while later ones are still printed. It does not
// interrupt the caller, so an action has to return by itself afterwards.
void ScriptContext::fail(int status, const std::string& message) {
    if (!exit_status) {
        exit_status = status;
    }
    std::cerr << "client-probe: " << message << std::endl;
}

const std::vector<ScriptCommand>& script_commands() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const std::vector<ScriptCommand> commands = make_commands();
    return commands;
}

platform::Result<Action> parse_script_line(const std::string& line, std::size_t line_number) {
    std::istringstream words_in(line);
    std::string name;
    words_in >> name;
    Arguments words;
    for (std::string word; words_in >> word;) {
        words.push_back(word);
    }
    // The name is the first word, so its first occurrence is the word itself. In "chat  hi  there"
    // it ends at 4 and the rest starts at 6, giving "hi  there" with both inner spaces. With no
    // arguments the rest is empty.
    const auto name_end = line.find(name) + name.size();
    const auto rest_start = line.find_first_not_of(" \t", name_end);
    const std::string rest = rest_start == std::string::npos ? "" : line.substr(rest_start);
    const auto prefix = "line " + std::to_string(line_number) + " \"" + line + "\": ";
    for (const ScriptCommand& command : script_commands()) {
        if (command.name == name) {
            auto action = command.parse(words, rest);
            if (!action) {
                return platform::fail(prefix + action.error().message);
            }
            return action;
        }
    }
    return platform::fail(prefix + "unknown command " + name);
}

}  // namespace client_probe
