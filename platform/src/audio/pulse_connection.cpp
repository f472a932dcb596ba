/*
 * Connects to the PulseAudio server and reads from it which devices exist. Connection starts a
 * loop thread; its callers take LoopLock, issue a request and sleep in wait() until a callback on
 * that thread signals them. read_snapshot() does this over one short connection: it asks for the
 * defaults, the sinks and the sources in turn, and the callbacks fill a Snapshot through a shared
 * Gather. The two format functions at the end translate between the server's sample formats and
 * SampleFormat.
 */
#include "pulse_connection.hpp"

namespace platform::audio::pulse {

namespace {

void signal_loop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// A refused connection means that nothing listens where the server should be: the user has
// a sound server to start, not a device to pick.
std::string connect_failure(pa_context* context) {
    if (pa_context_errno(context) == PA_ERR_CONNECTIONREFUSED) {
        return "No sound server answers: start PulseAudio or PipeWire's pipewire-pulse";
    }
    return std::string("Cannot connect to the PulseAudio server: ") +
           pa_strerror(pa_context_errno(context));
}

}  // namespace

Connection::~Connection() {
    // Undoes however much of open() succeeded, so a failed open() needs no cleanup of its own.
    if (loop_ == nullptr) {
        return;
    }
    if (context_ != nullptr) {
        {
            // The lock ends with this inner scope: stopping the loop joins its thread, which would
            // deadlock if this thread still held the lock.
            LoopLock lock(loop_);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        context_ = nullptr;
    }
    if (started_) {
        pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
}

Result<void> Connection::open(const std::string& client_name) {
    // Call open() once per object: a second call would overwrite the handles the destructor has to
    // release.
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
        return fail("PulseAudio main loop could not be created");
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
        return fail("PulseAudio main loop could not be started");
    }
    started_ = true;
    LoopLock lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name.c_str());
    if (context_ == nullptr) {
        return fail("PulseAudio context could not be created");
    }
    pa_context_set_state_callback(context_, signal_loop, loop_);
    // NOAUTOSPAWN keeps the library from launching a server itself, so a missing one shows up as a
    // failed connection.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return fail(connect_failure(context_));
    }
    while (true) {
        pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) {
            return {};
        }
        if (!PA_CONTEXT_IS_GOOD(state)) {
            return fail(connect_failure(context_));
        }
        // Waiting gives up the lock so the loop thread can move the connection along, and takes it
        // again before returning; signal_loop wakes it at each state change.
        pa_threaded_mainloop_wait(loop_);
    }
}

std::string Connection::last_error() const {
    return context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "no connection";
}

void Connection::wait(pa_operation* operation) {
    if (operation == nullptr) {
        return;
    }
    // A signal may come for a single list entry, so the state is tested again after each wake.
    // Testing the context too ends the wait when the server goes away, which the caller must then
    // check for itself.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(operation);
}

namespace {

struct Gather {
    pa_threaded_mainloop* loop;
    Snapshot* snapshot;
};

void on_server(pa_context*, const pa_server_info* info, void* data) {
    auto* gather = static_cast<Gather*>(data);
    if (info != nullptr) {
        gather->snapshot->default_sink = info->default_sink_name ? info->default_sink_name : "";
        gather->snapshot->default_source =
            info->default_source_name ? info->default_source_name : "";
    }
    pa_threaded_mainloop_signal(gather->loop, 0);
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* gather = static_cast<Gather*>(data);
    // The list arrives one entry per call, and a last call with eol set carries no entry.
    if (eol == 0 && info != nullptr) {
        DeviceRecord record;
        record.is_sink = true;
        record.pa_name = info->name ? info->name : "";
        record.description = info->description ? info->description : "";
        record.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
        record.spec = info->sample_spec;
        gather->snapshot->sinks.push_back(std::move(record));
    }
    pa_threaded_mainloop_signal(gather->loop, 0);
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* gather = static_cast<Gather*>(data);
    if (eol == 0 && info != nullptr) {
        DeviceRecord record;
        record.pa_name = info->name ? info->name : "";
        record.description = info->description ? info->description : "";
        record.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        record.spec = info->sample_spec;
        gather->snapshot->sources.push_back(std::move(record));
    }
    pa_threaded_mainloop_signal(gather->loop, 0);
}

}  // namespace

Result<Snapshot> read_snapshot() {
    Connection connection;
    if (auto opened = connection.open("tavrune-devices"); !opened) {
        return opened.error();
    }
    Snapshot snapshot;
    Gather gather{connection.loop(), &snapshot};
    // Declared after the connection, so it is released before the connection's destructor stops
    // the loop.
    LoopLock lock(connection.loop());
    pa_context* context = connection.context();
    connection.wait(pa_context_get_server_info(context, on_server, &gather));
    connection.wait(pa_context_get_sink_info_list(context, on_sink, &gather));
    connection.wait(pa_context_get_source_info_list(context, on_source, &gather));
    // wait() returns no result, so a server lost midway has to be caught here, before a
    // half-filled snapshot is returned.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        return fail("Lost the PulseAudio server while listing devices: " + connection.last_error());
    }
    return snapshot;
}

SampleFormat offered_format(pa_sample_format_t own) {
    switch (own) {
        case PA_SAMPLE_U8:
        // A-law and mu-law take 8 bits but expand to 13 and 14, which I16 still holds.
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW:
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
            return SampleFormat::I16;
        default:
            return SampleFormat::F32;
    }
}

bool pulse_format_of(SampleFormat format, pa_sample_format_t& out) {
    switch (format) {
        case SampleFormat::U8:
            out = PA_SAMPLE_U8;
            return true;
        case SampleFormat::I16:
            out = PA_SAMPLE_S16LE;
            return true;
        case SampleFormat::I24:
            out = PA_SAMPLE_S24LE;
            return true;
        case SampleFormat::I32:
            out = PA_SAMPLE_S32LE;
            return true;
        case SampleFormat::F32:
            out = PA_SAMPLE_FLOAT32LE;
            return true;
        default:
            // out keeps its old value here, so it may be read only after true; U16, for example,
            // ends up here.
            return false;
    }
}

}  // namespace platform::audio::pulse
