/*
 * Sorts packet numbers into decode, conceal, discard or reset by their distance from the expected
 * one, which only decoded() moves.
 */
#include "audio/stream/sequence.hpp"

namespace audio::stream {

SequenceDecision SequenceTracker::classify(std::uint32_t seq) const {
    // Unsigned wraparound is intended: with 2 expected, 4294967295 counts as 3 behind.
    const std::uint32_t ahead = seq - expected_;
    const std::uint32_t behind = expected_ - seq;
    if (!has_expected_ || ahead == 0) {
        return {SequenceAction::Decode, ahead};
    }
    if (behind >= 1 && behind <= kMaxGap) {
        return {SequenceAction::Discard, ahead};
    }
    if (ahead >= 1 && ahead <= kMaxGap) {
        return {SequenceAction::Conceal, ahead};
    }
    return {SequenceAction::Reset, ahead};
}

void SequenceTracker::decoded(std::uint32_t seq) {
    expected_ = seq + 1;
    has_expected_ = true;
}

}  // namespace audio::stream
