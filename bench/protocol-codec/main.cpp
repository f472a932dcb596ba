// Throughput of the hot protocol paths: video frames through pack and reassembly, and
// control-message decoding. Prints figures; checks nothing.

#include <chrono>
#include <cstdio>
#include <string>

#include "protocol/messages.hpp"
#include "protocol/video.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One frame buffer is packed again and again, and every chunk goes straight into the same
// reassembler, in order and without loss. The total time covers both halves; packing is also timed
// by itself, so the two rates can be compared.
void bench_reassembly(std::size_t frame_size, int frames) {
    protocol::Bytes frame(frame_size);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<std::uint8_t>(i);
    }
    protocol::Reassembler reassembler;
    std::size_t completed = 0;
    double pack_seconds = 0;
    const auto start = Clock::now();
    for (int n = 0; n < frames; ++n) {
        const auto pack_start = Clock::now();
        // The frame number rises with n, and the last field is true for n = 0, 60, 120 and so on.
        const auto packed = protocol::pack_video_frame(
            frame, {static_cast<std::uint32_t>(n), 1920, 1080, n % 60 == 0});
        pack_seconds += seconds_since(pack_start);
        // The packed result is used unchecked, so frame_size must be one that packing accepts; the
        // largest used here is MAX_FRAME_BYTES.
        for (std::size_t i = 0; i < packed->chunk_count(); ++i) {
            if (reassembler.push_chunk(1, packed->chunk(i))) {
                ++completed;
            }
        }
    }
    const double total = seconds_since(start);
    // 8,000 bytes times 20,000 frames are 160 MB; done in 0.5 s, that prints 320 MB/s.
    const double megabytes = static_cast<double>(frame_size) * frames / 1e6;
    std::printf(
        "video %7zu-byte frames: %d packed and reassembled (%zu complete) in %.3f s: "
        "%.0f frames/s, %.0f MB/s end to end, %.0f MB/s packing alone\n",
        frame_size, frames, completed, total, frames / total, megabytes / total,
        megabytes / pack_seconds);
}

// The same bytes are decoded each time. Failed decodes are timed as well, so an ok count below
// `count` means that the rate is not one of successful decodes.
void bench_decode(const char* name, const protocol::Bytes& message, int count) {
    std::size_t ok = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (protocol::decode_server_message(message).ok()) {
            ++ok;
        }
    }
    const double total = seconds_since(start);
    std::printf("decode %-28s %zu bytes x %d (%zu ok): %.2f M messages/s\n", name, message.size(),
                count, ok, count / total / 1e6);
}

}  // namespace

int main() {
    // Fewer rounds for larger frames keep the volumes comparable: 160 MB here and 200 MB in the
    // next call.
    bench_reassembly(8'000, 20'000);
    bench_reassembly(100'000, 2'000);
    bench_reassembly(protocol::MAX_FRAME_BYTES, 500);

    bench_decode("chat (100 characters)",
                 *protocol::encode(
                     protocol::ServerMessage{protocol::server::Chat{12345, std::string(100, 'a')}}),
                 1'000'000);
    protocol::server::Welcome welcome;
    for (std::uint64_t id = 1; id <= 100; ++id) {
        // The factor makes the ids large and spaced out, up to 100,000,300. The first user gets
        // 1,000,003, which is the own_id set below.
        welcome.users[id * 1'000'003] = "User" + std::to_string(id);
    }
    welcome.own_id = 1'000'003;
    bench_decode("welcome (100 users)", *protocol::encode(protocol::ServerMessage{welcome}),
                 50'000);
    bench_decode("stream feedback",
                 *protocol::encode(
                     protocol::ServerMessage{protocol::server::StreamFeedback{0.01F, 35.0F, 3}}),
                 2'000'000);
    return 0;
}
