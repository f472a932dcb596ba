#pragma once

// The scrolling chat: message rows (time, sender, text with links and emoji pictures), image
// rows and system lines, at most 500, following new rows while the user is near the bottom.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <FL/Fl_Scroll.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>

#include "desktop/ui/chat_text.hpp"
#include "desktop/ui/image_fit.hpp"

namespace desktop::chat {

inline constexpr std::size_t MAX_ROWS = 500;
inline constexpr int ROW_SPACING = 2;
// What the image rows may hold together, received PNG bytes and decoded pictures alike.
// Beyond it the oldest rows let go of their PNG and keep the picture they show; the newest
// row always keeps its PNG. Shown pictures are never let go, so 500 rows of the largest
// shown size (360 x 280) still hold 201.6 MB.
inline constexpr std::size_t PICTURE_MEMORY_BOUND = std::size_t(128) << 20;

// What a row shows, for the widget dump and for tests.
struct RowInfo {
    enum class Kind { Message, System, Image };
    Kind kind = Kind::System;
    std::string text;      // the message text (the sender for pictures)
    PixelSize picture;     // image rows: the shown size
    bool original = true;  // image rows: the received PNG is still held
};

struct ChatRow {
    Fl_Widget* widget = nullptr;
    // Lays the row out for a new row width, resizes the widget and returns its height.
    std::function<int(int row_width)> relayout;
    int height = 0;
    std::shared_ptr<const RowInfo> info;
};

// The measurer with FLTK's fonts for the five styles.
double measure_text(std::string_view text, TextStyle style);

// Draws the emoji's 17 px picture at (x, y), from a cache kept for the process (failures
// included); false when it has none.
bool draw_emoji_cached(std::string_view emoji, int x, int y);

// In the widget dump the window holding a view gets "chat": [{"kind", "text", "w", "h",
// "original"}], oldest first.
class ChatView {
  public:
    // The scroll area and its pack, built in the current group.
    ChatView(int x, int y, int w, int h);
    ChatView(const ChatView&) = delete;
    ChatView& operator=(const ChatView&) = delete;

    Fl_Scroll& scroll();
    const std::vector<ChatRow>& rows() const;
    int row_width() const;

    void add_text_row(std::string_view text);
    void add_message_row(std::string_view sender, std::string_view text);
    void add_image_row(std::string_view sender, std::span<const std::uint8_t> png);
    void append_row(Fl_Widget* widget, std::function<int(int)> relayout, int height,
                    std::shared_ptr<const RowInfo> info);

    // Every row laid out again for the scroll area's current width, without scrolling.
    void relayout();
    // The bytes the image rows hold: PNG bytes and decoded pictures.
    std::size_t picture_bytes() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// The window of a received picture, scaled to its size on every resize; independent of the
// row and the view, it deletes itself when closed.
Fl_Window* open_image_window(std::string_view sender, std::span<const std::uint8_t> png);

}  // namespace desktop::chat
