/*
 * Runs the real screen thread and plays the App's side of its channels. The constructor starts the
 * thread; after that the owner passes in network events through on_net_event and calls drain
 * regularly, which logs screen events and, during a share, periodic figures. The sharing state
 * follows the thread's own events, not the commands sent to it. Decoded frames feed the stamp
 * delays and the last picture, which finish writes out once the thread has ended and its remaining
 * events are taken.
 */
#include "screen_role.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <type_traits>

#include "video/quality.hpp"

namespace client_probe {
namespace {

using namespace std::chrono_literals;
using client::ScreenEvent;

double mono_ms(client::SteadyInstant at) {
    // steady_clock is CLOCK_MONOTONIC on Linux, the clock every event is stamped with.
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

bool write_png(const std::string& path, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
               std::uint32_t height) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Either allocation may have failed; the file is still closed and the destroy call below copes
    // with null pointers.
    bool ok = png != nullptr && info != nullptr;
    // libpng reports an error by jumping back here, where setjmp then returns non-zero. The else
    // branch turns that into a failure, and the cleanup below still runs.
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (std::uint32_t y = 0; y < height; ++y) {
            png_write_row(png, rgba.data() + std::size_t{y} * width * 4);
        }
        png_write_end(png, nullptr);
    } else {
        ok = false;
    }
    png_destroy_write_struct(&png, &info);
    // fclose comes first in the condition so that the file is closed even after a failure. Its
    // result counts too, because buffered data may reach the disk only now.
    return std::fclose(file) == 0 && ok;
}

// Nearest-rank percentile: the result is one of the values, never a blend. With 10 values, p =
// 0.95 gives ceil(9.5) = 10, the largest, and p = 0.50 gives the fifth smallest. The clamp keeps p
// = 0 on the first value. The list is taken by copy because it gets sorted.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace

std::optional<StampReading> parse_stamp_reading(const std::string& text) {
    StampReading reading;
    char tail = 0;
    unsigned block = 0;
    // The final %c catches trailing text: "0,0,8,1920,1080" converts five fields and is accepted,
    // while "0,0,8,1920,1080x" converts six and is refused. X and Y may be negative, but a zero
    // block or screen size is not allowed.
    if (std::sscanf(text.c_str(), "%d,%d,%u,%u,%u%c", &reading.layout.x, &reading.layout.y, &block,
                    &reading.screen_width, &reading.screen_height, &tail) != 5 ||
        block == 0 || reading.screen_width == 0 || reading.screen_height == 0) {
        return std::nullopt;
    }
    reading.layout.block = block;
    return reading;
}

ScreenRole::ScreenRole(const ScreenOptions& options, client::ScreenThreadInputs inputs,
                       platform::Receiver<client::ScreenEvent> events,
                       platform::Sender<client::ScreenCommand> commands,
                       platform::Sender<client::NetCommand> net, EventLog& log, Users& users)
    : options_(options),
      events_(std::move(events)),
      commands_(std::move(commands)),
      net_(std::move(net)),
      log_(log),
      users_(users),
      stats_(inputs.stats) {
    // Started in the constructor body, when all members the thread's lambda touches exist, and
    // after stats_ was copied from the inputs that are moved away here. The flag is set once the
    // entry function has returned, which tells finish that it can stop waiting.
    thread_ = std::jthread([this, inputs = std::move(inputs)]() mutable {
        client::screen_thread_entry(std::move(inputs));
        thread_done_ = true;
    });
}

// Does nothing more if the owner has already called finish.
ScreenRole::~ScreenRole() {
    finish();
}

void ScreenRole::on_net_event(const client::NetEvent& event) {
    using client::NetEvent;
    // Both events mean the server no longer carries the share. The sharing_ flag is left alone
    // here; it clears when the screen thread answers with ShareStopped.
    const bool drops_share = std::holds_alternative<NetEvent::ShareDenied>(event.payload) ||
                             std::holds_alternative<NetEvent::Disconnected>(event.payload);
    if (drops_share && sharing_) {
        (void)commands_.send(client::ScreenCommand(client::ScreenCommand::StopShare{}));
    }
    if (const auto* started = std::get_if<NetEvent::PeerShareStarted>(&event.payload)) {
        // An unresolved name yields an empty optional, which never equals an id, so nothing is
        // subscribed until the name is known.
        if (options_.watch && users_.resolve(*options_.watch) == started->id) {
            (void)net_.send(client::NetCommand(client::NetCommand::Subscribe{started->id}));
        }
    }
}

void ScreenRole::drain() {
    while (auto event = events_.try_recv()) {
        handle(std::move(*event.value));
    }
    const auto now = std::chrono::steady_clock::now();
    // The next time is counted from now, so a late call prints one line and does not make up for
    // missed seconds: after a gap of 3.5 s there is still a single line.
    if (sharing_ && now >= next_stats_) {
        print_share_stats();
        next_stats_ = now + 1s;
    }
}

void ScreenRole::handle(ScreenEvent event) {
    // Visited by non-const reference so that a frame's pixels can be moved out instead of copied.
    // An event type without a branch is dropped silently.
    std::visit(
        [this](auto& e) {
            using Event = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Event, ScreenEvent::ShareStarted>) {
                sharing_ = true;
                next_stats_ = std::chrono::steady_clock::now() + 1s;
                log_.print("share_started", {{"quality", video::quality_label(e.quality)}});
            } else if constexpr (std::is_same_v<Event, ScreenEvent::ShareStopped>) {
                sharing_ = false;
                log_.print("share_stopped");
            } else if constexpr (std::is_same_v<Event, ScreenEvent::Error>) {
                log_.print("screen_error", {{"text", e.text}});
            } else if constexpr (std::is_same_v<Event, ScreenEvent::Frame>) {
                frame(std::move(e.frame));
            } else if constexpr (std::is_same_v<Event, ScreenEvent::PeerShareStarted>) {
                log_.print("screen_peer_share_started",
                           {{"id", e.id}, {"width", e.width}, {"height", e.height}});
            } else if constexpr (std::is_same_v<Event, ScreenEvent::PeerShareStopped>) {
                log_.print("screen_peer_share_stopped", {{"id", e.id}});
            }
        },
        event.payload);
}

void ScreenRole::frame(client::ViewerFrame frame) {
    const double decoded = mono_ms(frame.decoded_at);
    Json fields{{"peer", frame.peer},           {"seq", frame.seq},
                {"width", frame.width},         {"height", frame.height},
                {"keyframe", frame.keyframe},   {"encoded_bytes", frame.encoded_bytes},
                {"depth_ms", frame.depth_ms},   {"target_ms", frame.target_ms},
                {"jitter_ms", frame.jitter_ms}, {"received_mono_ms", mono_ms(frame.received_at)},
                {"decoded_mono_ms", decoded}};
    if (options_.read_stamp) {
        const StampReading& reading = *options_.read_stamp;
        // The size check keeps the reader inside the pixel buffer; a picture with too few bytes
        // counts as unreadable.
        const auto stamp =
            frame.rgba.size() >= std::size_t{frame.width} * frame.height * 4
                ? screen_stamp::read(frame.rgba.data(), frame.width, frame.height, reading.layout,
                                     reading.screen_width, reading.screen_height)
                : std::nullopt;
        if (stamp) {
            // The stamp holds the low 40 bits of the painter's millisecond clock.
            const auto decoded_whole = static_cast<std::uint64_t>(decoded);
            // Subtracting under the mask survives a wrap of the 40 bits. If the clock is at 2^40 +
            // 5 and the stamp was painted at 2^40 - 3, the low bits are 5 and the age is 8, which
            // leads back to the full time 2^40 - 3. The painter must use the same monotonic clock,
            // and so the same machine.
            const auto age =
                ((decoded_whole & screen_stamp::VALUE_MASK) - *stamp) & screen_stamp::VALUE_MASK;
            const double stamp_ms = static_cast<double>(decoded_whole - age);
            fields["stamp_mono_ms"] = stamp_ms;
            // Keeps the fraction of the decode time: decoded at 1000.7 with a stamp of 980 gives
            // 20.7 ms.
            fields["glass_ms"] = decoded - stamp_ms;
            glass_ms_.push_back(decoded - stamp_ms);
        } else {
            ++unreadable_;
            fields["stamp_mono_ms"] = nullptr;
        }
    }
    log_.print("frame", std::move(fields));
    // Moved last, since the stamp reader above still needs the pixels.
    last_rgba_ = std::move(frame.rgba);
    last_width_ = frame.width;
    last_height_ = frame.height;
}

// The figures are loaded one after another while the screen thread may be updating them, so a line
// is not one consistent snapshot. The quality is printed as null when there is none.
void ScreenRole::print_share_stats() {
    const auto quality = stats_.quality->get();
    log_.print("share_stats",
               {{"sharing", stats_.sharing->load()},
                {"frames_sent", stats_.frames_sent->load()},
                {"last_frame_bytes", stats_.last_frame_bytes->load()},
                {"encode_us", stats_.encode_us->load()},
                {"capture_us", stats_.capture_us->load()},
                {"quality", quality ? Json(video::quality_label(*quality)) : Json(nullptr)},
                {"viewer_loss_percent", stats_.viewer_loss_percent->load()},
                {"rtt_ms", stats_.rtt_ms->load()},
                {"viewers", stats_.viewers->load()},
                {"capture_rate_percent", stats_.capture_rate_percent->load()}});
}

void ScreenRole::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    (void)commands_.send(client::ScreenCommand(client::ScreenCommand::Shutdown{}));
    // The thread may wait on a full event channel: keep taking its events while it ends.
    while (!thread_done_) {
        // The short timeout makes the loop look at thread_done_ again even if no further event
        // arrives.
        if (auto event = events_.recv_timeout(2ms)) {
            handle(std::move(*event.value));
        }
    }
    thread_.join();
    // Events sent just before the thread ended may still be queued; taking them here lets a last
    // frame count in the picture and the summary below.
    while (auto event = events_.try_recv()) {
        handle(std::move(*event.value));
    }
    // Without any decoded picture no file is written. A failed write is reported, but finish has
    // no way to change the exit status.
    if (options_.dump_last && !last_rgba_.empty() &&
        !write_png(*options_.dump_last, last_rgba_, last_width_, last_height_)) {
        std::cerr << "client-probe: cannot write " << *options_.dump_last << "\n";
    }
    // The percentiles cover readable stamps only, while "frames" counts both kinds. If no stamp
    // was readable, all three figures are 0.
    if (options_.read_stamp) {
        log_.print("stamp_summary", {{"frames", glass_ms_.size() + unreadable_},
                                     {"unreadable", unreadable_},
                                     {"p50", percentile(glass_ms_, 0.50)},
                                     {"p95", percentile(glass_ms_, 0.95)},
                                     {"max", percentile(glass_ms_, 1.0)}});
    }
}

}  // namespace client_probe
