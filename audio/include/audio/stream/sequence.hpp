#pragma once

// How a stream decoder follows the sender's sequence numbers without reordering.

#include <cstdint>

namespace audio::stream {

enum class SequenceAction {
    Decode,   // the expected packet, or the first one
    Discard,  // late or duplicate: up to 10 behind the expected number
    Conceal,  // 1 to 10 packets missing: conceal `distance` frames, then decode
    Reset,    // a jump of 11 or more either way: fresh decoder, then decode
};

struct SequenceDecision {
    SequenceAction action = SequenceAction::Decode;
    std::uint32_t distance = 0;  // seq - expected, modulo 2^32
};

class SequenceTracker {
  public:
    // The largest gap that is concealed, and the furthest a late packet may lag.
    static constexpr std::uint32_t kMaxGap = 10;

    SequenceDecision classify(std::uint32_t seq) const;

    // Records that a packet was decoded (successfully or not).
    void decoded(std::uint32_t seq);

    bool has_expected() const { return has_expected_; }
    std::uint32_t expected() const { return expected_; }

  private:
    std::uint32_t expected_ = 0;
    bool has_expected_ = false;
};

}  // namespace audio::stream
