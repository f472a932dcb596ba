/*
 * Keeps the sequences of arrived packets as a short ascending list of ranges and packs the newest
 * of them into ack blocks. insert() keeps the ranges disjoint and never adjacent, and write()
 * relies on that for its gaps. For the acknowledging direction, forget_below() trims ranges that
 * are no longer tracked.
 */
#include "ack_ranges.hpp"

#include <algorithm>

namespace transport::channels {

bool ReceivedRanges::insert(std::uint64_t sequence) {
    // First range whose high is not below sequence - 1 (the one sequence could join or sit in).
    auto it =
        std::lower_bound(ranges_.begin(), ranges_.end(), sequence,
                         [](const SequenceRange& r, std::uint64_t s) { return r.high + 1 < s; });
    if (it != ranges_.end() && it->low <= sequence && sequence <= it->high)
        return false;
    // The sequence extends this range upward and may close the hole before the next one: with 1-3
    // and 5-7, inserting 4 gives 1-7.
    if (it != ranges_.end() && it->high + 1 == sequence) {
        it->high = sequence;
        auto next = it + 1;
        if (next != ranges_.end() && next->low == sequence + 1) {
            it->high = next->high;
            ranges_.erase(next);
        }
    } else if (it != ranges_.end() && it->low == sequence + 1) {
        it->low = sequence;
    } else {
        ranges_.insert(it, SequenceRange{sequence, sequence});
    }
    if (ranges_.size() > kMaxKept)
        ranges_.erase(ranges_.begin());
    return true;
}

std::size_t ReceivedRanges::write(wire::Writer& out, std::size_t max_ranges) const {
    std::size_t limit = std::min({max_ranges, ranges_.size(), std::size_t{1024}});
    std::size_t room = out.remaining() > 2 ? out.remaining() - 2 : 0;  // 2: the count itself
    std::size_t count = 0;
    std::size_t used = 0;
    for (std::uint64_t previous_low = 0; count < limit; ++count) {
        const SequenceRange& r = ranges_[ranges_.size() - 1 - count];
        // Neighbouring ranges are at least 2 apart, so the gap is stored less 2: 6-9 and 1-3
        // become 9, 3, then 6-3-2 = 1 and 2. This must match what the second loop writes.
        std::size_t cost = wire::varint_size(count == 0 ? r.high : previous_low - r.high - 2) +
                           wire::varint_size(r.high - r.low);
        if (used + cost > room)
            break;
        used += cost;
        previous_low = r.low;
    }
    out.varint(count);
    std::uint64_t previous_low = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const SequenceRange& r = ranges_[ranges_.size() - 1 - i];
        if (i == 0)
            out.varint(r.high);
        else
            out.varint(previous_low - r.high - 2);
        out.varint(r.high - r.low);
        previous_low = r.low;
    }
    return count;
}

void AckedRanges::forget_below(std::uint64_t sequence) {
    // A range that straddles sequence stays whole.
    auto keep = std::find_if(ranges_.begin(), ranges_.end(),
                             [&](const SequenceRange& r) { return r.high >= sequence; });
    ranges_.erase(ranges_.begin(), keep);
}

}  // namespace transport::channels
