// bench-video-codec [--cpus N] [--frames N] [--preset NAME]: encodes a 2560 × 1440 screen-like
// moving sequence at each screen-share preset (or one) with the encoder the program would
// choose, decodes it back, and prints per preset: the RGBA→YUV conversion (scaling included)
// p50/p95, encode p50/p95/max per frame with keyframes apart, bytes per frame and the bit rate
// against the preset's, decode (YUV→RGBA included) p50/p95, and whether encoding keeps up with
// the frame interval. --cpus pins the process to N CPUs before FFmpeg starts, so the encoder's
// automatic thread count follows.

#include <sched.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <spdlog/spdlog.h>

#include "bench_support/cpus.hpp"
#include "bench_support/stats.hpp"
#include "screen_sequence.hpp"
#include "video/codec/decoder.hpp"
#include "video/codec/encoder.hpp"
#include "video/codec/ffmpeg_init.hpp"

namespace {

using bench_support::percentile;
using bench_support::pin_to_cpus;

using Clock = std::chrono::steady_clock;
using video::Quality;
using namespace video::codec;

constexpr std::uint32_t SOURCE_WIDTH = 2560;
constexpr std::uint32_t SOURCE_HEIGHT = 1440;

// Uses the steady clock, so a change of the system time during a run cannot bend a measurement.
// The result keeps its fraction: 1500 µs comes back as 1.5.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Gives 0 for an empty list, where max_element returns end() and reading it would be undefined.
// The delta list is empty when --frames is 1.
double largest(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

// Counts this process's threads through Linux's /proc, which has one numbered directory per thread
// under task. The "." and ".." entries add nothing. Gives 0 if the directory cannot be opened.
int thread_count() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return count;
}

// Runs one preset from start to end: each picture is encoded and its packets are decoded at once,
// and the figures are printed after the last one. On an error it writes the text to stderr and
// returns false without a partial report.
bool run_preset(Quality quality, std::uint32_t frames) {
    // Taken before the encoder and decoder exist, so that the difference after the first image
    // counts the threads started in between.
    const int threads_before = thread_count();
    auto selected = select_encoder(quality);
    if (!selected) {
        std::fprintf(stderr, "%s\n", selected.error().text().c_str());
        return false;
    }
    H264Encoder encoder = std::move(selected).value();
    auto opened = open_decoder();
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().text().c_str());
        return false;
    }
    H264Decoder decoder = std::move(opened).value();

    // Used only in the printed heading; the encoder is handed the picture at its full source size.
    const FrameSize out = fit_into_box(quality, SOURCE_WIDTH, SOURCE_HEIGHT);
    const std::uint32_t fps = video::quality_frame_rate(quality);
    const double interval_ms = 1000.0 / fps;
    const video::codec::test::ScreenSequence screen(SOURCE_WIDTH, SOURCE_HEIGHT);

    std::vector<double> convert_ms, delta_ms, key_ms, decode_ms;
    std::uint64_t total_bytes = 0;
    std::size_t largest_key = 0;
    std::uint32_t packets_out = 0;
    int encoder_threads = -1;
    double first_ms = 0;
    std::string threads_option = "?";

    for (std::uint32_t n = 0; n < frames; ++n) {
        // Multiplying in 64 bits before dividing keeps the rounding from adding up: at 60 fps the
        // frames 0, 1, 2 and 3 get 0, 16, 33 and 50 ms. The picture is also drawn here, outside
        // the timed part.
        CapturedImage image{screen.picture(n), std::uint64_t{n} * 1000 / fps, SOURCE_WIDTH,
                            SOURCE_HEIGHT};

        const auto encode_start = Clock::now();
        auto packets = encoder.encode(image);
        const double encode_time = ms_since(encode_start);
        if (!packets) {
            std::fprintf(stderr, "%s\n", packets.error().text().c_str());
            return false;
        }
        convert_ms.push_back(double(encoder.last_timings().convert_us) / 1000.0);
        // Looked at only after the first encode, because the session opens with the first image
        // and its threads are not there before.
        if (n == 0) {
            // Threads the session started (x264's pool and the scaler's), and what the context
            // was told.
            encoder_threads = thread_count() - threads_before;
            std::uint8_t* value = nullptr;
            // av_opt_get hands back a newly allocated string, which has to be released with
            // av_free once copied. The child search also reaches the codec's own options, and the
            // cast is needed because the call takes a non-const pointer. On failure the "?" stays.
            if (av_opt_get(const_cast<AVCodecContext*>(encoder.context()), "threads",
                           AV_OPT_SEARCH_CHILDREN, &value) >= 0) {
                threads_option = reinterpret_cast<char*>(value);
                av_free(value);
            }
        }
        // The loop below copes with no packet or several for one image, so the image counts as a
        // keyframe if any of its packets is one.
        bool any_key = false;
        for (const EncodedPacket& packet : *packets) {
            ++packets_out;
            total_bytes += packet.data.size();
            if (packet.keyframe) {
                any_key = true;
                largest_key = std::max(largest_key, packet.data.size());
            }
            // Timed per packet, so this list has as many entries as packets came out, not as
            // images went in.
            const auto decode_start = Clock::now();
            auto decoded = decoder.decode(packet);
            decode_ms.push_back(ms_since(decode_start));
            if (!decoded) {
                std::fprintf(stderr, "%s\n", decoded.error().text().c_str());
                return false;
            }
        }
        // The first image also pays for opening the session, so its time is reported apart instead
        // of raising the keyframe figures.
        if (n == 0) {
            first_ms = encode_time;
        } else {
            (any_key ? key_ms : delta_ms).push_back(encode_time);
        }
    }

    // The playing time of the sequence, not the time the run took: 600 frames at 30 fps are 20 s,
    // so 10,000,000 bytes would make 4000 kbit/s.
    const double seconds = double(frames) / fps;
    const double produced_kbps = double(total_bytes) * 8 / seconds / 1000;
    const double preset_kbps = double(video::quality_bit_rate(quality)) / 1000;
    // The verdict at the end covers delta frames and keyframes together; the first image is in
    // neither list and stays out of it.
    std::vector<double> all_encode = delta_ms;
    all_encode.insert(all_encode.end(), key_ms.begin(), key_ms.end());
    const double encode_p95 = percentile(all_encode, 0.95);

    std::printf(
        "%s  %ux%u -> %ux%u, %u frames, encoder %s, threads option %s, %d thread(s) "
        "started\n",
        std::string(video::quality_label(quality)).c_str(), SOURCE_WIDTH, SOURCE_HEIGHT, out.width,
        out.height, frames, encoder.name().c_str(), threads_option.c_str(), encoder_threads);
    std::printf("  RGBA->YUV conversion      p50 %6.2f  p95 %6.2f ms\n",
                percentile(convert_ms, 0.5), percentile(convert_ms, 0.95));
    std::printf("  first image (opens the session) %.2f ms\n", first_ms);
    std::printf("  encode, delta frames      p50 %6.2f  p95 %6.2f  max %6.2f ms  (%zu)\n",
                percentile(delta_ms, 0.5), percentile(delta_ms, 0.95), largest(delta_ms),
                delta_ms.size());
    std::printf("  encode, keyframes         p50 %6.2f  p95 %6.2f  max %6.2f ms  (%zu)\n",
                percentile(key_ms, 0.5), percentile(key_ms, 0.95), largest(key_ms), key_ms.size());
    // The mean is taken over packets, with 0 printed when none came out.
    std::printf("  bytes per frame           mean %8.0f  largest keyframe %zu\n",
                packets_out ? double(total_bytes) / packets_out : 0.0, largest_key);
    std::printf("  bit rate                  %8.0f kbit/s produced, preset %8.0f kbit/s\n",
                produced_kbps, preset_kbps);
    std::printf("  decode + YUV->RGBA        p50 %6.2f  p95 %6.2f ms\n", percentile(decode_ms, 0.5),
                percentile(decode_ms, 0.95));
    std::printf("  encode p95 (conversion included) %.2f ms of %.1f ms interval: %s\n", encode_p95,
                interval_ms, encode_p95 <= interval_ms ? "keeps up" : "CANNOT keep the frame rate");
    return true;
}

// Exits with 2 for a bad command line, while a failed run returns 1. Being noreturn, it lets the
// callers go on without a return of their own.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench-video-codec [--cpus N] [--frames N (>= 1)] [--preset "
                 "720p30|720p60|1080p30|1080p60|1440p30]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int cpus = 0;
    std::uint32_t frames = 600;
    std::optional<Quality> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so an argument in last place without one ends in the usage
        // text.
        if (i + 1 >= argc) {
            usage();
        }
        const std::string value = argv[++i];
        if (arg == "--cpus") {
            // Text that is not a number becomes 0 in atoi and is refused by the check below.
            cpus = std::atoi(value.c_str());
            if (cpus < 1) {
                usage();
            }
        } else if (arg == "--frames") {
            const long parsed = std::atol(value.c_str());
            // The range is checked while the value is still a long, so the cast to 32 bits below
            // cannot cut it.
            if (parsed < 1 || parsed > 100000) {
                usage();
            }
            frames = static_cast<std::uint32_t>(parsed);
        } else if (arg == "--preset") {
            only = video::parse_quality(value);
            if (!only) {
                usage();
            }
        } else {
            usage();
        }
    }
    // Before FFmpeg opens anything, so that x264's automatic thread count sees the pinning.
    if (cpus > 0 && !pin_to_cpus(cpus)) {
        std::fprintf(stderr, "cannot pin to %d CPU(s)\n", cpus);
        return 1;
    }
    spdlog::set_level(spdlog::level::off);
    init_ffmpeg();
    cpu_set_t mask;
    // Reads the mask back from the system, so the printed count is the one in force with or
    // without --cpus.
    sched_getaffinity(0, sizeof mask, &mask);
    std::printf("bench-video-codec: %d CPU(s), %u frames per preset\n", CPU_COUNT(&mask), frames);
    for (Quality quality : video::ALL_QUALITIES) {
        if (only && *only != quality) {
            continue;
        }
        // The first preset that fails ends the whole run; later ones are not tried.
        if (!run_preset(quality, frames)) {
            return 1;
        }
    }
    return 0;
}
