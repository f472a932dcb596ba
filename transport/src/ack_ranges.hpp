#pragma once

// Which channel-layer packets arrived, kept as ranges and carried back in every packet.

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
    // Writes up to max_ranges, newest first; fewer when the writer runs out of room.
    void write(wire::Writer& out, std::size_t max_ranges) const;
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
