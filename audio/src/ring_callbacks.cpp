/*
 * Builds the device callbacks that carry samples between platform audio buffers and sample rings.
 * Each factory refuses formats other than F32, I16 and U16, then moves the caller's state to the
 * heap and returns a lambda that views the buffer as the right sample type and runs the matching
 * body. Input bodies convert to float and push; output bodies pop, limit and convert back.
 * Counters and levels leave through relaxed atomics, and the bodies other than loopback notify a
 * wake handle once the buffer is done.
 */
#include "audio/ring_callbacks.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace audio {

using platform::audio::InputCallback;
using platform::audio::InputData;
using platform::audio::OutputCallback;
using platform::audio::OutputData;
using platform::audio::SampleFormat;

namespace {

// RMS scaled by 3 and held to 0..1: an RMS of 0.2 shows as 0.6, and anything from about 0.333 up
// shows as 1. Frames must not be zero, which callers check first, because 0/0 is NaN and the clamp
// would let it through.
float level_of(double sum_of_squares, std::size_t frames) {
    return std::clamp(
        static_cast<float>(std::sqrt(sum_of_squares / static_cast<double>(frames))) * 3.0f, 0.0f,
        1.0f);
}

float limit(float x) {
    return std::clamp(x, -kOutputLimit, kOutputLimit);
}

// Averages each device frame to one mono sample for the ring, and publishes the level of the whole
// buffer.
template <typename T>
void microphone(MicrophoneCallbackState& s, std::span<const T> buffer) {
    // While muted nothing enters the ring, the capture time keeps its last value and the wake
    // handle is not notified; only the level changes, to zero.
    if (s.controls->muted.load(std::memory_order_relaxed)) {
        s.raw_level->store(0.0f, std::memory_order_relaxed);
        return;
    }
    const std::size_t channels = s.channels;
    double sum = 0.0;
    std::size_t frames = 0;
    for (std::size_t start = 0; start < buffer.size(); start += channels) {
        // A short last frame takes the samples that remain.
        std::size_t end = std::min(start + channels, buffer.size());
        float total = 0.0f;
        for (std::size_t i = start; i < end; ++i) {
            total += sample_to_f32(buffer[i]);
        }
        float mono = total / static_cast<float>(channels);
        sum += static_cast<double>(mono) * mono;
        // Counted before the push, so that the frame a full ring refuses is in both the sum and
        // the count and the level stays a true mean.
        ++frames;
        // A full ring ends the loop. The rest of the buffer is dropped and adds one overrun in
        // total, not one for each lost frame.
        if (!s.ring.push(mono)) {
            s.stats->input_overruns.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    // An empty buffer leaves the previous level in place.
    if (frames > 0) {
        s.raw_level->store(level_of(sum, frames), std::memory_order_relaxed);
    }
    s.stats->delays.capture_buffer_ns.store(steady_ns(), std::memory_order_relaxed);
    s.wake.notify();
}

// Plays a mono ring on every channel of the device. The division takes whole frames only, so
// samples past the last whole frame are not written.
template <typename T>
void voice_output(VoiceOutputCallbackState& s, std::span<T> buffer) {
    const std::size_t channels = s.channels;
    const std::size_t frames = buffer.size() / channels;
    double sum = 0.0;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // Stays at zero when the ring is empty, so a gap plays as silence. Here each missing frame
        // adds one underrun.
        float value = 0.0f;
        if (auto sample = s.ring.pop()) {
            value = limit(*sample);
        } else {
            s.stats->output_underruns.fetch_add(1, std::memory_order_relaxed);
        }
        T converted = f32_to_sample<T>(value);
        std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(frame * channels), channels,
                    converted);
        // Measures the limited value that is really played, silence from underruns included.
        sum += static_cast<double>(value) * value;
    }
    if (frames > 0) {
        s.stats->output_level.store(level_of(sum, frames), std::memory_order_relaxed);
    }
    s.wake.notify();
}

// Plays a ring of interleaved left and right samples. Two samples are popped per frame whatever
// the device's channel count, which keeps the ring aligned on pairs.
template <typename T>
void stream_output(StreamOutputCallbackState& s, std::span<T> buffer) {
    const std::size_t channels = s.channels;
    const std::size_t frames = buffer.size() / channels;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // Left must be popped before right, hence two statements. An empty ring gives silence here
        // without touching a counter.
        float left = limit(s.ring.pop().value_or(0.0f));
        float right = limit(s.ring.pop().value_or(0.0f));
        T* out = buffer.data() + frame * channels;
        if (channels == 1) {
            // The average of two limited samples cannot pass the limit: 0.8 and 0.4 give 0.6.
            out[0] = f32_to_sample<T>((left + right) * 0.5f);
            continue;
        }
        out[0] = f32_to_sample<T>(left);
        out[1] = f32_to_sample<T>(right);
        // Further channels get a converted zero and not a literal 0, since silence in an unsigned
        // format lies at mid-scale.
        for (std::size_t c = 2; c < channels; ++c) {
            out[c] = f32_to_sample<T>(0.0f);
        }
    }
    s.wake.notify();
}

// Keeps the first two channels of each frame and ignores the others; a mono device has its one
// channel doubled. The consumer is not notified from here.
template <typename T>
void loopback(LoopbackCallbackState& s, std::span<const T> buffer) {
    const std::size_t channels = s.channels;
    const std::size_t frames = buffer.size() / channels;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const T* in = buffer.data() + frame * channels;
        float left = sample_to_f32(in[0]);
        float right = channels > 1 ? sample_to_f32(in[1]) : left;
        // Whole pairs only, so that the ring never holds half a frame.
        if (!s.ring.push_pair(left, right)) {
            s.stats->input_overruns.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
}

// Wraps a typed body into a layer callback; the state is shared only by the copies of the
// callback object itself.
template <typename State, typename Body>
InputCallback input_callback(SampleFormat format, State state, Body body) {
    auto shared = std::make_shared<State>(std::move(state));
    // The bodies divide by the channel count or step by it, so zero would divide by zero or loop
    // without end.
    shared->channels = std::max<std::uint16_t>(shared->channels, 1);
    switch (format) {
        case SampleFormat::F32:
            return [shared, body](const InputData& d) { body(*shared, d.as<float>()); };
        case SampleFormat::I16:
            return [shared, body](const InputData& d) { body(*shared, d.as<std::int16_t>()); };
        // Stands for U16, the one format left after the factories have called supported().
        default:
            return [shared, body](const InputData& d) { body(*shared, d.as<std::uint16_t>()); };
    }
}

template <typename State, typename Body>
OutputCallback output_callback(SampleFormat format, State state, Body body) {
    auto shared = std::make_shared<State>(std::move(state));
    shared->channels = std::max<std::uint16_t>(shared->channels, 1);
    switch (format) {
        case SampleFormat::F32:
            return [shared, body](OutputData& d) { body(*shared, d.as<float>()); };
        case SampleFormat::I16:
            return [shared, body](OutputData& d) { body(*shared, d.as<std::int16_t>()); };
        default:
            return [shared, body](OutputData& d) { body(*shared, d.as<std::uint16_t>()); };
    }
}

// Must agree with the two switches above: a format added here without its own case there would be
// read as 16-bit unsigned.
bool supported(SampleFormat format) {
    return format == SampleFormat::F32 || format == SampleFormat::I16 ||
           format == SampleFormat::U16;
}

// A function template cannot be passed as a value before its sample type is fixed. These function
// objects can, and the type is then deduced from the span in each lambda.
struct Microphone {
    template <typename T>
    void operator()(MicrophoneCallbackState& s, std::span<const T> b) const {
        microphone(s, b);
    }
};
struct VoiceOutput {
    template <typename T>
    void operator()(VoiceOutputCallbackState& s, std::span<T> b) const {
        voice_output(s, b);
    }
};
struct StreamOutput {
    template <typename T>
    void operator()(StreamOutputCallbackState& s, std::span<T> b) const {
        stream_output(s, b);
    }
};
struct Loopback {
    template <typename T>
    void operator()(LoopbackCallbackState& s, std::span<const T> b) const {
        loopback(s, b);
    }
};

}  // namespace

// On an unsupported format the state, with its ring end, is destroyed along with the parameter, so
// a caller that wants to retry needs a new ring.
std::optional<InputCallback> make_microphone_callback(SampleFormat format,
                                                      MicrophoneCallbackState state) {
    if (!supported(format)) {
        return std::nullopt;
    }
    return input_callback(format, std::move(state), Microphone{});
}

std::optional<OutputCallback> make_voice_output_callback(SampleFormat format,
                                                         VoiceOutputCallbackState state) {
    if (!supported(format)) {
        return std::nullopt;
    }
    return output_callback(format, std::move(state), VoiceOutput{});
}

std::optional<OutputCallback> make_stream_output_callback(SampleFormat format,
                                                          StreamOutputCallbackState state) {
    if (!supported(format)) {
        return std::nullopt;
    }
    return output_callback(format, std::move(state), StreamOutput{});
}

std::optional<InputCallback> make_loopback_callback(SampleFormat format,
                                                    LoopbackCallbackState state) {
    if (!supported(format)) {
        return std::nullopt;
    }
    return input_callback(format, std::move(state), Loopback{});
}

}  // namespace audio
