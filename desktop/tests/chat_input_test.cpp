/*
 * Checks the chat's text field from raw input to posted message. The first test covers the pure
 * step that cleans, expands and measures the text; the fixture tests then drive a real input and
 * counter box through the same functions the chat uses. Sending is observed through the
 * process-wide UI message queue, which is emptied before each fixture test so that leftovers are
 * not counted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <FL/Fl_Box.H>
#include <FL/Fl_Input.H>

#include "desktop/ui/chat.hpp"
#include "desktop/ui_message.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::chat {
namespace {

namespace palette = ui::widgets::palette;

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

TEST(PrepareChatText, CleansTrimsExpandsAndChecksTheByteLimitAfterExpansion) {
    struct Case {
        const char* name;
        std::string field;
        std::optional<std::string> sent;
    };
    // Invalid input gives nullopt, not an empty string. The limit applies to the expanded text: 66
    // victory hands are 66 * 6 = 396 bytes, while 67 make 402 although the field holds just 201.
    const Case cases[] = {
        {"blanks around a word", "  word  ", "word"},
        {"blanks only", "     ", std::nullopt},
        {"empty", "", std::nullopt},
        {"a shortcode is sent as its emoji", ":joy:", "😂"},
        {"unicode blanks are trimmed too", "\u3000\u00a0hi\u2003", "hi"},
        {"control characters are dropped, inner blanks kept", "a\tb\x7f c\u0085\u009f", "ab c"},
        {"400 bytes", repeat("a", 400), repeat("a", 400)},
        {"401 bytes", repeat("a", 401), std::nullopt},
        // 3 bytes each in the field, 6 when expanded.
        {"66 victory hands fit", repeat(":v:", 66), repeat("✌️", 66)},
        {"67 pass 400 bytes only through expansion", repeat(":v:", 67), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prepare_chat_text(c.field), c.sent);
    }
    // Expansion can also shrink the text: five typed bytes become one 4-byte emoji.
    EXPECT_EQ(std::string(":joy:").size(), 5u);
    EXPECT_EQ(prepare_chat_text(":joy:")->size(), 4u);
}

class ChatFieldTest : public ::testing::Test {
  protected:
    Fl_Input input_{0, 0, 200, 30};
    Fl_Box counter_{0, 0, 60, 30};
    // Messages left by an earlier test would otherwise show up in the first call to sent().
    void SetUp() override { (void)take_ui_messages(); }

    // The texts of the SendChat messages posted since the last call.
    static std::vector<std::string> sent() {
        std::vector<std::string> texts;
        // Taking the messages empties the queue, so a second call reports only what was posted in
        // between. Other kinds of message are dropped.
        for (auto& message : take_ui_messages()) {
            if (auto* chat = std::get_if<UiMessage::SendChat>(&message.payload)) {
                texts.push_back(chat->text);
            }
        }
        return texts;
    }
};

TEST_F(ChatFieldTest, SendingClearsTheFieldAndResetsTheCounterOnlyWhenSomethingWasSent) {
    input_.value("  hi :joy:  ");
    // Setting the value from code does not run the widget's callback in FLTK, so the counter is
    // updated by hand.
    update_char_counter(input_, counter_);
    send_chat(input_, counter_);
    EXPECT_EQ(sent(), std::vector<std::string>{"hi 😂"});
    EXPECT_STREQ(input_.value(), "");
    EXPECT_STREQ(counter_.label(), "0/400");

    input_.value("   ");
    update_char_counter(input_, counter_);
    send_chat(input_, counter_);
    // Blanks alone send nothing and stay in the field, and the counter goes on showing their 3
    // bytes.
    EXPECT_TRUE(sent().empty());
    EXPECT_STREQ(input_.value(), "   ");
    EXPECT_STREQ(counter_.label(), "3/400");
}

TEST_F(ChatFieldTest, CounterCountsBytesAndTurnsAmberFrom381) {
    struct Case {
        std::string text;
        const char* label;
        Fl_Color colour;
    };
    // The counter works on the raw field in bytes, not characters, so a single emoji counts as 4.
    const Case cases[] = {
        {"", "0/400", palette::HINT_GREY},
        {"😀", "4/400", palette::HINT_GREY},
        {repeat("a", 380), "380/400", palette::HINT_GREY},
        {repeat("a", 381), "381/400", palette::WARNING_AMBER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        input_.value(c.text.c_str());
        update_char_counter(input_, counter_);
        EXPECT_STREQ(counter_.label(), c.label);
        EXPECT_EQ(counter_.labelcolor(), c.colour);
    }
}

TEST_F(ChatFieldTest, SanitizingKeepsTheCursorAfterTheSameCharacterWithNothingSelected) {
    struct Case {
        const char* name;
        std::string text;
        int cursor;
        int mark;
        const char* cleaned;
        int cursor_after;
    };
    // Cursor and mark are byte offsets. In the first case 5 bytes precede the cursor and two of
    // them, the tab and the line feed, are removed, which leaves 3. U+0085 takes two bytes, so 3
    // becomes 1.
    const Case cases[] = {
        {"a tab and a line feed pasted mid-text", "ab\tc\nd", 5, 5, "abcd", 3},
        {"cursor before them", "ab\tc\nd", 1, 1, "abcd", 1},
        {"a two-byte control before the cursor", "a\u0085b", 3, 3, "ab", 1},
        {"a selection is dropped", "x\ty", 0, 3, "xy", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        input_.value(c.text.c_str());
        input_.position(c.cursor, c.mark);
        sanitize_input(input_);
        EXPECT_STREQ(input_.value(), c.cleaned);
        EXPECT_EQ(input_.position(), c.cursor_after);
        EXPECT_EQ(input_.mark(), c.cursor_after);
    }
    // Clean text is left as it is, selection included.
    input_.value("clean");
    // With nothing to remove, the selection from 1 to 4 has to survive, or text could not be kept
    // selected while the field is checked.
    input_.position(1, 4);
    sanitize_input(input_);
    EXPECT_EQ(input_.position(), 1);
    EXPECT_EQ(input_.mark(), 4);
}

}  // namespace
}  // namespace desktop::chat
