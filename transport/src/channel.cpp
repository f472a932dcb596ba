/*
 * Implements both ends of a message channel: senders that queue messages under a memory limit, and
 * a receiver that rebuilds, orders and hands them out. For a reliable channel, next_due() offers a
 * piece, sent() records that it left, and acknowledge() retires it; a piece not acknowledged in
 * time is offered again. Unreliable messages leave the queue once and are forgotten. On the
 * receiving side, on_message() and on_slice() feed the ready queue that take() empties, and each
 * hold() is matched by a release() when the data moves on or is dropped.
 */
#include "channel.hpp"

#include <cstring>

namespace transport::channels {
namespace {

constexpr double kUnreliableSliceLifetime = 3.0;  // seconds before a partial message is given up
// So far in the past that an acknowledgement for a piece never sent finds it outside the resend
// time and takes nothing off in_flight_.
constexpr double kNeverSent = -1e300;

}  // namespace

// False, with nothing changed, when the bytes or the number of pending messages would pass the
// limit. The message's id is its place in pending_ plus base_id_.
bool ReliableSender::send(MessageView message) {
    std::uint64_t size = message.size();
    if (memory_ + size > config_.max_memory_usage_bytes || pending_.size() >= window_)
        return false;
    Pending pending;
    pending.slices = slice_count(message.size());
    // A message sent whole has 0 slices but still needs one send time, kept at index 0.
    pending.slice_sent.assign(std::max<std::uint32_t>(pending.slices, 1), kNeverSent);
    pending.data = std::move(message);
    memory_ += size;
    pending_.push_back(std::move(pending));
    return true;
}

std::uint64_t ReliableSender::available_memory() const {
    return memory_ >= config_.max_memory_usage_bytes ? 0 : config_.max_memory_usage_bytes - memory_;
}

// The id must still be pending, since it is turned straight into an index.
ReliableSender::Piece ReliableSender::piece(std::uint64_t id, std::uint32_t index) const {
    const Pending& p = pending_[id - base_id_];
    std::span<const std::uint8_t> all = p.data.bytes();
    if (p.slices == 0)
        return Piece{id, kWhole, all, 0};
    std::size_t begin = std::size_t{index} * kSliceBytes;
    return Piece{id, index, all.subspan(begin, slice_size(all.size(), index)), p.slices};
}

// due_base_ counts entries removed so far, so counted_ can number entries from the start and stay
// valid as the front goes. It must not fall behind due_base_, or the subtraction in
// expire_in_flight() would wrap.
void ReliableSender::pop_due() {
    due_.pop_front();
    ++due_base_;
    counted_ = std::max(counted_, due_base_);
}

void ReliableSender::expire_in_flight(double now) {
    for (; counted_ - due_base_ < due_.size(); ++counted_) {
        const Due& due = due_[counted_ - due_base_];
        if (now - due.sent_at < resend_seconds())
            return;
        if (current(due))
            in_flight_ -= piece(due.id, due.slice).bytes.size();
    }
}

// Offers overdue pieces before fresh ones and marks nothing as sent: until sent() is called, the
// same piece comes back. The in-flight limit is tested before a piece is chosen, so the last one
// may go past it.
std::optional<ReliableSender::Piece> ReliableSender::next_due(double now) {
    expire_in_flight(now);
    if (in_flight_ >= kInFlightBytes)
        return std::nullopt;
    while (!due_.empty()) {
        const Due& due = due_.front();
        if (!current(due)) {
            pop_due();  // acknowledged or sent again since
            continue;
        }
        if (now - due.sent_at < resend_seconds())
            break;
        return piece(due.id, due.slice);
    }
    // The front messages may be gone already. Without this step fresh_id_ - base_id_ would wrap
    // and the next test would report nothing to send.
    if (fresh_id_ < base_id_) {
        fresh_id_ = base_id_;
        fresh_slice_ = 0;
    }
    if (fresh_id_ - base_id_ >= pending_.size())
        return std::nullopt;
    return piece(fresh_id_, fresh_slice_);
}

void ReliableSender::sent(const Piece& piece, double now) {
    Pending* p = find(piece.id);
    if (p == nullptr)
        return;
    std::uint32_t index = piece.slice == kWhole ? 0 : piece.slice;
    // A resend is recognised by the front entry carrying the piece's latest send time, so this
    // test must run before that time is overwritten below.
    if (!due_.empty() && due_.front().id == piece.id && due_.front().slice == index &&
        due_.front().sent_at == p->slice_sent[index]) {
        pop_due();
    } else if (piece.id == fresh_id_ && index == fresh_slice_) {
        // Moves to the next message after the last slice: with 3 slices, sending slice 2 of id 7
        // leads to slice 0 of id 8.
        if (++fresh_slice_ >= std::max<std::uint32_t>(p->slices, 1)) {
            ++fresh_id_;
            fresh_slice_ = 0;
        }
    }
    p->slice_sent[index] = now;
    due_.push_back(Due{now, piece.id, index});
    in_flight_ += piece.bytes.size();
}

void ReliableSender::acknowledge(std::uint64_t id, std::uint32_t slice, double now) {
    Pending* p = find(id);
    // A finished message may wait here behind an unfinished one with slice_sent already emptied,
    // so it must be turned away before that is indexed.
    if (p == nullptr || p->acked)
        return;
    // Ignores an acknowledgement of the wrong form (whole for a sliced message or the reverse), a
    // slice out of range and a repeated one.
    if (slice == kWhole ? p->slices != 0 : slice >= p->slices || p->slice_sent[slice] == kAcked)
        return;
    std::uint32_t index = slice == kWhole ? 0 : slice;
    // Counted sends are exactly those not yet due once the count is brought up to now.
    expire_in_flight(now);
    if (now - p->slice_sent[index] < resend_seconds())
        in_flight_ -= piece(id, index).bytes.size();
    if (slice != kWhole) {
        p->slice_sent[slice] = kAcked;
        if (++p->acked_slices < p->slices)
            return;
    }
    p->acked = true;
    // Unordered messages free their bytes at once. Ordered ones stay charged until everything
    // before them is acknowledged, as the receiver has to hold them that long too.
    if (config_.delivery != Delivery::ReliableOrdered)
        memory_ -= p->data.size();
    p->slice_sent = {};
    release_acked_front();
}

// Removes only the acknowledged run at the front, moving base_id_ along so that ids still map to
// places. With 4, 5 and 7 acknowledged but not 6, it stops at 6 and 7 stays.
void ReliableSender::release_acked_front() {
    while (!pending_.empty() && pending_.front().acked) {
        if (config_.delivery == Delivery::ReliableOrdered)
            memory_ -= pending_.front().data.size();
        pending_.pop_front();
        ++base_id_;
    }
}

// A message that does not fit is dropped without notice.
void UnreliableSender::send(MessageView message) {
    if (memory_ + message.size() > config_.max_memory_usage_bytes)
        return;
    memory_ += message.size();
    queue_.push_back(std::move(message));
}

std::uint64_t UnreliableSender::available_memory() const {
    return memory_ >= config_.max_memory_usage_bytes ? 0 : config_.max_memory_usage_bytes - memory_;
}

std::optional<MessageView> UnreliableSender::pop() {
    if (queue_.empty())
        return std::nullopt;
    MessageView message = std::move(queue_.front());
    queue_.pop_front();
    memory_ -= message.size();
    return message;
}

// The caller must have checked index and slice length, as on_slice() does. The first slice fixes
// the count and allocates the full size; repeats are ignored.
std::optional<ChannelError> SliceBuffer::add(std::uint32_t index, std::uint32_t total,
                                             std::span<const std::uint8_t> bytes) {
    if (count == 0) {
        count = total;
        have.assign(count, false);
        data.resize(std::size_t{count} * kSliceBytes);
    }
    if (total != count)
        return ChannelError::InvalidSliceMessage;
    if (have[index])
        return std::nullopt;
    std::memcpy(data.data() + std::size_t{index} * kSliceBytes, bytes.data(), bytes.size());
    have[index] = true;
    ++received;
    // Only the last slice tells the true length: 3 slices ending in 100 bytes give 2 * kSliceBytes
    // + 100. It may arrive early, so trimming waits until all are there.
    if (index == count - 1)
        size = std::size_t{index} * kSliceBytes + bytes.size();
    if (complete())
        data.resize(size);
    return std::nullopt;
}

// Everything below next_id_ has arrived; later ids are looked up among those that came early.
bool Receiver::already_received(std::uint64_t id) const {
    if (id < next_id_)
        return true;
    return ordered() ? held_.count(id) != 0 : seen_.count(id) != 0;
}

void Receiver::make_ready(Bytes message) {
    hold(message.size());
    ready_.push_back(std::move(message));
}

// The id must be new. Unordered messages are ready at once and seen_ only remembers early ids;
// ordered ones wait in held_. With next_id_ at 5 and 6, 7 and 9 held, the arrival of 5 readies 5,
// 6 and 7 and leaves next_id_ at 8.
void Receiver::accept(std::uint64_t id, Bytes message) {
    if (!ordered()) {
        make_ready(std::move(message));
        if (id != next_id_) {
            seen_.insert(id);
            hold(0);
            return;
        }
        ++next_id_;
        while (!seen_.empty() && *seen_.begin() == next_id_) {
            seen_.erase(seen_.begin());
            release(0);
            ++next_id_;
        }
        return;
    }
    if (id != next_id_) {
        hold(message.size());
        held_.emplace(id, std::move(message));
        return;
    }
    make_ready(std::move(message));
    ++next_id_;
    for (auto it = held_.begin(); it != held_.end() && it->first == next_id_;
         it = held_.erase(it)) {
        ready_.push_back(std::move(it->second));  // its cost moves along with it
        ++next_id_;
    }
}

std::optional<ChannelError> Receiver::on_message(std::uint64_t id,
                                                 std::span<const std::uint8_t> bytes) {
    if (!reliable()) {
        if (!over_limit(bytes.size(), 1))  // full: an unreliable message may be lost
            make_ready(Bytes(bytes.begin(), bytes.end()));
        return std::nullopt;
    }
    if (id >= next_id_ + window_)
        return ChannelError::ReliableChannelMaxMemoryReached;  // our sender never runs this far
    if (already_received(id))
        return std::nullopt;
    accept(id, Bytes(bytes.begin(), bytes.end()));
    // Tested after accept(), so the new message counts too.
    if (over_limit(0, 0))
        return ChannelError::ReliableChannelMaxMemoryReached;
    return std::nullopt;
}

std::optional<ChannelError> Receiver::on_slice(std::uint64_t id, std::uint32_t index,
                                               std::uint32_t count,
                                               std::span<const std::uint8_t> bytes, double now) {
    bool last = index + 1 == count;
    // Slices are placed by index, so each but the last must be full. A count below 2 is refused.
    if (count < 2 || index >= count || bytes.empty() || bytes.size() > kSliceBytes ||
        (!last && bytes.size() != kSliceBytes)) {
        return ChannelError::InvalidSliceMessage;
    }
    // The whole buffer is charged at the first slice because it is allocated then; the limit is
    // tested before that allocation.
    std::uint64_t reserve = std::uint64_t{count} * kSliceBytes;
    if (reserve > config_.max_memory_usage_bytes)
        return ChannelError::InvalidSliceMessage;  // could never fit the channel
    if (reliable() && id >= next_id_ + window_)
        return ChannelError::ReliableChannelMaxMemoryReached;
    if (reliable() && already_received(id))
        return std::nullopt;
    auto it = slices_.find(id);
    if (it == slices_.end()) {
        if (over_limit(reserve, 1)) {
            if (reliable())
                return ChannelError::ReliableChannelMaxMemoryReached;
            return std::nullopt;
        }
        it = slices_.emplace(id, SliceBuffer{}).first;
        it->second.started = now;
        hold(reserve);
    }
    if (auto error = it->second.add(index, count, bytes))
        return error;
    if (!it->second.complete())
        return std::nullopt;

    Bytes message = std::move(it->second.data);
    // The reservation goes back first, so the finished message is charged only for its real size.
    release(reserve);
    slices_.erase(it);
    if (reliable()) {
        accept(id, std::move(message));
        if (over_limit(0, 0))
            return ChannelError::ReliableChannelMaxMemoryReached;
    } else if (!over_limit(message.size(), 1)) {
        make_ready(std::move(message));
    }
    return std::nullopt;
}

std::optional<Bytes> Receiver::take() {
    if (ready_.empty())
        return std::nullopt;
    Bytes message = std::move(ready_.front());
    ready_.pop_front();
    release(message.size());
    return message;
}

// Reliable partial messages are kept, since their missing slices are sent again. The age runs from
// the first slice, and later slices do not renew it.
void Receiver::expire_slices(double now) {
    if (reliable())
        return;
    for (auto it = slices_.begin(); it != slices_.end();) {
        if (now - it->second.started > kUnreliableSliceLifetime) {
            release(std::uint64_t{it->second.count} * kSliceBytes);
            it = slices_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace transport::channels
