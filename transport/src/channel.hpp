#pragma once

// The send and receive halves of one message channel of one connection.

#include <algorithm>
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

// A message up to this size travels whole in one packet, with room left for the packet's
// header, its ack block and the message's own framing; a larger one travels as slices.
inline constexpr std::size_t kWholeMessageBytes = 1136;
// A slice's share of a larger message (the last one shorter).
inline constexpr std::size_t kSliceBytes = 1120;
// How many bytes a reliable channel keeps sent and unacknowledged before it waits: a burst of
// a large message then never overruns the receiving socket's buffer, whose losses would each
// wait out the resend time. A piece counts until it is acknowledged or falls due for a resend.
inline constexpr std::uint64_t kInFlightBytes = 512 * 1024;
// How far ahead of the oldest unfinished message an id may run.
inline constexpr std::uint64_t kMessageIdWindow = 1u << 20;
// What the receiver pays per held message besides its bytes: node, vector and allocator
// bookkeeping. Counted so that many empty messages cannot hold memory for free.
inline constexpr std::uint64_t kHeldMessageCost = 64;

// How many messages of a reliable channel may be unfinished at once: their bookkeeping then
// stays within a quarter of the channel's limit at the receiver.
inline std::uint64_t message_window(const ChannelConfig& config) {
    return std::clamp<std::uint64_t>(config.max_memory_usage_bytes / (4 * kHeldMessageCost), 16,
                                     kMessageIdWindow);
}

inline std::uint32_t slice_count(std::size_t size) {
    return size <= kWholeMessageBytes
               ? 0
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
// Pieces (whole messages or slices) wait for their resend in the order they fall due, so a
// send step costs what it sends, not what is in flight; what is in flight stays within
// kInFlightBytes.
class ReliableSender {
  public:
    explicit ReliableSender(const ChannelConfig& config)
        : config_(config), window_(message_window(config)) {}

    // False when the message would take the channel over its memory limit or id window.
    bool send(MessageView message);
    std::uint64_t available_memory() const;
    // slice kWhole for unsliced; now is the time of the latest next_due or later.
    void acknowledge(std::uint64_t id, std::uint32_t slice, double now);

    static constexpr std::uint32_t kWhole = ~std::uint32_t{0};

    struct Piece {
        std::uint64_t id;
        std::uint32_t slice;  // kWhole for an unsliced message
        std::span<const std::uint8_t> bytes;
        std::uint32_t slices;  // of the message; 0 when unsliced
    };
    // The next piece to send at now: the oldest one due for a resend, else the first never sent;
    // none while the channel's unacknowledged pieces fill its window.
    std::optional<Piece> next_due(double now);
    // Records that the piece last returned by next_due went out at now.
    void sent(const Piece& piece, double now);

  private:
    struct Pending {
        MessageView data;
        std::uint32_t slices = 0;        // 0: sent whole
        std::vector<double> slice_sent;  // per slice (one entry when whole); kAcked once acked
        std::uint32_t acked_slices = 0;
        bool acked = false;
    };
    struct Due {
        double sent_at;  // matches the piece's send time unless it went out again since
        std::uint64_t id;
        std::uint32_t slice;  // index into slice_sent
    };
    static constexpr double kAcked = 1e300;

    Pending* find(std::uint64_t id) {
        return id < base_id_ || id - base_id_ >= pending_.size() ? nullptr
                                                                 : &pending_[id - base_id_];
    }
    Piece piece(std::uint64_t id, std::uint32_t index) const;
    // Whether due is the latest send of a piece not yet acknowledged.
    bool current(const Due& due) {
        const Pending* p = find(due.id);
        return p != nullptr && !p->acked && p->slice_sent[due.slice] == due.sent_at;
    }
    void pop_due();
    // Stops counting the sends that fell due for a resend by now.
    void expire_in_flight(double now);
    void release_acked_front();
    double resend_seconds() const { return config_.resend_time.count() / 1000.0; }

    ChannelConfig config_;
    std::uint64_t window_;
    std::uint64_t base_id_ = 0;  // id of pending_.front()
    std::deque<Pending> pending_;
    std::deque<Due> due_;         // in send order, so in the order they fall due
    std::uint64_t due_base_ = 0;  // entries of due_ popped so far
    std::uint64_t counted_ = 0;   // entries from this one on count in in_flight_ while current
    std::uint64_t in_flight_ = 0;
    std::uint64_t fresh_id_ = 0;  // first piece never sent: message id and slice index
    std::uint32_t fresh_slice_ = 0;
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
    explicit Receiver(const ChannelConfig& config)
        : config_(config), window_(reliable() ? message_window(config) : kMessageIdWindow) {}

    std::optional<ChannelError> on_message(std::uint64_t id, std::span<const std::uint8_t> bytes);
    std::optional<ChannelError> on_slice(std::uint64_t id, std::uint32_t index, std::uint32_t count,
                                         std::span<const std::uint8_t> bytes, double now);
    std::optional<Bytes> take();
    void expire_slices(double now);  // unreliable only
    // What this channel holds: early, partial and not yet taken messages, with bookkeeping.
    std::uint64_t held() const { return held_bytes_ + held_count_ * kHeldMessageCost; }

  private:
    bool reliable() const { return config_.delivery != Delivery::Unreliable; }
    bool ordered() const { return config_.delivery == Delivery::ReliableOrdered; }
    // Bytes with their bookkeeping stay within the limit. A reliable channel also allows the
    // bookkeeping of a full id window, which covers the rounding of partial messages up to
    // whole slices too: a sender may fill the limit with the messages it is sending.
    bool over_limit(std::uint64_t extra_bytes, std::uint64_t extra_count) const {
        std::uint64_t allowance = reliable() ? window_ * kHeldMessageCost : 0;
        return held_bytes_ + extra_bytes + (held_count_ + extra_count) * kHeldMessageCost >
               config_.max_memory_usage_bytes + allowance;
    }
    void hold(std::uint64_t bytes) {
        held_bytes_ += bytes;
        ++held_count_;
    }
    void release(std::uint64_t bytes) {
        held_bytes_ -= bytes;
        --held_count_;
    }
    bool already_received(std::uint64_t id) const;
    void accept(std::uint64_t id, Bytes message);
    void make_ready(Bytes message);

    ChannelConfig config_;
    std::uint64_t window_;
    std::uint64_t next_id_ = 0;            // reliable: lowest id not yet taken in
    std::set<std::uint64_t> seen_;         // unordered: ids above next_id_ already delivered
    std::map<std::uint64_t, Bytes> held_;  // ordered: arrived early
    std::map<std::uint64_t, SliceBuffer> slices_;
    std::deque<Bytes> ready_;
    // Everything above: bytes (a partial message its whole reservation) and entries.
    std::uint64_t held_bytes_ = 0;
    std::uint64_t held_count_ = 0;
};

}  // namespace transport::channels
