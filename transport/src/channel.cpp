#include "channel.hpp"

#include <cstring>

namespace transport::channels {
namespace {

constexpr double kUnreliableSliceLifetime = 3.0;  // seconds before a partial message is given up

}  // namespace

bool ReliableSender::send(MessageView message) {
    std::uint64_t size = message.size();
    if (memory_ + size > config_.max_memory_usage_bytes || pending_.size() >= kMessageIdWindow) {
        return false;
    }
    Pending pending;
    pending.slices = slice_count(message.size());
    if (pending.slices > 0)
        pending.slice_sent.assign(pending.slices, -1e300);
    pending.size = size;
    pending.data = std::move(message);
    memory_ += size;
    pending_.push_back(std::move(pending));
    return true;
}

std::uint64_t ReliableSender::available_memory() const {
    return memory_ >= config_.max_memory_usage_bytes ? 0 : config_.max_memory_usage_bytes - memory_;
}

void ReliableSender::acknowledge(std::uint64_t id, std::uint32_t slice) {
    if (id < base_id_ || id - base_id_ >= pending_.size())
        return;
    Pending& p = pending_[id - base_id_];
    if (p.acked)
        return;
    if (slice == kWhole) {
        if (p.slices != 0)
            return;
    } else {
        if (slice >= p.slices || p.slice_sent[slice] == kAcked)
            return;
        p.slice_sent[slice] = kAcked;
        if (++p.acked_slices < p.slices)
            return;
    }
    p.acked = true;
    if (config_.delivery != Delivery::ReliableOrdered)
        memory_ -= p.size;
    p.data = {};
    p.slice_sent = {};
    release_acked_front();
}

void ReliableSender::release_acked_front() {
    while (!pending_.empty() && pending_.front().acked) {
        if (config_.delivery == Delivery::ReliableOrdered)
            memory_ -= pending_.front().size;
        pending_.pop_front();
        ++base_id_;
    }
}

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
    if (index == count - 1)
        size = std::size_t{index} * kSliceBytes + bytes.size();
    if (complete())
        data.resize(size);
    return std::nullopt;
}

bool Receiver::already_received(std::uint64_t id) const {
    if (id < next_id_)
        return true;
    return ordered() ? held_.count(id) != 0 : seen_.count(id) != 0;
}

void Receiver::accept(std::uint64_t id, Bytes message) {
    if (!ordered()) {
        ready_.push_back(std::move(message));
        if (id != next_id_) {
            seen_.insert(id);
            return;
        }
        ++next_id_;
        while (!seen_.empty() && *seen_.begin() == next_id_) {
            seen_.erase(seen_.begin());
            ++next_id_;
        }
        return;
    }
    if (id != next_id_) {
        held_bytes_ += message.size();
        held_.emplace(id, std::move(message));
        return;
    }
    ready_.push_back(std::move(message));
    ++next_id_;
    for (auto it = held_.begin(); it != held_.end() && it->first == next_id_;
         it = held_.erase(it)) {
        held_bytes_ -= it->second.size();
        ready_.push_back(std::move(it->second));
        ++next_id_;
    }
}

std::optional<ChannelError> Receiver::on_message(std::uint64_t id,
                                                 std::span<const std::uint8_t> bytes) {
    if (!reliable()) {
        if (held_bytes_ + ready_bytes_ + bytes.size() > config_.max_memory_usage_bytes) {
            return std::nullopt;  // full: an unreliable message may be lost
        }
        ready_bytes_ += bytes.size();
        ready_.emplace_back(bytes.begin(), bytes.end());
        return std::nullopt;
    }
    if (id >= next_id_ + kMessageIdWindow || already_received(id))
        return std::nullopt;
    accept(id, Bytes(bytes.begin(), bytes.end()));
    if (over_limit(0, 0)) {
        return ChannelError::ReliableChannelMaxMemoryReached;
    }
    return std::nullopt;
}

std::optional<ChannelError> Receiver::on_slice(std::uint64_t id, std::uint32_t index,
                                               std::uint32_t count,
                                               std::span<const std::uint8_t> bytes, double now) {
    bool last = index + 1 == count;
    if (count < 2 || index >= count || bytes.empty() || bytes.size() > kSliceBytes ||
        (!last && bytes.size() != kSliceBytes)) {
        return ChannelError::InvalidSliceMessage;
    }
    std::uint64_t reserve = std::uint64_t{count} * kSliceBytes;
    if (reserve - kSliceBytes >= config_.max_memory_usage_bytes) {
        return ChannelError::InvalidSliceMessage;  // could never fit the channel
    }
    if (reliable() && (id >= next_id_ + kMessageIdWindow || already_received(id))) {
        return std::nullopt;
    }
    auto it = slices_.find(id);
    if (it == slices_.end()) {
        if (over_limit(reserve, 1)) {
            if (reliable())
                return ChannelError::ReliableChannelMaxMemoryReached;
            return std::nullopt;
        }
        it = slices_.emplace(id, SliceBuffer{}).first;
        it->second.started = now;
        held_bytes_ += reserve;
    }
    if (auto error = it->second.add(index, count, bytes))
        return error;
    if (!it->second.complete())
        return std::nullopt;

    Bytes message = std::move(it->second.data);
    held_bytes_ -= reserve;
    slices_.erase(it);
    if (reliable()) {
        accept(id, std::move(message));
        if (over_limit(0, 0)) {
            return ChannelError::ReliableChannelMaxMemoryReached;
        }
    } else if (held_bytes_ + ready_bytes_ + message.size() <= config_.max_memory_usage_bytes) {
        ready_bytes_ += message.size();
        ready_.push_back(std::move(message));
    }
    return std::nullopt;
}

std::optional<Bytes> Receiver::take() {
    if (ready_.empty())
        return std::nullopt;
    Bytes message = std::move(ready_.front());
    ready_.pop_front();
    if (!reliable())
        ready_bytes_ -= message.size();
    return message;
}

void Receiver::expire_slices(double now) {
    if (reliable())
        return;
    for (auto it = slices_.begin(); it != slices_.end();) {
        if (now - it->second.started > kUnreliableSliceLifetime) {
            held_bytes_ -= std::uint64_t{it->second.count} * kSliceBytes;
            it = slices_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace transport::channels
