/*
 * Checks parse_command through two tables, one of lines with the exact Command they must give and
 * one of lines that must be refused. Blank lines and comments form a third outcome: success with
 * no command in it.
 */
#include "script.hpp"

#include <gtest/gtest.h>

namespace relay_probe {
namespace {

using Kind = Command::Kind;

TEST(ProbeScript, CommandsAndTheirArguments) {
    struct Case {
        const char* line;
        Kind kind;
        std::string text;
        std::uint64_t first, second;
        bool flag;
    };
    // Fields a command does not use must keep their defaults. Chat drops one separating space and
    // the trailing one but keeps the rest, while a bare "chat" is an empty message. "voice 50"
    // fills in a payload of 40 bytes.
    const std::vector<Case> cases = {
        {"chat  two  spaces ", Kind::Chat, " two  spaces", 0, 0, false},
        {"chat", Kind::Chat, "", 0, 0, false},
        {"speaking on", Kind::Speaking, "", 0, 0, true},
        {"voice-state 1 0", Kind::VoiceState, "", 1, 0, false},
        {"share 1920 1080", Kind::Share, "", 1920, 1080, false},
        {"unshare", Kind::Unshare, "", 0, 0, false},
        {"subscribe Ana Maria", Kind::Subscribe, "Ana Maria", 0, 0, false},
        {"keyframe Bob", Kind::Keyframe, "Bob", 0, 0, false},
        {"image /tmp/a.png", Kind::Image, "/tmp/a.png", 0, 0, false},
        {"voice 50", Kind::Voice, "", 50, 40, false},
        {"voice 5 512", Kind::Voice, "", 5, 512, false},
        {"video-frame 100000 key", Kind::VideoFrame, "", 100000, 0, true},
        {"stream-sound 3", Kind::StreamSound, "", 3, 0, false},
        {"wait 250", Kind::Wait, "", 250, 0, false},
        {"raw 2 0aff", Kind::Raw, "\x0a\xff", 2, 0, false},
        {"raw 0 -", Kind::Raw, "", 0, 0, false},
        {"quit", Kind::Quit, "", 0, 0, false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_command(c.line);
        // The result wraps an optional, so both layers are checked before the double dereference.
        ASSERT_TRUE(parsed.ok()) << c.line << ": " << parsed.error().message;
        ASSERT_TRUE(parsed->has_value()) << c.line;
        const auto& command = **parsed;
        EXPECT_EQ(command.kind, c.kind) << c.line;
        EXPECT_EQ(command.text, c.text) << c.line;
        EXPECT_EQ(command.first, c.first) << c.line;
        EXPECT_EQ(command.second, c.second) << c.line;
        EXPECT_EQ(command.flag, c.flag) << c.line;
    }
}

TEST(ProbeScript, BlankLinesAndCommentsAreSkippedAndMistakesReported) {
    for (const char* line : {"", "   ", "# a comment"}) {
        const auto parsed = parse_command(line);
        ASSERT_TRUE(parsed.ok());
        EXPECT_FALSE(parsed->has_value());
    }
    // Covers values out of range (513 bytes, where 512 passes above), missing or surplus
    // arguments, an odd number of hex digits, non-hex digits and an unknown word. Unlike "chat", a
    // bare "subscribe" is an error.
    for (const char* line :
         {"speaking maybe", "voice-state 2 0", "share 100", "voice 0 513", "voice 1 0",
          "video-frame 275401", "video-frame 10 delta", "wait", "subscribe", "raw 5 00",
          "raw 1 abc", "raw 1 zz", "unshare now", "dance"}) {
        EXPECT_FALSE(parse_command(line).ok()) << line;
    }
}

}  // namespace
}  // namespace relay_probe
