#pragma once

// Which channel-layer packets arrived, kept as ranges and carried back in every packet.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "wire.hpp"

namespace transport::channels {

struct SequenceRange {
    std::uint64_t low;
    std::uint64_t high;  // inclusive
};

class ReceivedRanges {
  public:
    // False when the sequence was already recorded.
    bool insert(std::uint64_t sequence);
    // Writes up to max_ranges, newest first; fewer when the writer runs out of room. Returns
    // how many it wrote.
    std::size_t write(wire::Writer& out, std::size_t max_ranges) const;
    std::size_t size() const { return ranges_.size(); }
    // Whether the newest count ranges reach back to sequence.
    bool newest_cover(std::size_t count, std::uint64_t sequence) const {
        if (ranges_.empty())
            return false;
        std::size_t first = ranges_.size() > count ? ranges_.size() - count : 0;
        return ranges_[first].low <= sequence;
    }

  private:
    static constexpr std::size_t kMaxKept = 512;
    std::vector<SequenceRange> ranges_;  // ascending, disjoint, never adjacent
};

// What the peer has acknowledged of the packets still tracked, so that an ack block costs only
// what it adds: the ranges repeat what came before.
class AckedRanges {
  public:
    // Calls on_new(sequence) for each sequence of low..high not acknowledged before.
    template <typename OnNew>
    void add(std::uint64_t low, std::uint64_t high, OnNew&& on_new);
    // Forgets everything below sequence (no longer tracked).
    void forget_below(std::uint64_t sequence);
    std::size_t size() const { return ranges_.size(); }

  private:
    std::vector<SequenceRange> ranges_;  // ascending, disjoint, never adjacent
};

template <typename OnNew>
void AckedRanges::add(std::uint64_t low, std::uint64_t high, OnNew&& on_new) {
    // The ranges that overlap low..high or touch it merge with it.
    auto first =
        std::lower_bound(ranges_.begin(), ranges_.end(), low,
                         [](const SequenceRange& r, std::uint64_t s) { return r.high + 1 < s; });
    auto last = first;
    std::uint64_t next = low;  // lowest sequence not yet looked at
    for (; last != ranges_.end() && last->low <= high + 1; ++last) {
        if (last->low > next) {
            for (std::uint64_t s = next, end = std::min(high, last->low - 1); s <= end; ++s)
                on_new(s);
        }
        next = std::max(next, last->high + 1);
    }
    for (std::uint64_t s = next; s <= high; ++s)
        on_new(s);
    if (first == last) {
        ranges_.insert(first, SequenceRange{low, high});
        return;
    }
    first->low = std::min(low, first->low);
    first->high = std::max(high, (last - 1)->high);
    ranges_.erase(first + 1, last);
}

// Reads an ack block; calls on_range(low, high) for each range. False when malformed.
template <typename OnRange>
bool read_ack_block(wire::Reader& in, OnRange&& on_range) {
    std::uint64_t count = 0;
    if (!in.varint(count) || count > 1024)
        return false;
    std::uint64_t previous_low = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t high = 0;
        if (i == 0) {
            if (!in.varint(high))
                return false;
        } else {
            std::uint64_t gap = 0;
            if (!in.varint(gap) || previous_low < gap + 2)
                return false;
            high = previous_low - gap - 2;
        }
        std::uint64_t span = 0;
        if (!in.varint(span) || span > high)
            return false;
        previous_low = high - span;
        on_range(previous_low, high);
    }
    return true;
}

}  // namespace transport::channels
