#pragma once

#include <memory>

#include <FL/Fl_Group.H>
#include <FL/Fl_Scroll.H>

#include "desktop/ui/chat_view.hpp"

namespace desktop::chat {

// The view's scroll area, built in the current group: it lays the rows out again when
// resized, and when deleted leaves the view with no widgets.
Fl_Scroll* make_chat_scroll(int x, int y, int w, int h, std::shared_ptr<ChatView::State> state);

// The state of the first view's scroll area below `group`, for the widget dump.
const ChatView::State* find_chat_state(const Fl_Group& group);

}  // namespace desktop::chat
