// capture-offline FILE.wav: the microphone road on a recording, one JSON line per 10 ms
// frame and a summary line.

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>

#include "offline_capture.hpp"

namespace {

// Builds the line for one frame. A frame without a packet counts as "dtx" only if the encoder
// reported no error, so the two causes stay distinguishable.
nlohmann::json frame_json(const capture_offline::FrameReport& r) {
    nlohmann::json line = {
        {"frame", r.index},
        {"denoised_level", r.denoised_level},
        {"pipeline_level", r.pipeline_level},
        {"gate_open", r.gate_open},
        {"vad_prob", r.vad_prob},
        {"agc_gain", r.agc_gain},
        {"speaking", r.speaking},
        {"speech_ended", r.speech_ended},
        {"speaking_flag", r.speaking_flag},
        {"peak", r.peak},
        {"timestamp", r.timestamp},
        {"dtx", !r.packet_bytes && !r.encode_error},
    };
    // "packet_bytes" is present in every line, as null when there is no packet. "seq" appears only
    // with a packet and "encode_error" only when true, so a reader has to test for those two keys.
    if (r.packet_bytes) {
        line["packet_bytes"] = *r.packet_bytes;
        line["seq"] = r.seq;
    } else {
        line["packet_bytes"] = nullptr;
    }
    if (r.encode_error) {
        line["encode_error"] = true;
    }
    return line;
}

// The single outer key "summary" sets this line apart from the frame lines, which have none. A
// rate of 0 gives a duration of 0.0 instead of a division by zero; 96000 frames at 48000 Hz give
// 2.0 s.
nlohmann::json summary_json(const capture_offline::Summary& s) {
    return {{"summary",
             {{"rate", s.rate},
              {"channels", s.channels},
              {"input_frames", s.input_frames},
              {"duration_s", s.rate ? double(s.input_frames) / s.rate : 0.0},
              {"frames", s.frames},
              {"packets", s.packets},
              {"dtx_frames", s.dtx_frames},
              {"speaking_frames", s.speaking_frames},
              {"gate_open_frames", s.gate_open_frames},
              {"bytes", s.bytes},
              {"encode_errors", s.encode_errors},
              {"overruns", s.overruns},
              {"peak", s.peak}}}};
}

}  // namespace

// Standard output gets the frame lines in order and then the summary; errors go to standard error
// with exit code 1.
int main(int argc, char** argv) {
    CLI::App app{"Runs a sound file through the microphone processing and the voice encoder"};
    std::string path;
    capture_offline::Options options;
    bool summary_only = false;
    app.add_option("FILE", path, "WAV file (any rate, mono or stereo)")->required();
    // Values outside the range are rejected while parsing. Without the option the default in
    // Options stays in force, and the same holds for the gain.
    app.add_option("--gate-threshold", options.gate_threshold, "Noise gate threshold (RMS)")
        ->check(CLI::Range(0.001f, 0.5f));
    app.add_option("--gain", options.gain, "Input gain")->check(CLI::Range(0.0f, 2.0f));
    app.add_flag("--summary-only", summary_only, "Print only the summary line");
    // The macro returns from main by itself on --help or a bad argument.
    CLI11_PARSE(app, argc, argv);

    // Log lines go to standard error so that standard output stays JSON.
    spdlog::set_default_logger(spdlog::stderr_color_mt("capture-offline"));
    spdlog::set_level(spdlog::level::warn);

    auto sound = capture_offline::read_sound(path);
    if (!sound) {
        std::fprintf(stderr, "Error: %s\n", sound.error().message.c_str());
        return 1;
    }
    // The callback runs inside run_capture, once per frame, so capturing by reference is fine. The
    // errors run_capture can return all arise before the first frame, so a failed run prints no
    // frame lines. With --summary-only the frames are still processed in full, only not printed.
    auto summary = capture_offline::run_capture(
        sound.value(), options, [&](const capture_offline::FrameReport& report) {
            if (!summary_only) {
                std::cout << frame_json(report).dump() << '\n';
            }
        });
    if (!summary) {
        std::fprintf(stderr, "Error: %s\n", summary.error().message.c_str());
        return 1;
    }
    // The endl flushes once at the end; the frame lines use a plain newline to avoid a flush for
    // each.
    std::cout << summary_json(summary.value()).dump() << std::endl;
    return 0;
}
