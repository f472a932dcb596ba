#include "desktop/ui_message.hpp"

#include <deque>
#include <memory>
#include <mutex>

namespace desktop {
namespace {

// FLTK 1.3's own awake queue is a fixed ring that refuses entries when full, so the shell
// keeps its own unbounded deque and only uses the toolkit to wake the loop.
struct Queue {
    std::mutex mutex;
    std::deque<UiMessage> messages;
    std::shared_ptr<const std::function<void()>> wake;
};

Queue& queue() {
    static Queue instance;
    return instance;
}

}  // namespace

void post_ui_message(UiMessage message) {
    Queue& q = queue();
    std::shared_ptr<const std::function<void()>> wake;
    {
        std::lock_guard lock(q.mutex);
        q.messages.push_back(std::move(message));
        wake = q.wake;
    }
    if (wake && *wake) {
        (*wake)();
    }
}

std::vector<UiMessage> take_ui_messages() {
    Queue& q = queue();
    std::deque<UiMessage> taken;
    {
        std::lock_guard lock(q.mutex);
        taken.swap(q.messages);
    }
    std::vector<UiMessage> result;
    result.reserve(taken.size());
    for (UiMessage& message : taken) {
        result.push_back(std::move(message));
    }
    return result;
}

bool ui_messages_pending() {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    return !q.messages.empty();
}

void set_ui_message_wake(std::function<void()> wake) {
    Queue& q = queue();
    auto shared = std::make_shared<const std::function<void()>>(std::move(wake));
    std::lock_guard lock(q.mutex);
    q.wake = std::move(shared);
}

}  // namespace desktop
