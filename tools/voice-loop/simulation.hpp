#pragma once

// A voice stream through encoder, network, decoder and mixer on a simulated clock: the
// device takes 480 samples every 10 ms from a ring that the mixer keeps at 20 ms, as the
// output worker does on a 48 kHz device.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace voice_loop {

struct NetworkModel {
    double loss_percent = 0.0;
    double jitter_ms = 0.0;      // each packet is delayed by a uniform 0..jitter_ms
    double base_delay_ms = 5.0;  // fixed one-way delay
    double calm_after_s = -1.0;  // from this input time on: no loss, no jitter (< 0: never)
    std::uint64_t seed = 1;
};

struct TargetSample {
    double time_s;
    std::uint64_t target_ms;
    std::uint64_t buffered_ms;
};

// Where in the output the stream's audio was played: from the first sample of the first
// frame that carried it to the last sample of the last one.
struct PlayedExtent {
    std::size_t first = 0;
    std::size_t end = 0;
};

struct LoopResult {
    std::vector<float> output;  // 48 kHz mono, from the device's first buffer on
    std::optional<PlayedExtent> played;
    std::vector<TargetSample> targets;  // every 100 ms
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_dropped_by_network = 0;
    std::uint64_t packets_lost = 0;
    std::uint64_t packets_late = 0;
    std::uint64_t plc_frames = 0;
    std::uint64_t fec_frames = 0;
};

// Runs the whole input through; the run ends once the stream has been played out.
LoopResult run_loop(const std::vector<float>& input, const NetworkModel& network);

}  // namespace voice_loop
