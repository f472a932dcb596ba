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

struct PlayRecordResult {
    std::vector<float> recording;  // 48 kHz mono
    // Where played sample 0 falls in the recording, in samples (fractional): the recording
    // position heard at the instant the sink plays a sample, minus that sample's position.
    double offset_samples = 0.0;
    // How far the typical clock reading lay above the one taken, in milliseconds (about
    // half a recorded fragment when all is well).
    double offset_spread_ms = 0.0;
};

// Runs the streams to the end. The error text names what failed.
bool play_and_record(const PlayRecordRequest& request, PlayRecordResult& result,
                     std::string& error);

}  // namespace voice_delay
