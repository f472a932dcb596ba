#pragma once

// The send and receive halves of one message channel of one connection.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "transport/config.hpp"
#include "transport/types.hpp"

namespace transport::channels {

// Messages above this size travel as slices of this size (the last one shorter).
inline constexpr std::size_t kSliceBytes = 1024;
// How far ahead of the oldest unfinished message an id may run.
inline constexpr std::uint64_t kMessageIdWindow = 1u << 20;

inline std::uint32_t slice_count(std::size_t size) {
    return size <= kSliceBytes ? 0
                               : static_cast<std::uint32_t>((size + kSliceBytes - 1) / kSliceBytes);
}
inline std::size_t slice_size(std::size_t message_size, std::uint32_t index) {
    std::size_t begin = std::size_t{index} * kSliceBytes;
    return std::min(kSliceBytes, message_size - begin);
}

// One message: a whole shared buffer or a part of one, never copied per recipient.
struct MessageView {
    MessageView() = default;
    MessageView(SharedBytes whole)  // NOLINT: a whole buffer is a message
        : owner(std::move(whole)), length(owner ? owner->size() : 0) {}
    MessageView(SharedBytes buffer, std::size_t from, std::size_t size)
        : owner(std::move(buffer)), offset(from), length(size) {}

    SharedBytes owner;
    std::size_t offset = 0;
    std::size_t length = 0;

    std::size_t size() const { return length; }
    std::span<const std::uint8_t> bytes() const {
        return std::span<const std::uint8_t>(owner->data() + offset, length);
    }
};

// A reliable channel's messages until every byte is acknowledged. An ordered channel counts a
// message until every earlier one is acknowledged too, since the receiver holds it until then.
class ReliableSender {
  public:
    explicit ReliableSender(const ChannelConfig& config) : config_(config) {}

    // False when the message would take the channel over its memory limit.
    bool send(MessageView message);
    std::uint64_t available_memory() const;
    void acknowledge(std::uint64_t id, std::uint32_t slice);  // slice kWhole for unsliced

    static constexpr std::uint32_t kWhole = ~std::uint32_t{0};

    struct Pending {
        MessageView data;
        std::uint64_t size = 0;
        std::uint32_t slices = 0;  // 0: sent whole
        double last_sent = -1e300;
        std::vector<double> slice_sent;  // per slice; kAcked once acknowledged
        std::uint32_t acked_slices = 0;
        bool acked = false;
    };
    static constexpr double kAcked = 1e300;

    // Messages in id order, for the packet builder.
    std::uint64_t base_id() const { return base_id_; }
    std::deque<Pending>& pending() { return pending_; }
    bool due(double last_sent, double now) const {
        return last_sent != kAcked && now - last_sent >= resend_seconds();
    }
    double resend_seconds() const { return config_.resend_time.count() / 1000.0; }

  private:
    void release_acked_front();
    ChannelConfig config_;
    std::uint64_t base_id_ = 0;  // id of pending_.front()
    std::deque<Pending> pending_;
    std::uint64_t memory_ = 0;
};

// An unreliable channel's queue until the next send step.
class UnreliableSender {
  public:
    explicit UnreliableSender(const ChannelConfig& config) : config_(config) {}

    // Drops the message when the channel is full.
    void send(MessageView message);
    std::uint64_t available_memory() const;
    std::optional<MessageView> pop();
    std::uint64_t next_sliced_id() { return next_sliced_id_++; }

  private:
    ChannelConfig config_;
    std::deque<MessageView> queue_;
    std::uint64_t memory_ = 0;
    std::uint64_t next_sliced_id_ = 0;
};

// A large message being put back together.
struct SliceBuffer {
    std::uint32_t count = 0;
    std::uint32_t received = 0;
    std::size_t size = 0;  // known once the last slice arrived
    std::vector<bool> have;
    Bytes data;
    double started = 0;

    // Adds one slice; an error when it contradicts what came before.
    std::optional<ChannelError> add(std::uint32_t index, std::uint32_t total,
                                    std::span<const std::uint8_t> bytes);
    bool complete() const { return received == count; }
};

class Receiver {
  public:
    explicit Receiver(const ChannelConfig& config) : config_(config) {}

    std::optional<ChannelError> on_message(std::uint64_t id, std::span<const std::uint8_t> bytes);
    std::optional<ChannelError> on_slice(std::uint64_t id, std::uint32_t index, std::uint32_t count,
                                         std::span<const std::uint8_t> bytes, double now);
    std::optional<Bytes> take();
    void expire_slices(double now);  // unreliable only

  private:
    bool reliable() const { return config_.delivery != Delivery::Unreliable; }
    bool ordered() const { return config_.delivery == Delivery::ReliableOrdered; }
    // Partial messages reserve whole slices; each may round its size up by less than a slice.
    bool over_limit(std::uint64_t extra, std::size_t extra_buffers) const {
        std::uint64_t slack = (slices_.size() + extra_buffers) * kSliceBytes;
        return held_bytes_ + ready_bytes_ + extra > config_.max_memory_usage_bytes + slack;
    }
    bool already_received(std::uint64_t id) const;
    void accept(std::uint64_t id, Bytes message);

    ChannelConfig config_;
    std::uint64_t next_id_ = 0;            // reliable: lowest id not yet taken in
    std::set<std::uint64_t> seen_;         // unordered: ids above next_id_ already delivered
    std::map<std::uint64_t, Bytes> held_;  // ordered: arrived early
    std::map<std::uint64_t, SliceBuffer> slices_;
    std::deque<Bytes> ready_;
    std::uint64_t held_bytes_ = 0;   // held_ and slices_
    std::uint64_t ready_bytes_ = 0;  // unreliable ready_
};

}  // namespace transport::channels
