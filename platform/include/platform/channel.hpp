#pragma once

// Multi-producer, single-consumer channels between threads.
//
// `bounded<T>(n)` holds at most n values in storage allocated once, so a try-send on it
// never allocates; `unbounded<T>()` grows as needed. Senders are copyable (each copy is
// one more producer); the receiver is move-only. When every sender is gone the receiver
// still drains what is queued and then reports `Disconnected`; when the receiver is gone
// every send reports `Disconnected` and queued values are released at once.
// `wait_any` waits until one of two receivers has something to report.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace platform {

enum class SendStatus { Sent, Full, Disconnected };
enum class RecvStatus { Received, Empty, Timeout, Disconnected };

// The outcome of a receive: the value when `status` is Received.
template <typename T>
struct Received {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;

    bool ok() const { return status == RecvStatus::Received; }
    explicit operator bool() const { return ok(); }
    T& operator*() { return *value; }
    T* operator->() { return &*value; }
};

namespace channel_detail {

using Clock = std::chrono::steady_clock;

// Woken by any channel it is attached to; used by wait_any.
struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    bool raised = false;

    void raise() {
        {
            std::lock_guard lock(mutex);
            raised = true;
        }
        cv.notify_all();
    }
};

// A ring of optional slots; bounded channels size it once, unbounded ones let it grow.
template <typename T>
class Queue {
  public:
    explicit Queue(std::size_t initial) : slots_(std::max<std::size_t>(initial, 1)) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void push(T&& value) {
        if (size_ == slots_.size()) {
            grow();
        }
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
        ++size_;
    }

    T pop() {
        T value = std::move(*slots_[head_]);
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --size_;
        return value;
    }

    void clear() {
        while (!empty()) {
            pop();
        }
    }

  private:
    void grow() {
        std::vector<std::optional<T>> bigger(slots_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i) {
            bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        }
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

template <typename T>
struct State {
    State(std::size_t capacity_, std::size_t initial) : capacity(capacity_), queue(initial) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    Queue<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::vector<Signal*> watchers;

    // Called with the lock held whenever the receiver may have something new to report.
    void wake_receiver() {
        not_empty.notify_one();
        for (Signal* signal : watchers) {
            signal->raise();
        }
    }

    // With the lock held: the value pushed, or why not.
    SendStatus push_locked(T& value) {
        if (!receiver_alive) {
            return SendStatus::Disconnected;
        }
        if (queue.size() >= capacity) {
            return SendStatus::Full;
        }
        queue.push(std::move(value));
        wake_receiver();
        return SendStatus::Sent;
    }

    // With the lock held: a value, or Empty / Disconnected.
    Received<T> pop_locked() {
        if (!queue.empty()) {
            Received<T> result{RecvStatus::Received, queue.pop()};
            not_full.notify_one();
            return result;
        }
        return {senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
    }

    bool ready_locked() const { return !queue.empty() || senders == 0; }
};

}  // namespace channel_detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            release();
            state_ = other.state_;
            attach();
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value unless the channel is full or the receiver is gone; the value is
    // moved from only when it was sent.
    SendStatus try_send(T&& value) {
        std::lock_guard lock(state_->mutex);
        return state_->push_locked(value);
    }
    SendStatus try_send(const T& value) {
        T copy(value);
        return try_send(std::move(copy));
    }

    // Waits for room; Disconnected when the receiver is gone (then the value is kept).
    SendStatus send(T&& value) {
        std::unique_lock lock(state_->mutex);
        state_->not_full.wait(lock, [&] {
            return !state_->receiver_alive || state_->queue.size() < state_->capacity;
        });
        return state_->push_locked(value);
    }
    SendStatus send(const T& value) {
        T copy(value);
        return send(std::move(copy));
    }

    // As send, but gives up with Full when there is still no room at the deadline.
    SendStatus send_until(T&& value, channel_detail::Clock::time_point deadline) {
        std::unique_lock lock(state_->mutex);
        state_->not_full.wait_until(lock, deadline, [&] {
            return !state_->receiver_alive || state_->queue.size() < state_->capacity;
        });
        return state_->push_locked(value);
    }

    bool is_disconnected() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t);
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded();

    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }

    void release() {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->not_empty.notify_all();
                for (channel_detail::Signal* signal : state_->watchers) {
                    signal->raise();
                }
            }
        }
        state_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
  public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    Received<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return state_->pop_locked();
    }

    // As try_recv, but Empty at once while another thread holds the channel: a real-time
    // thread must not wait behind an ordinary one that was preempted inside it.
    Received<T> try_recv_unblocked() {
        std::unique_lock lock(state_->mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            return {RecvStatus::Empty, std::nullopt};
        }
        return state_->pop_locked();
    }

    // Waits until a value arrives or every sender is gone.
    Received<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->not_empty.wait(lock, [&] { return state_->ready_locked(); });
        return state_->pop_locked();
    }

    // Timeout when nothing arrived by the deadline.
    Received<T> recv_until(channel_detail::Clock::time_point deadline) {
        std::unique_lock lock(state_->mutex);
        if (!state_->not_empty.wait_until(lock, deadline, [&] { return state_->ready_locked(); })) {
            return {RecvStatus::Timeout, std::nullopt};
        }
        return state_->pop_locked();
    }

    template <typename Rep, typename Period>
    Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(channel_detail::Clock::now() +
                          std::chrono::duration_cast<channel_detail::Clock::duration>(timeout));
    }

    // Every value queued now, without waiting.
    std::vector<T> drain() {
        std::lock_guard lock(state_->mutex);
        std::vector<T> values;
        values.reserve(state_->queue.size());
        while (!state_->queue.empty()) {
            values.push_back(state_->queue.pop());
        }
        state_->not_full.notify_all();
        return values;
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    std::size_t capacity() const { return state_->capacity; }

    // True once every sender is gone (values may still be queued).
    bool senders_gone() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

    // True when a receive would not wait: a value is queued or every sender is gone.
    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->ready_locked();
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t);
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded();
    template <typename A, typename B>
    friend std::optional<std::size_t> wait_any(Receiver<A>&, Receiver<B>&,
                                               channel_detail::Clock::time_point);

    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    void watch(channel_detail::Signal* signal) {
        std::lock_guard lock(state_->mutex);
        state_->watchers.push_back(signal);
    }
    void unwatch(channel_detail::Signal* signal) {
        std::lock_guard lock(state_->mutex);
        std::erase(state_->watchers, signal);
    }

    void release() {
        if (!state_) {
            return;
        }
        channel_detail::Queue<T> dropped(1);
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            std::swap(dropped, state_->queue);
            state_->not_full.notify_all();
        }
        // `dropped` releases the queued values here, outside the lock.
        state_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel holding at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    if (capacity == 0) {
        throw std::invalid_argument("bounded channel needs a capacity of at least 1");
    }
    auto state = std::make_shared<channel_detail::State<T>>(capacity, capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a limit; a send never waits and never reports Full.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    auto state =
        std::make_shared<channel_detail::State<T>>(std::numeric_limits<std::size_t>::max(), 16);
    return {Sender<T>(state), Receiver<T>(state)};
}

// Waits until `first` (0) or `second` (1) has a value queued or has lost every sender,
// or until the deadline (nullopt). The first receiver wins when both are ready.
template <typename A, typename B>
std::optional<std::size_t> wait_any(Receiver<A>& first, Receiver<B>& second,
                                    channel_detail::Clock::time_point deadline) {
    channel_detail::Signal signal;
    first.watch(&signal);
    second.watch(&signal);
    std::optional<std::size_t> ready;
    while (true) {
        if (first.ready()) {
            ready = 0;
            break;
        }
        if (second.ready()) {
            ready = 1;
            break;
        }
        std::unique_lock lock(signal.mutex);
        if (!signal.raised &&
            !signal.cv.wait_until(lock, deadline, [&] { return signal.raised; })) {
            break;
        }
        signal.raised = false;
    }
    first.unwatch(&signal);
    second.unwatch(&signal);
    if (!ready) {
        // A value may have landed between the last check and the deadline.
        if (first.ready()) {
            ready = 0;
        } else if (second.ready()) {
            ready = 1;
        }
    }
    return ready;
}

template <typename A, typename B, typename Rep, typename Period>
std::optional<std::size_t> wait_any(Receiver<A>& first, Receiver<B>& second,
                                    std::chrono::duration<Rep, Period> timeout) {
    return wait_any(first, second,
                    channel_detail::Clock::now() +
                        std::chrono::duration_cast<channel_detail::Clock::duration>(timeout));
}

}  // namespace platform
