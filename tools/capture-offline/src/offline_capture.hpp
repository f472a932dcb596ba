#pragma once

// The microphone road without a device: the sound is cut into 10 ms device buffers and
// passes the microphone callback, the ring, the converter, the chain "voice_input" and the
// voice encoder, as in the input worker; the chain's clock advances 10 ms per frame.

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/result.hpp"
#include "wav_file.hpp"

namespace capture_offline {

struct Options {
    float gate_threshold = 0.005f;  // the client's default setting
    float gain = 1.0f;
};

struct FrameReport {
    std::uint64_t index = 0;
    float denoised_level = 0.0f;
    float pipeline_level = 0.0f;
    bool gate_open = false;
    float vad_prob = 0.0f;
    float agc_gain = 1.0f;
    bool speaking = false;  // the frame's decision (with hangover)
    bool speech_ended = false;
    bool speaking_flag = false;                 // the published flag (held for at least 1.5 s)
    float peak = 0.0f;                          // largest magnitude of the processed frame
    std::optional<std::uint32_t> packet_bytes;  // none: a silence (DTX) frame or an error
    std::uint32_t seq = 0;                      // of the packet, when there is one
    std::uint32_t timestamp = 0;
    bool encode_error = false;
};

struct Summary {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::uint64_t input_frames = 0;  // device frames in the file
    std::uint64_t frames = 0;        // 10 ms frames produced
    std::uint64_t packets = 0;
    std::uint64_t dtx_frames = 0;
    std::uint64_t speaking_frames = 0;
    std::uint64_t gate_open_frames = 0;
    std::uint64_t bytes = 0;
    std::uint64_t encode_errors = 0;
    std::uint64_t overruns = 0;
    float peak = 0.0f;
};

platform::Result<Summary> run_capture(const Sound& sound, const Options& options,
                                      const std::function<void(const FrameReport&)>& on_frame);

}  // namespace capture_offline
