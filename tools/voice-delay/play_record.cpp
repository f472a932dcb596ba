/*
 * Plays samples and records a source over one PulseAudio connection, then works out how the two
 * streams stood against each other in time. PulseAudio's own thread runs the callbacks, which fill
 * the playback buffer and append to the recording, while the calling thread polls every 20 ms for
 * timing and for the end. Both sides share one Session under the main loop's lock. The clock
 * readings gathered on the way are later reduced to a single offset for a span, or to a measure of
 * how steady they were.
 */
#include "play_record.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace voice_delay {

namespace {

constexpr std::size_t kBytesPerSample = sizeof(float);

// Buffer sizes are given to PulseAudio in bytes: 10 ms is 48 * 10 * 4 = 1920 bytes of mono float
// samples.
std::uint32_t bytes_for_ms(int ms) {
    return static_cast<std::uint32_t>(kRate / 1000 * ms * kBytesPerSample);
}

// Everything the stream callbacks touch; guarded by the threaded main loop's lock.
struct Session {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* record = nullptr;
    pa_stream* playback = nullptr;
    // Borrowed from the request, not copied, so the request has to outlive the session; both last
    // for the whole of play_and_record.
    const std::vector<float>* play = nullptr;
    std::size_t written = 0;  // samples handed to the playback stream, silence included
    std::vector<float> recording;

    // The order matters. Stopping the loop first ends its thread, so no callback can run while the
    // streams and the context are released without the lock; the loop itself goes last because
    // they all use it. The lock must not be held here, as stopping waits for a thread that may
    // need it. Null members are skipped, so a setup that broke off halfway is cleaned up too.
    ~Session() {
        if (loop != nullptr) {
            pa_threaded_mainloop_stop(loop);
        }
        for (pa_stream* stream : {record, playback}) {
            if (stream != nullptr) {
                pa_stream_disconnect(stream);
                pa_stream_unref(stream);
            }
        }
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) {
            pa_threaded_mainloop_free(loop);
        }
    }
};

// Runs on the loop's thread and only wakes the waiting caller, which reads the new state itself.
void on_context_state(pa_context*, void* user) {
    pa_threaded_mainloop_signal(static_cast<Session*>(user)->loop, 0);
}

void on_stream_state(pa_stream*, void* user) {
    pa_threaded_mainloop_signal(static_cast<Session*>(user)->loop, 0);
}

// Drains everything readable into the recording. Each fragment is peeked, copied and then dropped,
// since the data belongs to PulseAudio only until the drop.
void on_read(pa_stream* stream, std::size_t, void* user) {
    auto* session = static_cast<Session*>(user);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
        // Zero bytes means there is nothing to take, and then pa_stream_drop must not be called.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            return;
        }
        const std::size_t samples = bytes / kBytesPerSample;
        // No data but a length marks a gap in the stream. Filling it with as many zeros keeps a
        // sample's index in the recording equal to its position in time, on which the offsets
        // depend.
        if (data == nullptr) {
            session->recording.insert(session->recording.end(), samples, 0.0F);  // a hole
        } else {
            const auto* floats = static_cast<const float*>(data);
            session->recording.insert(session->recording.end(), floats, floats + samples);
        }
        pa_stream_drop(stream);
    }
}

// The file, then silence for as long as the run lasts.
void on_write(pa_stream* stream, std::size_t bytes, void* user) {
    auto* session = static_cast<Session*>(user);
    std::vector<float> chunk(bytes / kBytesPerSample, 0.0F);
    const std::vector<float>& play = *session->play;
    // The counter goes on past the end of the file, because the polling loop uses it to tell when
    // the tail has been handed over as well. Samples beyond the file keep the 0.0 they were
    // created with.
    for (float& sample : chunk) {
        if (session->written < play.size()) {
            sample = play[session->written];
        }
        ++session->written;
    }
    pa_stream_write(stream, chunk.data(), chunk.size() * kBytesPerSample, nullptr, 0,
                    PA_SEEK_RELATIVE);
}

// Waits, with the lock held, until the stream is ready or has failed.
bool wait_ready(Session& session, pa_stream* stream, std::string& error, const char* what) {
    // The state is read before each wait, so a stream that is already ready returns at once and a
    // wakeup meant for something else does no harm. The wait gives up the lock while it sleeps,
    // which lets the loop's thread change the state.
    while (true) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) {
            return true;
        }
        if (!PA_STREAM_IS_GOOD(state)) {
            error = std::string(what) +
                    " stream failed: " + pa_strerror(pa_context_errno(session.context));
            return false;
        }
        pa_threaded_mainloop_wait(session.loop);
    }
}

double timeval_us(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
}

// Where a stream stood when the server's last timing report was measured: the position
// (microseconds of samples) being played, or being captured, then, and that instant on the
// local clock. The report says where the server's indexes were and how long the device side
// holds samples. A sink's monitor hands its samples on as soon as the sink has rendered them,
// ahead of its clock by what the sink holds (`sink_usec`, 0 for any other source), which
// varies from one report to the next as the sink renders.
struct StreamClock {
    double position_us = 0.0;
    double at_us = 0.0;
};

// Gives nullopt until a first timing report has arrived and, for playback, while the sink is not
// playing the stream, when its position would not be advancing.
std::optional<StreamClock> stream_clock(pa_stream* stream, bool playback) {
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    if (info == nullptr || (playback && !info->playing)) {
        return std::nullopt;
    }
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
    // Turns a byte index into microseconds, at 192000 bytes a second for this format. A negative
    // index counts as 0, as the unsigned conversion would otherwise make it huge.
    auto usec = [spec](std::int64_t index) {
        return static_cast<double>(
            pa_bytes_to_usec(static_cast<std::uint64_t>(std::max<std::int64_t>(index, 0)), spec));
    };
    const double at = timeval_us(info->timestamp);
    // What the server has read from the stream but the sink still holds has not been heard yet, so
    // it is taken off: read index 192000 with 20000 us in the sink gives 980000 us.
    if (playback) {
        return StreamClock{usec(info->read_index) - static_cast<double>(info->sink_usec), at};
    }
    // For a recording, what the source still holds has been captured but not yet delivered, so it
    // is added.
    return StreamClock{usec(info->write_index) + static_cast<double>(info->source_usec) -
                           static_cast<double>(info->sink_usec),
                       at};
}

// The upper of the two middle values for an even count: of 1, 2, 3, 4 it returns 3. The list must
// not be empty.
double middle(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

// Blocks until the run ends or fails. Each failure path after the lock is taken releases it before
// returning, because Session's destructor stops the loop. The result is filled in only towards the
// end, and error should come in empty: the fallback texts below are used only if it still is.
bool play_and_record(const PlayRecordRequest& request, PlayRecordResult& result,
                     std::string& error) {
    Session session;
    session.play = &request.play;
    session.loop = pa_threaded_mainloop_new();
    if (session.loop == nullptr) {
        error = "cannot make a PulseAudio main loop";
        return false;
    }
    session.context = pa_context_new(pa_threaded_mainloop_get_api(session.loop), "voice-delay");
    pa_context_set_state_callback(session.context, on_context_state, &session);
    // NOAUTOSPAWN makes a missing server an error instead of starting one. The lock is not needed
    // yet, since the loop's thread starts only with the second call.
    if (pa_context_connect(session.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(session.loop) < 0) {
        error = std::string("cannot reach PulseAudio: ") +
                pa_strerror(pa_context_errno(session.context));
        return false;
    }

    pa_threaded_mainloop_lock(session.loop);
    while (pa_context_get_state(session.context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(session.context))) {
            error = std::string("cannot reach PulseAudio: ") +
                    pa_strerror(pa_context_errno(session.context));
            pa_threaded_mainloop_unlock(session.loop);
            return false;
        }
        pa_threaded_mainloop_wait(session.loop);
    }

    // Both streams use the same rate and a single channel, so the server converts whatever the
    // devices use and positions in either stream compare sample for sample.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(kRate), 1};
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);

    // The recording is brought up before playback is even created, so that it is already running
    // when the first sample plays.
    session.record = pa_stream_new(session.context, "voice-delay record", &spec, nullptr);
    pa_stream_set_state_callback(session.record, on_stream_state, &session);
    pa_stream_set_read_callback(session.record, on_read, &session);
    pa_buffer_attr record_attr{};
    record_attr.maxlength = static_cast<std::uint32_t>(-1);
    // Small fragments make the recording arrive about every 10 ms.
    record_attr.fragsize = bytes_for_ms(10);
    if (pa_stream_connect_record(session.record, request.source.c_str(), &record_attr, flags) < 0 ||
        !wait_ready(session, session.record, error, "record")) {
        if (error.empty()) {
            error = "cannot record " + request.source;
        }
        pa_threaded_mainloop_unlock(session.loop);
        return false;
    }

    const bool playing = !request.play.empty();
    if (playing) {
        session.playback = pa_stream_new(session.context, "voice-delay play", &spec, nullptr);
        pa_stream_set_state_callback(session.playback, on_stream_state, &session);
        pa_stream_set_write_callback(session.playback, on_write, &session);
        pa_buffer_attr play_attr{};
        play_attr.maxlength = static_cast<std::uint32_t>(-1);
        // Generous: an underrun would move the played stream against the clock.
        play_attr.tlength = bytes_for_ms(500);
        // Leaves the amount buffered before playback starts to the server, as with minreq for the
        // size of its requests.
        play_attr.prebuf = static_cast<std::uint32_t>(-1);
        play_attr.minreq = static_cast<std::uint32_t>(-1);
        // A null name lets the server choose its default sink.
        const char* sink = request.sink ? request.sink->c_str() : nullptr;
        if (pa_stream_connect_playback(session.playback, sink, &play_attr, flags, nullptr,
                                       nullptr) < 0 ||
            !wait_ready(session, session.playback, error, "playback")) {
            if (error.empty()) {
                error = "cannot play into the sink";
            }
            pa_threaded_mainloop_unlock(session.loop);
            return false;
        }
    }
    pa_threaded_mainloop_unlock(session.loop);

    // Readings of both streams' clocks, taken together under the lock, while the played
    // stream runs.
    std::vector<ClockReading> readings;
    // With nothing to play this is just the tail. The deadline adds 10 seconds for startup and
    // delays: a 2 s file with a 1.5 s tail gives up after 13.5 s. It is what ends the run if a
    // stream stops moving.
    const double play_end_us =
        (static_cast<double>(request.play.size()) / kRate + request.tail_seconds) * 1e6;
    // Recorded after the end when playing; the whole recording when not.
    const std::size_t record_only_samples = static_cast<std::size_t>(request.tail_seconds * kRate);
    const auto give_up = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long>(play_end_us / 1000) + 10000);
    while (true) {
        // Sleeps without the lock, so the callbacks can go on feeding and draining the streams.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pa_threaded_mainloop_lock(session.loop);
        bool done = false;
        if (playing) {
            const auto played = stream_clock(session.playback, true);
            const auto recorded = stream_clock(session.record, false);
            // The two reports were measured at different instants, so each position is first
            // carried back to local time 0. Played 1.00 s at 5.00 s gives -4.00 s, recorded 1.30 s
            // at 5.01 s gives -3.71 s; the offset is 0.29 s, or 13920 samples.
            if (played && recorded) {
                // Each stream's position at local time 0, from its own report.
                const double offset_us = (recorded->position_us - recorded->at_us) -
                                         (played->position_us - played->at_us);
                readings.push_back({played->position_us * kRate / 1e6, offset_us * kRate / 1e6});
            }
            // Fresh reports for the next reading.
            for (pa_stream* stream : {session.playback, session.record}) {
                // The answer arrives later on the loop's thread, so it serves a later round.
                // Dropping the reference does not cancel the request.
                if (pa_operation* op = pa_stream_update_timing_info(stream, nullptr, nullptr)) {
                    pa_operation_unref(op);
                }
            }
            done = session.written >= request.play.size() + record_only_samples + kRate / 5;
        } else {
            done = session.recording.size() >= record_only_samples;
        }
        pa_threaded_mainloop_unlock(session.loop);
        if (done) {
            break;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            error = "the streams did not run to their end";
            return false;
        }
    }

    // The callbacks are still running, and on_read may be appending, so the recording is moved out
    // under the lock.
    pa_threaded_mainloop_lock(session.loop);
    result.recording = std::move(session.recording);
    pa_threaded_mainloop_unlock(session.loop);
    // Only a played run needs the clocks; a recording alone succeeds with no readings.
    if (playing && readings.empty()) {
        error = "the server gave no stream timing";
        return false;
    }
    result.readings = std::move(readings);
    return true;
}

std::optional<double> offset_during(const std::vector<ClockReading>& readings, double from,
                                    double to) {
    std::vector<double> during;
    for (const ClockReading& r : readings) {
        if (r.played >= from && r.played <= to) {
            during.push_back(r.offset);
        }
    }
    // A span too short to hold a reading borrows up to five from around its start. Sorting a copy
    // leaves the caller's readings in the order taken.
    if (during.empty()) {
        constexpr std::size_t kNearest = 5;
        std::vector<ClockReading> nearest = readings;
        std::sort(nearest.begin(), nearest.end(), [from](const auto& x, const auto& y) {
            return std::fabs(x.played - from) < std::fabs(y.played - from);
        });
        nearest.resize(std::min(nearest.size(), kNearest));
        for (const ClockReading& r : nearest) {
            during.push_back(r.offset);
        }
    }
    if (during.empty()) {
        return std::nullopt;
    }
    // The middle value keeps a single stray timing report from shifting the result, as it would
    // shift an average.
    return middle(std::move(during));
}

double offset_spread_ms(const std::vector<ClockReading>& readings) {
    if (readings.empty()) {
        return 0.0;
    }
    std::vector<double> offsets;
    for (const ClockReading& r : readings) {
        offsets.push_back(r.offset);
    }
    std::sort(offsets.begin(), offsets.end());
    // Cutting 5 percent at each end keeps rare stray reports out: of 100 sorted offsets, numbers
    // 95 and 5 (from 0) are compared. A single reading is compared with itself and gives 0.
    // Offsets are in samples, so 48 apart is 1 ms.
    return (offsets[offsets.size() * 95 / 100] - offsets[offsets.size() * 5 / 100]) * 1000.0 /
           kRate;
}

}  // namespace voice_delay
