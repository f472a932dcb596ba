#pragma once

// The callable a worker invokes after each event it queues for the UI thread. Copies share
// one function; calling it must be cheap and must never block.

#include <functional>
#include <memory>
#include <utility>

#include "platform/channel.hpp"

namespace client {

class Waker {
  public:
    // Does nothing when called (for programs without a GUI loop).
    Waker() = default;
    explicit Waker(std::function<void()> wake)
        : wake_(std::make_shared<const std::function<void()>>(std::move(wake))) {}

    void operator()() const {
        if (wake_ && *wake_) {
            (*wake_)();
        }
    }

  private:
    std::shared_ptr<const std::function<void()>> wake_;
};

// The one way a worker hands an event to the UI thread: a blocking send, then exactly one
// wake-up, whether the send succeeded or the App is gone. Never used for messages to
// another worker.
template <typename Event>
platform::SendStatus send_event(platform::Sender<Event>& events, Event event, const Waker& waker) {
    const platform::SendStatus status = events.send(std::move(event));
    waker();
    return status;
}

}  // namespace client
