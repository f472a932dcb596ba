// voice-loop --in IN.wav --out OUT.wav [--loss PERCENT] [--jitter-ms MS] [--seed N]
// Plays a recording through encoder, simulated network, decoder and mixer, and reports the
// jitter target over time, concealment figures and the end-to-end delay.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>

#include "delay.hpp"
#include "simulation.hpp"
#include "wav_files.hpp"

// Reads, simulates and writes before printing any figure, so a failed read or write leaves just
// its message on stderr and exit code 1. A delay that cannot be measured is a result, not a
// failure, and still exits with 0.
int main(int argc, char** argv) {
    CLI::App app{"Voice through encoder, simulated network, decoder and mixer"};
    std::string in_path;
    std::string out_path;
    voice_loop::NetworkModel network;
    app.add_option("--in", in_path, "Input WAV file")->required();
    app.add_option("--out", out_path, "Output WAV file (48 kHz mono)")->required();
    app.add_option("--loss", network.loss_percent, "Packet loss in percent")
        ->check(CLI::Range(0.0, 100.0));
    app.add_option("--jitter-ms", network.jitter_ms, "Extra delay per packet, uniform 0..MS")
        ->check(CLI::Range(0.0, 1000.0));
    app.add_option("--seed", network.seed, "Seed of the network simulation");
    // Left out, it keeps the model's negative default, and the loss and jitter settings hold for
    // the whole input.
    app.add_option("--calm-after", network.calm_after_s,
                   "Input time in seconds after which the network is perfect");
    // Returns from main by itself on a bad option or --help, with the exit code CLI11 chooses.
    CLI11_PARSE(app, argc, argv);

    std::string error;
    auto input = voice_loop::read_mono_48k(in_path, error);
    if (!input) {
        fmt::print(stderr, "voice-loop: cannot read {}: {}\n", in_path, error);
        return 1;
    }
    // The percentages below divide by the input's duration, which must not be zero.
    if (input->empty()) {
        fmt::print(stderr, "voice-loop: {} holds no samples\n", in_path);
        return 1;
    }
    voice_loop::LoopResult result = voice_loop::run_loop(*input, network);
    if (!voice_loop::write_mono_48k(out_path, result.output, error)) {
        fmt::print(stderr, "voice-loop: cannot write {}: {}\n", out_path, error);
        return 1;
    }

    fmt::print("jitter target over time (every 100 ms):\n");
    // Collects the highest target while printing, for the summary line further down.
    std::uint64_t peak = 0;
    for (const auto& sample : result.targets) {
        fmt::print("  t={:6.2f}s target={:3} ms buffered={:3} ms\n", sample.time_s,
                   sample.target_ms, sample.buffered_ms);
        peak = std::max(peak, sample.target_ms);
    }
    // 48 samples make a millisecond at 48 kHz, so 4800 samples are 100 ms.
    double in_ms = static_cast<double>(input->size()) / 48.0;
    double out_ms = static_cast<double>(result.output.size()) / 48.0;
    fmt::print("packets sent: {}, dropped by the network: {}\n", result.packets_sent,
               result.packets_dropped_by_network);
    fmt::print("packets lost: {}, late: {}\n", result.packets_lost, result.packets_late);
    fmt::print("concealed frames: {}\n", result.plc_frames);
    fmt::print("fec frames: {}\n", result.fec_frames);
    fmt::print("jitter target: start {} ms, peak {} ms, end {} ms\n",
               result.targets.empty() ? 0 : result.targets.front().target_ms, peak,
               result.targets.empty() ? 0 : result.targets.back().target_ms);
    fmt::print("input duration: {:.1f} ms\n", in_ms);
    // The sign is always shown: 1000 ms in and 1025 ms out print as +2.50 %. The output also holds
    // the silence before and after the stream, so this figure alone does not tell how far the
    // speech was stretched.
    fmt::print("output duration: {:.1f} ms ({:+.2f} %)\n", out_ms, (out_ms - in_ms) / in_ms * 100);
    // Measures from the first to the last frame that carried the stream, gaps between them
    // included. It is unset if the mixer never had the peer active.
    if (result.played) {
        double first_ms = static_cast<double>(result.played->first) / 48.0;
        double end_ms = static_cast<double>(result.played->end) / 48.0;
        fmt::print(
            "stream played: {:.1f} ms, from {:.1f} ms to {:.1f} ms of the output ({:+.2f} % "
            "of the input)\n",
            end_ms - first_ms, first_ms, end_ms, (end_ms - first_ms - in_ms) / in_ms * 100);
    } else {
        fmt::print("stream played: nothing\n");
    }
    // Searches lags up to 24000 samples, half a second; a longer delay is outside the range and is
    // not found.
    auto delay = voice_loop::measure_delay(*input, result.output, 48000 / 2);
    if (delay) {
        fmt::print("end-to-end delay: {:.1f} ms\n", static_cast<double>(*delay) / 48.0);
    } else {
        fmt::print("end-to-end delay: not measurable\n");
    }
    return 0;
}
