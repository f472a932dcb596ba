/*
 * Runs one PulseAudio stream, for recording or playback, on a connection and loop thread of its
 * own. open_stream() builds a PulseStream and calls open(), which connects the stream paused;
 * play() and pause() then uncork and cork it. While it runs, on_read hands recorded fragments to
 * the input callback and on_write has the output callback fill each requested buffer, both on the
 * loop thread. Callbacks run with the loop's lock held, and the caller's methods take that lock,
 * so the user's callbacks must not call play() or pause() or destroy the stream.
 */
#include "pulse_stream.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/log.hpp"
#include "platform/realtime.hpp"

namespace platform::audio::pulse {

namespace {

// A record fragment costs its length in delay and nothing in safety: what the stream thread
// has not taken yet waits in the server.
constexpr pa_usec_t kFragmentUsec = 2'000;
// A playback buffer runs dry whenever the stream thread is late by more than its length, so it
// starts short and grows by a step after each underrun, up to a length that outlasts the
// scheduling delays of a loaded machine.
constexpr pa_usec_t kFirstTargetUsec = 10'000;
// With a 10 ms start, one underrun makes it 15 ms and a second 20 ms, where growth ends.
constexpr pa_usec_t kTargetStepUsec = 5'000;
constexpr pa_usec_t kLongestTargetUsec = 20'000;

// On the stream's own thread: it copies one device buffer per call and must never wait behind
// a worker, so it runs above them where the process may.
void enter_device_priority(pa_mainloop_api*, void*) {
    sched_param wanted{};
    wanted.sched_priority =
        std::min(platform::kDeviceStreamPriority, sched_get_priority_max(SCHED_FIFO));
    // pthread functions return the error code instead of setting errno, so strerror takes that
    // value. A refusal, common without realtime rights, only costs priority: the stream runs on.
    if (int failed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted); failed != 0) {
        platform::logger("audio::platform")
            .debug("Device stream thread runs at normal priority: {}", std::strerror(failed));
    }
}

class PulseStream : public Stream {
  public:
    PulseStream(Direction direction, StreamConfig config, InputCallback input,
                OutputCallback output, ErrorCallback error)
        : direction_(direction),
          config_(config),
          input_(std::move(input)),
          output_(std::move(output)),
          error_(std::move(error)) {}

    ~PulseStream() override {
        // Without a stream there are no callbacks to clear, as after an open() that failed early;
        // connection_ then cleans up by itself.
        if (connection_.loop() != nullptr && stream_ != nullptr) {
            // Callbacks run with this lock held, so once it is taken none is under way. Clearing
            // them before the disconnect keeps that from calling into an object being destroyed.
            LoopLock lock(connection_.loop());
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            pa_context_set_state_callback(connection_.context(), nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        // connection_ stops the loop thread when it goes; the callbacks are released after.
    }

    Result<void> open(const std::string& device) {
        if (auto opened = connection_.open("tavrune"); !opened) {
            return opened.error();
        }
        pa_sample_spec spec{};
        if (!pulse_format_of(config_.format, spec.format)) {
            return fail("Sample format " + std::string(format_name(config_.format)) +
                        " is not supported by the device");
        }
        spec.rate = config_.sample_rate;
        spec.channels = static_cast<std::uint8_t>(config_.channels);
        // Tests the configured count, not the narrowed one: 258 channels would become 2 in the
        // 8-bit field and pass as stereo.
        if (config_.channels == 0 || config_.channels > PA_CHANNELS_MAX ||
            !pa_sample_spec_valid(&spec)) {
            return fail("Stream configuration " + std::to_string(config_.sample_rate) + " Hz, " +
                        std::to_string(config_.channels) + " channels is not supported");
        }
        pa_channel_map map;
        if (pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
            pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        }

        LoopLock lock(connection_.loop());
        // Queued to run on the loop thread, because enter_device_priority changes the thread it
        // runs on; a direct call would raise the caller's priority instead.
        pa_mainloop_api_once(pa_threaded_mainloop_get_api(connection_.loop()),
                             enter_device_priority, nullptr);
        stream_ = pa_stream_new(connection_.context(), "tavrune stream", &spec, &map);
        if (stream_ == nullptr) {
            return fail("Cannot create the stream: " + connection_.last_error());
        }
        pa_stream_set_state_callback(stream_, on_state, this);
        // Takes the place of the connection's own state callback, and signals the loop as that
        // did, so waits still wake when the server goes.
        pa_context_set_state_callback(connection_.context(), on_context_state, this);

        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        // A stream stays on its device: when the device goes, the stream fails and reports
        // it, rather than moving to another device behind its owner's back.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        int connected;
        if (direction_ == Direction::Record) {
            attr.tlength = static_cast<std::uint32_t>(-1);
            // At 48000 Hz stereo F32 a frame is 8 bytes, so the default 2 ms is 96 frames, or 768
            // bytes.
            attr.fragsize = buffer_bytes(spec, kFragmentUsec);
            pa_stream_set_read_callback(stream_, on_read, this);
            connected = pa_stream_connect_record(stream_, device.c_str(), &attr, flags);
        } else {
            attr.fragsize = static_cast<std::uint32_t>(-1);
            attr.tlength = buffer_bytes(spec, kFirstTargetUsec);
            // Read back from the bytes, so that growth starts from the length really asked for
            // after rounding to whole frames.
            target_usec_ = pa_bytes_to_usec(attr.tlength, &spec);
            pa_stream_set_write_callback(stream_, on_write, this);
            // A buffer length set by the caller is kept as it is; only without one does the buffer
            // grow.
            if (!config_.buffer_frames) {
                pa_stream_set_underflow_callback(stream_, on_underflow, this);
            }
            connected =
                pa_stream_connect_playback(stream_, device.c_str(), &attr, flags, nullptr, nullptr);
        }
        if (connected < 0) {
            return fail("Cannot open the device stream: " + connection_.last_error());
        }
        while (true) {
            pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) {
                // From here on a failure goes to the error callback; before, it is returned by
                // open(), so it is not reported twice. The stream is still corked and moves no
                // audio until play().
                ready_ = true;
                return {};
            }
            if (!PA_STREAM_IS_GOOD(state)) {
                return fail("Cannot open the device stream: " + connection_.last_error());
            }
            pa_threaded_mainloop_wait(connection_.loop());
        }
    }

    Result<void> play() override { return cork(false); }
    Result<void> pause() override { return cork(true); }

  private:
    std::uint32_t buffer_bytes(const pa_sample_spec& spec, pa_usec_t fallback) const {
        // For recording this is the fragment length, for playback the target fill. 256 frames of 8
        // bytes give 2048; an empty or zero count takes the fallback time.
        if (config_.buffer_frames && *config_.buffer_frames > 0) {
            return static_cast<std::uint32_t>(*config_.buffer_frames * pa_frame_size(&spec));
        }
        return static_cast<std::uint32_t>(pa_usec_to_bytes(fallback, &spec));
    }

    // Sends the request and blocks until the server has answered, so it must be called from
    // outside the loop thread, which has to stay free to run on_done.
    Result<void> cork(bool corked) {
        LoopLock lock(connection_.loop());
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
            return fail("The device stream has failed: " + connection_.last_error());
        }
        // Stays 0 when the request is dropped because the server went away, so that also ends as a
        // failure.
        int success = 0;
        struct Done {
            pa_threaded_mainloop* loop;
            int* success;
        } done{connection_.loop(), &success};
        auto on_done = [](pa_stream*, int ok, void* data) {
            auto* d = static_cast<Done*>(data);
            *d->success = ok;
            pa_threaded_mainloop_signal(d->loop, 0);
        };
        pa_operation* operation = pa_stream_cork(stream_, corked ? 1 : 0, on_done, &done);
        if (operation == nullptr) {
            return fail("Cannot start the device stream: " + connection_.last_error());
        }
        connection_.wait(operation);
        if (!success) {
            return fail("Cannot start the device stream: " + connection_.last_error());
        }
        return {};
    }

    // Called from the callbacks with the loop's lock held, which keeps reported_ consistent
    // without a lock of its own. A lost server fails both the stream and the context, and the flag
    // turns that into one message.
    void report(const std::string& message) {
        if (reported_ || !error_) {
            return;
        }
        reported_ = true;  // one report per failure; a failed stream stays silent
        error_(StreamError{message});
    }

    static void on_state(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        pa_stream_state_t state = pa_stream_get_state(stream);
        // PA_STREAM_TERMINATED is the ordinary end of a stream and is not reported.
        if (self->ready_ && state == PA_STREAM_FAILED) {
            self->report("The device stream failed: " + self->connection_.last_error());
        }
        pa_threaded_mainloop_signal(self->connection_.loop(), 0);
    }

    static void on_context_state(pa_context* context, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        if (self->ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
            self->report("Lost the PulseAudio server: " + self->connection_.last_error());
        }
        pa_threaded_mainloop_signal(self->connection_.loop(), 0);
    }

    static void on_read(pa_stream* stream, std::size_t, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        std::size_t sample = sample_bytes(self->config_.format);
        while (pa_stream_readable_size(stream) > 0) {
            const void* bytes = nullptr;
            std::size_t length = 0;
            if (pa_stream_peek(stream, &bytes, &length) < 0) {
                self->report("Reading the device stream failed: " + self->connection_.last_error());
                return;
            }
            if (length == 0) {
                return;
            }
            // A hole (no data) is dropped without a call.
            if (bytes != nullptr && self->input_) {
                // Counts samples over all channels, not frames: 768 bytes of stereo F32 are 192
                // samples.
                self->input_(InputData(self->config_.format, bytes, length / sample));
            }
            // Needed for holes as well: peek keeps returning the same fragment until it is
            // dropped.
            pa_stream_drop(stream);
        }
    }

    static void on_write(pa_stream* stream, std::size_t requested, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        std::size_t frame = sample_bytes(self->config_.format) * self->config_.channels;
        // Cuts to whole frames, so channels cannot slip: with 8-byte frames a request for 3845
        // bytes becomes 3840.
        std::size_t length = requested - requested % frame;
        if (length == 0) {
            return;
        }
        void* buffer = nullptr;
        // length goes in as the wish and comes back as what the library's buffer really holds, so
        // it is cut to whole frames again below.
        if (pa_stream_begin_write(stream, &buffer, &length) < 0 || buffer == nullptr) {
            self->report("Writing the device stream failed: " + self->connection_.last_error());
            return;
        }
        length -= length % frame;
        std::memset(buffer, 0, length);
        if (self->output_) {
            OutputData out(self->config_.format, buffer,
                           length / sample_bytes(self->config_.format));
            self->output_(out);
        }
        // The buffer came from pa_stream_begin_write, so it is handed back without a copy and
        // needs no free callback.
        if (pa_stream_write(stream, buffer, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            self->report("Writing the device stream failed: " + self->connection_.last_error());
        }
    }

    static void on_underflow(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        if (self->target_usec_ >= kLongestTargetUsec) {
            return;
        }
        self->target_usec_ = std::min(self->target_usec_ + kTargetStepUsec, kLongestTargetUsec);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(
            pa_usec_to_bytes(self->target_usec_, pa_stream_get_sample_spec(stream)));
        // Only the handle is released, the request still runs; waiting for it here would block the
        // loop thread that has to complete it.
        if (pa_operation* operation = pa_stream_set_buffer_attr(stream, &attr, nullptr, nullptr)) {
            pa_operation_unref(operation);
        }
        platform::logger("audio::platform")
            .info("Playback buffer grown to {} ms after an underrun", self->target_usec_ / 1000);
    }

    // Declared first so that they are released last, after the loop thread has stopped.
    const Direction direction_;
    const StreamConfig config_;
    InputCallback input_;
    OutputCallback output_;
    ErrorCallback error_;
    Connection connection_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    bool reported_ = false;
    pa_usec_t target_usec_ = 0;  // the playback buffer asked for; grown on the loop thread
};

}  // namespace

Result<std::unique_ptr<Stream>> open_stream(Direction direction, const std::string& device,
                                            const StreamConfig& config, InputCallback input,
                                            OutputCallback output, ErrorCallback error) {
    auto stream = std::make_unique<PulseStream>(direction, config, std::move(input),
                                                std::move(output), std::move(error));
    // On failure the stream is destroyed here, which also ends its connection and loop thread.
    if (auto opened = stream->open(device); !opened) {
        return opened.error();
    }
    return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace platform::audio::pulse
