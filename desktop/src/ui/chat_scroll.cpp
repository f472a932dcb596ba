/*
 * Ties the life of the chat's scroll area to the view state it shares. Resizing the area lays the
 * rows out again, and destroying it empties the state's references to widgets. The search function
 * walks a widget tree to get from a group back to that state.
 */
#include "ui/chat_scroll.hpp"

#include <utility>

#include "ui/chat_view_state.hpp"

namespace desktop::chat {

namespace {

class ChatScroll : public Fl_Scroll {
  public:
    ChatScroll(int x, int y, int w, int h, std::shared_ptr<ChatView::State> state)
        : Fl_Scroll(x, y, w, h), state_(std::move(state)) {}
    ~ChatScroll() override {
        // The rows' widgets go with this scroll area; the view keeps nothing of them.
        state_->rows.clear();
        state_->pictures.clear();
        state_->scroll = nullptr;
        state_->pack = nullptr;
    }

    void resize(int x, int y, int w, int h) override {
        // The base goes first so that the relayout finds the area at its new size.
        Fl_Scroll::resize(x, y, w, h);
        state_->relayout();
    }

    const ChatView::State& state() const { return *state_; }

  private:
    std::shared_ptr<ChatView::State> state_;
};

}  // namespace

Fl_Scroll* make_chat_scroll(int x, int y, int w, int h, std::shared_ptr<ChatView::State> state) {
    return new ChatScroll(x, y, w, h, std::move(state));
}

// Searches depth first in child order and gives null when no scroll area is found.
const ChatView::State* find_chat_state(const Fl_Group& group) {
    for (int i = 0; i < group.children(); ++i) {
        Fl_Widget* child = group.child(i);
        if (const auto* scroll = dynamic_cast<const ChatScroll*>(child)) {
            return &scroll->state();
        }
        if (const Fl_Group* inner = child->as_group()) {
            if (const auto* found = find_chat_state(*inner)) {
                return found;
            }
        }
    }
    return nullptr;
}

}  // namespace desktop::chat
