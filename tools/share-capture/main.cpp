// share-capture --seconds S --out FILE
// Captures S seconds of the default output device's sound as 20 ms stereo Opus packets,
// counted from the first packet (a sound server may take a moment to deliver), writes them
// to FILE and prints a summary of what was captured.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include "audio/stream/input.hpp"
#include "audio/stream/level.hpp"
#include "audio/stream/packet_file.hpp"

namespace {

using audio::stream::SystemAudioPacket;

// Bounds only the wait for the first packet; once one has arrived, the requested length decides
// when the loop ends. The count is also printed as seconds in the time-out message, so the unit
// must stay seconds.
constexpr auto kFirstPacketTimeout = std::chrono::seconds(10);

void print_summary(const std::vector<SystemAudioPacket>& packets, const audio::AudioStats& stats) {
    std::size_t gaps = 0;
    std::size_t largest = 0;
    std::size_t total = 0;
    bool uniform = true;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Counts breaks in the numbering, not lost packets: 5, 6, 9 is one gap although two
        // numbers are absent. A repeated or lower number counts as well.
        if (i > 0 && packets[i].seq != packets[i - 1].seq + 1) {
            ++gaps;
        }
        largest = std::max(largest, packets[i].data.size());
        total += packets[i].data.size();
        uniform = uniform && packets[i].channels == packets[0].channels &&
                  packets[i].frame_ms == packets[0].frame_ms;
    }
    std::printf("packets: %zu\n", packets.size());
    // Everything below reads the first or last packet or divides by the count, so an empty list
    // has to leave here.
    if (packets.empty()) {
        return;
    }
    std::printf("sequence: %u..%u, gaps: %zu\n", packets.front().seq, packets.back().seq, gaps);
    if (uniform) {
        std::printf("channels: %u\nframe_ms: %u\n", packets[0].channels, packets[0].frame_ms);
    } else {
        std::printf("channels: mixed\nframe_ms: mixed\n");
    }
    std::printf("largest packet: %zu bytes (limit %zu)\n", largest,
                audio::stream::kMaxStreamPacketBytes);
    // The cast keeps the fraction: 250 bytes over 4 packets print as 62.5, where integer division
    // would give 62.
    std::printf("average packet: %.1f bytes\n", static_cast<double>(total) / packets.size());
    std::printf("input overruns: %llu\n",
                static_cast<unsigned long long>(stats.input_overruns.load()));
    if (auto level = audio::stream::sounding_level_of_packets(packets)) {
        std::printf("level: %.1f dBFS over %zu sounding frames\n", level->dbfs,
                    level->sounding_frames);
    } else {
        std::printf("level: silent\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Records the computer's own sound as 20 ms stereo Opus packets"};
    double seconds = 3.0;
    std::string out;
    // Zero is accepted: the loop then ends right after the first batch, so the file still gets at
    // least one packet.
    app.add_option("--seconds", seconds, "How long to record")->check(CLI::Range(0.0, 3600.0));
    app.add_option("--out", out, "Packet file to write")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help prints and succeeds; a malformed command line exits with status 2.
        return app.exit(error) == 0 ? 0 : 2;
    }
    // Log lines go to standard error, the summary alone to standard output.
    spdlog::set_default_logger(spdlog::stderr_logger_mt("share-capture"));

    auto stats = std::make_shared<audio::AudioStats>();
    audio::stream::SystemAudioCapture capture(stats);
    if (auto started = start_system_capture(capture); !started) {
        std::fprintf(stderr, "share-capture: %s\n", started.error().message.c_str());
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    std::vector<SystemAudioPacket> packets;
    const auto started = Clock::now();
    std::optional<Clock::time_point> end;
    // The loop has two limits. Until a packet arrives, the time-out runs from the start; after
    // that, only the end time counts. With 3 seconds asked and the first packet seen at 400 ms, it
    // stops at about 3400 ms.
    while (end ? Clock::now() < *end : Clock::now() - started < kFirstPacketTimeout) {
        for (auto& packet : capture.take_packets()) {
            packets.push_back(std::move(packet));
        }
        // Runs once, since setting the end time makes the condition false from then on.
        if (!end && !packets.empty()) {
            end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
            std::printf("first packet after: %.0f ms\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        }
        // Polling every 5 ms looks several times per 20 ms packet without keeping a core busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop_system_capture(capture);
    // No end time means that no packet was taken before the time-out, so the program fails without
    // writing a file.
    if (!end) {
        std::fprintf(stderr, "share-capture: no sound arrived within %lld s\n",
                     static_cast<long long>(kFirstPacketTimeout.count()));
        return 1;
    }
    // Collects what was queued after the loop's last poll. It follows the stop and appends, so the
    // packets stay in the order they were taken.
    for (auto& packet : capture.take_packets()) {
        packets.push_back(std::move(packet));
    }
    if (auto written = audio::stream::write_packet_file(out, packets); !written) {
        std::fprintf(stderr, "share-capture: %s\n", written.error().message.c_str());
        return 1;
    }
    print_summary(packets, *stats);
    return 0;
}
