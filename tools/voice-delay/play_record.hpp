#pragma once

// Plays samples into one PulseAudio sink while recording one source, in one program, and
// tells where the two streams stand against each other on the server's clock.

#include <optional>
#include <string>
#include <vector>

namespace voice_delay {

inline constexpr int kRate = 48000;

struct PlayRecordRequest {
    std::optional<std::string> sink;  // none: the server's default sink
    std::string source;
    std::vector<float> play;    // 48 kHz mono; empty: record only
    double tail_seconds = 1.5;  // recorded after the last sample has played
};

// One reading of the two streams' clocks: the played position then, and where played
// sample 0 fell in the recording by it (the recording position heard at the instant the sink
// plays a sample, minus that sample's position), both in samples (fractional).
struct ClockReading {
    double played = 0.0;
    double offset = 0.0;
};

struct PlayRecordResult {
    std::vector<float> recording;        // 48 kHz mono
    std::vector<ClockReading> readings;  // in the order taken, while the played stream ran
};

// The offset in force while the played samples `from` to `to` played: the middle one of the
// readings taken meanwhile, or of the few taken nearest to `from` when none was. A played
// stream that stalls (its buffer ran dry) moves the offset for everything after; each span
// gets its own. None without readings.
std::optional<double> offset_during(const std::vector<ClockReading>& readings, double from,
                                    double to);
// How far apart the offsets lay, 5th to 95th percentile, in milliseconds: a fraction of a
// millisecond when the streams ran steadily.
double offset_spread_ms(const std::vector<ClockReading>& readings);

// Runs the streams to the end. The error text names what failed.
bool play_and_record(const PlayRecordRequest& request, PlayRecordResult& result,
                     std::string& error);

}  // namespace voice_delay
