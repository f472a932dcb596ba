#pragma once

// The chat area of the session screen: the chat view above an input bar with the emoji
// button and its picker, the text field, the byte counter and the Send button.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <FL/Fl_Box.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>

#include "desktop/ui/chat_view.hpp"
#include "desktop/ui/clipboard_image.hpp"

namespace desktop::chat {

inline constexpr std::size_t MAX_MESSAGE_BYTES = 400;
inline constexpr std::size_t COUNTER_AMBER_FROM = 381;

// The emoji picker, at most one, shared by the bar's callbacks.
struct PopupSlot {
    Fl_Window* window = nullptr;
};

struct ChatInput {
    std::shared_ptr<PopupSlot> popup;
    Fl_Input* input = nullptr;
    std::unique_ptr<ChatView> view;
    Fl_Group* area = nullptr;  // the column holding view and bar
    Fl_Widget* emoji_button = nullptr;
    Fl_Box* counter = nullptr;
    Fl_Widget* send_button = nullptr;

    ChatInput() = default;
    ChatInput(const ChatInput&) = delete;
    ChatInput& operator=(const ChatInput&) = delete;
    ~ChatInput();
};

// Characters below U+0020 and from U+007F to U+009F removed.
std::string strip_control_characters(std::string_view text);

// The text to send for what the field holds: cleaned, trimmed, shortcodes expanded; none
// unless it is 1 to 400 bytes.
std::optional<std::string> prepare_chat_text(std::string_view field_text);

// Posts UiMessage::SendChat and clears the field when the text is fit to send.
void send_chat(Fl_Input& input, Fl_Box& counter);
void update_char_counter(const Fl_Input& input, Fl_Box& counter);
void sanitize_input(Fl_Input& input);

void close_emoji_popup(PopupSlot& slot);
void toggle_emoji_picker(PopupSlot& slot, Fl_Widget& button, Fl_Input& input, Fl_Box& counter);

// The chat area built into the current group (a flex row gives it the remaining width).
std::unique_ptr<ChatInput> build_chat_area();

// Closes the picker, then the system line "Disconnected: {reason}" in the chat.
void add_disconnect_notice(ChatInput& chat, std::string_view reason);

}  // namespace desktop::chat
