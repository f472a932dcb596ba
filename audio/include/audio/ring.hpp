#pragma once

// The lock-free single-producer, single-consumer ring of f32 samples between a device
// callback and its worker, and the wake channel through which the callback tells the worker
// that it handled a device buffer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "platform/wake.hpp"

namespace audio {

namespace ring_detail {

// The shared part. Both indices run over 0..2N-1 so that all N slots are usable: equal
// indices mean empty, a write index exactly N ahead means full.
struct Core {
    explicit Core(std::size_t capacity_)
        : capacity(capacity_), slots(std::make_unique<float[]>(capacity_)) {}

    std::size_t slot(std::size_t index) const {
        return index < capacity ? index : index - capacity;
    }
    std::size_t advance(std::size_t index) const {
        return index + 1 == 2 * capacity ? 0 : index + 1;
    }
    // Samples between the two indices.
    std::size_t distance(std::size_t read, std::size_t write) const {
        return write >= read ? write - read : write + 2 * capacity - read;
    }

    alignas(128) std::atomic<std::size_t> read{0};
    alignas(128) std::atomic<std::size_t> write{0};
    alignas(128) const std::size_t capacity;
    const std::unique_ptr<float[]> slots;
};

}  // namespace ring_detail

class RingProducer;
class RingConsumer;

// A ring of `capacity` samples (at least 1); each half keeps the ring alive.
std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity);

class RingProducer {
  public:
    // False when the ring is full (nothing is written).
    bool push(float sample) {
        if (core_->distance(cached_read_, write_) == core_->capacity) {
            cached_read_ = core_->read.load(std::memory_order_acquire);
            if (core_->distance(cached_read_, write_) == core_->capacity) {
                return false;
            }
        }
        core_->slots[core_->slot(write_)] = sample;
        write_ = core_->advance(write_);
        core_->write.store(write_, std::memory_order_release);
        return true;
    }

    // Pushes both samples or, when fewer than two slots are free, neither.
    bool push_pair(float first, float second) {
        if (core_->capacity - core_->distance(cached_read_, write_) < 2) {
            cached_read_ = core_->read.load(std::memory_order_acquire);
            if (core_->capacity - core_->distance(cached_read_, write_) < 2) {
                return false;
            }
        }
        core_->slots[core_->slot(write_)] = first;
        write_ = core_->advance(write_);
        core_->slots[core_->slot(write_)] = second;
        write_ = core_->advance(write_);
        core_->write.store(write_, std::memory_order_release);
        return true;
    }

    // Samples queued now, as far as the producer can tell (re-reads the consumer's index).
    std::size_t size() {
        cached_read_ = core_->read.load(std::memory_order_acquire);
        return core_->distance(cached_read_, write_);
    }
    std::size_t free_slots() { return core_->capacity - size(); }
    std::size_t capacity() const { return core_->capacity; }

  private:
    friend std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t);
    explicit RingProducer(std::shared_ptr<ring_detail::Core> core) : core_(std::move(core)) {}

    std::shared_ptr<ring_detail::Core> core_;
    std::size_t write_ = 0;
    std::size_t cached_read_ = 0;
};

class RingConsumer {
  public:
    // None when the ring is empty.
    std::optional<float> pop() {
        if (cached_write_ == read_) {
            cached_write_ = core_->write.load(std::memory_order_acquire);
            if (cached_write_ == read_) {
                return std::nullopt;
            }
        }
        float sample = core_->slots[core_->slot(read_)];
        read_ = core_->advance(read_);
        core_->read.store(read_, std::memory_order_release);
        return sample;
    }

    // Pops up to out.size() samples; returns how many.
    std::size_t pop_into(std::span<float> out) {
        std::size_t count = 0;
        while (count < out.size()) {
            auto sample = pop();
            if (!sample) {
                break;
            }
            out[count++] = *sample;
        }
        return count;
    }

    // Drops everything queued now by moving the read index up to the write index.
    void discard_all() {
        cached_write_ = core_->write.load(std::memory_order_acquire);
        read_ = cached_write_;
        core_->read.store(read_, std::memory_order_release);
    }

    // Samples queued now (re-reads the producer's index).
    std::size_t size() {
        cached_write_ = core_->write.load(std::memory_order_acquire);
        return core_->distance(read_, cached_write_);
    }
    std::size_t capacity() const { return core_->capacity; }

  private:
    friend std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t);
    explicit RingConsumer(std::shared_ptr<ring_detail::Core> core) : core_(std::move(core)) {}

    std::shared_ptr<ring_detail::Core> core_;
    std::size_t read_ = 0;
    std::size_t cached_write_ = 0;
};

inline std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity) {
    auto core = std::make_shared<ring_detail::Core>(capacity == 0 ? 1 : capacity);
    return {RingProducer(core), RingConsumer(core)};
}

// The wake channel from a device callback to its worker: at most one pending wake, sent
// without a lock.
using WakeSender = platform::WakeNotifier;
using WakeReceiver = platform::WakeWaiter;

inline std::pair<WakeSender, WakeReceiver> make_wake_channel() {
    return platform::make_wake();
}

// Waits up to `timeout` for a wake. Once the callback side is gone (its stream ended) this
// is a plain sleep of `timeout`, so a worker keeps its pace without a device.
inline void wait_for_wake(WakeReceiver& wake, std::chrono::nanoseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (wake.wait_until(deadline) == platform::WakeStatus::Closed) {
        std::this_thread::sleep_until(deadline);
    }
}

}  // namespace audio
