/*
 * Drives the chat area in a real window with typed keys, clicks and the X clipboard, then checks
 * its widgets and the UI messages it posts. The fixture empties the message queue, builds the
 * window and clicks into the input, so each test can type at once. Text and pictures take the same
 * way out: Return posts one message, which the test takes from the queue.
 */
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include "chat_support.hpp"
#include "desktop/ui/chat.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/pump.hpp"
#include "ui/widgets/flex.hpp"

namespace desktop::chat {
namespace {

using namespace ui::testing;

class ChatInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)take_ui_messages();
        i18n::init("en");
        window_ = std::make_unique<Fl_Double_Window>(100, 450, 600, 300, "Chat bench");
        auto* row = new ui::widgets::Flex(ui::widgets::Flex::Direction::Row, 0, 0, 600, 300);
        // Built while the row is FLTK's current group, so the widgets land in it; after row->end()
        // they would not.
        chat_ = build_chat_area();
        row->end();
        window_->end();
        window_->resizable(row);
        window_->show();
        pump_until([&] { return window_->visible() != 0; });
        click(*chat_->input);
    }
    void TearDown() override {
        screenshot_if_failed();
        // Goes before the window, while the widgets it points to still exist.
        chat_.reset();
        window_.reset();
        pump_until_idle();
    }

    static std::vector<UiMessage> messages() { return take_ui_messages(); }

    std::unique_ptr<Fl_Double_Window> window_;
    std::unique_ptr<ChatInput> chat_;
};

TEST_F(ChatInputTest, ReturnSendsWhatWasTypedAndTheKeypadEnterDoesNot) {
    type_text("  hi :joy:  ");
    // The raw text is counted, spaces included: 2 + 2 + 1 + 5 + 2 = 12.
    EXPECT_STREQ(chat_->counter->label(), "12/400");
    key_combo("KP_Enter");
    EXPECT_TRUE(messages().empty());
    EXPECT_STREQ(chat_->input->value(), "  hi :joy:  ");
    key_combo("Return");
    auto sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    // Trimming and turning ":joy:" into the emoji happen on sending; until then the input keeps
    // the text as typed.
    EXPECT_EQ(std::get<UiMessage::SendChat>(sent[0].payload).text, "hi 😂");
    EXPECT_STREQ(chat_->input->value(), "");
    EXPECT_STREQ(chat_->counter->label(), "0/400");
}

TEST_F(ChatInputTest, ThePickerOpensAboveTheButtonInsertsAndToggles) {
    click(*chat_->emoji_button);
    Fl_Window* picker = chat_->popup->window;
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->x(), window_->x() + chat_->emoji_button->x());
    // 306 is the picker's height of 300 plus a gap of 6. Near the top of the screen the position
    // stops at 0.
    EXPECT_EQ(picker->y(), std::max(window_->y() + chat_->emoji_button->y() - 306, 0));
    EXPECT_EQ(picker->w(), 334);
    EXPECT_EQ(picker->h(), 300);
    pump_until_idle();
    save_png(read_window(*picker), artifact_name("picker"));
    // The first button of the first row is 😀.
    click(Point{picker->x() + 6 + 16, picker->y() + 4 + 22 + 16});
    EXPECT_STREQ(chat_->input->value(), "😀");
    // The counter counts UTF-8 bytes: this one emoji takes 4.
    EXPECT_STREQ(chat_->counter->label(), "4/400");
    EXPECT_TRUE(picker->visible());

    click(*chat_->emoji_button);  // closes it
    EXPECT_EQ(chat_->popup->window, nullptr);
    click(*chat_->emoji_button);
    ASSERT_TRUE(chat_->popup->window);
    click(Point{chat_->popup->window->x() + 100, chat_->popup->window->y() + 10});
    key_combo("Escape");
    // Escape only hides the picker and leaves the pointer set, whereas the button clears it. The
    // next click must still open a picker, not just close the hidden one.
    EXPECT_FALSE(chat_->popup->window->visible());
    click(*chat_->emoji_button);  // a fresh one
    ASSERT_TRUE(chat_->popup->window);
    EXPECT_TRUE(chat_->popup->window->visible());
    add_disconnect_notice(*chat_, "server closed");
    // Losing the connection closes an open picker too.
    EXPECT_EQ(chat_->popup->window, nullptr);
    ASSERT_EQ(chat_->view->rows().size(), 1u);
    EXPECT_EQ(chat_->view->rows()[0].info->text, "Disconnected: server closed");
}

TEST_F(ChatInputTest, CtrlVWithAPictureOpensThePreviewAndReturnSendsIt) {
    {
        // xclip serves the picture only until this block ends, so the paste and the dialog belong
        // inside it.
        chat_testing::ClipboardImage clip(chat_testing::gradient_png(1920, 1080));
        key_combo("ctrl+v");
        Fl_Window* dialog = nullptr;
        pump_until([&] {
            // The dialog is found by its title among the windows FLTK has open, which depends on
            // the English texts set in SetUp.
            for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
                if (w->label() && std::string(w->label()) == "Send image" && w->visible()) {
                    dialog = w;
                }
            }
            return dialog != nullptr;
        });
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->w(), 480);
        EXPECT_EQ(dialog->h(), 343);
        pump_until_idle();
        save_png(read_window(*dialog), artifact_name("preview"));
        key_combo("Return");
    }
    auto sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    const auto& png = std::get<UiMessage::SendImage>(sent[0].payload).png;
    auto size = ui::read_png_size(png);
    ASSERT_TRUE(size);
    // The picture is scaled down before sending, by 2/3 on both sides: 1920 × 1080 becomes 1280 ×
    // 720.
    EXPECT_EQ(size->width, 1280u);
    EXPECT_EQ(size->height, 720u);
    EXPECT_STREQ(chat_->input->value(), "");
}

}  // namespace
}  // namespace desktop::chat
