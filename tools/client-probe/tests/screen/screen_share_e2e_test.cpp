// A share through a real dovrel: the sharer's probe captures a private Xvfb on which
// screen-stamp paints the time, the viewer's probe decodes it; each probe plays and records
// sound on a PulseAudio daemon of its own, so the sharer's loopback never hears the viewer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/private_pulse.hpp"
#include "e2e/relay_e2e.hpp"
#include "protocol/video.hpp"
#include "raw_h264.hpp"
#include "spawn/child.hpp"
#include "ui/png.hpp"
#include "ui/testing/x_server.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::binary;
using e2e::Json;
using e2e::JsonProcess;

std::string shell(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(("{ " + command + "; } 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    ::pclose(pipe);
    return output;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A private PulseAudio daemon with one null sink "test" as its default.
class PulseDaemon {
  public:
    PulseDaemon() {
        const std::string dir = folder_.path().string();
        server_ = "unix:" + dir + "/pulse/native";
        daemon_ = e2e::start_private_pulse(folder_.path());
        if (!daemon_) {
            return;
        }
        for (int i = 0; i < 100 && daemon_->running() && !ready(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ~PulseDaemon() {
        if (daemon_) {
            daemon_->stop(5s);
        }
    }

    bool ready() const { return pactl("info").find("Server Name") != std::string::npos; }
    std::string pulse_server() const { return "PULSE_SERVER=" + server_; }
    std::string pactl(const std::string& arguments) const {
        return shell(pulse_server() + " pactl " + arguments);
    }
    std::string run(const std::string& command) const {
        return shell(pulse_server() + " " + command);
    }
    const std::filesystem::path& folder() const { return folder_.path(); }

  private:
    e2e::TempFolder folder_;
    std::string server_;
    std::optional<spawn::Child> daemon_;
};

// Where screen-stamp paints and what it fills, in screen pixels.
constexpr int STAMP_X = 16;
constexpr int STAMP_Y = 16;
constexpr int STAMP_BLOCK = 12;
constexpr int RED_X = 600;
constexpr int RED_Y = 400;

struct ShareSetup {
    explicit ShareSetup(int width = 1280, int height = 720)
        : width(width), height(height), x({width, height}) {
        stamp.emplace(
            std::vector<std::string>{
                "/usr/bin/env", "DISPLAY=" + x.display(), binary("screen-stamp"), "--x",
                std::to_string(STAMP_X), "--y", std::to_string(STAMP_Y), "--block",
                std::to_string(STAMP_BLOCK), "--rate", "250", "--fill",
                std::to_string(RED_X) + "," + std::to_string(RED_Y) + ",80,80,E02010"},
            server.folder().string(), (server.folder() / "stamp.txt").string());
    }

    JsonProcess probe(const PulseDaemon& pulse, const std::string& name,
                      std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"/usr/bin/env", pulse.pulse_server(),
                                         "DISPLAY=" + x.display(), binary("client-probe"),
                                         "--screen"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return JsonProcess(argv, server.folder().string(),
                           (server.folder() / (name + ".txt")).string());
    }
    std::string stamp_reading() const {
        return std::to_string(STAMP_X) + "," + std::to_string(STAMP_Y) + "," +
               std::to_string(STAMP_BLOCK) + "," + std::to_string(width) + "," +
               std::to_string(height);
    }
    std::string probe_log(const std::string& name) const {
        return read_file(server.folder() / (name + ".txt"));
    }

    int width;
    int height;
    ui::testing::XServer x;
    e2e::Dovrel server;
    PulseDaemon sharer_pulse;
    PulseDaemon viewer_pulse;
    std::optional<e2e::ChildProcess> stamp;
};

void connect(JsonProcess& probe, const std::string& name, const e2e::Dovrel& server) {
    probe.run("connect " + name + " " + server.address());
    ASSERT_TRUE(probe.expect("welcome", {}, 10s)) << name << " did not connect";
}

// The viewer's frames that arrive within `span` of its first one.
std::vector<Json> frames_within(JsonProcess& viewer, std::chrono::milliseconds span) {
    std::vector<Json> frames;
    const auto first = viewer.expect("frame", {}, 15s);
    if (!first) {
        return frames;
    }
    frames.push_back(*first);
    const double until = (*first)["decoded_mono_ms"].get<double>() + double(span.count());
    while (auto next = viewer.expect("frame", {}, 5s)) {
        if ((*next)["decoded_mono_ms"].get<double>() > until) {
            break;
        }
        frames.push_back(*next);
    }
    return frames;
}

TEST(ScreenShareEndToEnd, ArrivesWholeInOrderWithSoundAndEndsCleanly) {
    ShareSetup setup;
    ASSERT_TRUE(setup.sharer_pulse.ready() && setup.viewer_pulse.ready());
    const auto last_png = setup.server.folder() / "last.png";
    JsonProcess viewer = setup.probe(
        setup.viewer_pulse, "viewer",
        {"--watch", "S", "--read-stamp", setup.stamp_reading(), "--dump-last", last_png.string()});
    connect(viewer, "V", setup.server);
    JsonProcess sharer = setup.probe(setup.sharer_pulse, "sharer");
    connect(sharer, "S", setup.server);
    sharer.run("share 0 720p30");
    ASSERT_TRUE(sharer.expect("share_started", {}, 10s));

    // A tone into the sharer's speakers, recorded from the viewer's. Both last as long as the
    // sound may take to arrive on a loaded machine (seconds in a sanitizer build) plus the half
    // second measured: a window of the tone's length alone missed it there.
    constexpr int kToneSeconds = 10;
    const auto tone = setup.server.folder() / "tone.raw";
    {
        std::ofstream out(tone, std::ios::binary);
        for (int i = 0; i < 48000 * kToneSeconds; ++i) {
            const float v = 0.4F * std::sin(2.0F * 3.14159265F * 440.0F * float(i) / 48000.0F);
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    const auto heard = setup.server.folder() / "heard.raw";
    std::thread player([&] {
        setup.sharer_pulse.run("pacat --raw --format=float32le --rate=48000 --channels=2 " +
                               tone.string());
    });
    std::thread recorder([&] {
        setup.viewer_pulse.run(
            "timeout " + std::to_string(kToneSeconds) +
            " parec --device=test.monitor --raw --format=float32le --rate=48000 --channels=1 > " +
            heard.string());
    });

    const std::vector<Json> frames = frames_within(viewer, 6s);
    player.join();
    recorder.join();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front()["keyframe"].get<bool>());
    // The rate reached is a figure (bench/): a sanitizer build on a busy machine encodes far
    // below 30 per second and the network thread then drops frames it cannot pass on.
    std::printf("viewer: %zu frames in 6 s, seq %u to %u\n", frames.size(),
                frames.front()["seq"].get<std::uint32_t>(),
                frames.back()["seq"].get<std::uint32_t>());
    EXPECT_GE(frames.size(), 20U);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]["width"], 1280);
        EXPECT_EQ(frames[i]["height"], 720);
        if (i > 0) {
            EXPECT_GT(frames[i]["seq"].get<std::uint32_t>(),
                      frames[i - 1]["seq"].get<std::uint32_t>());
        }
    }

    // Sound: the tone's level (RMS 0.28 as played) reaches the viewer's sink, ducked or not
    // by nothing else; at least a tenth of it over the loudest half second.
    std::vector<float> samples(
        std::filesystem::exists(heard) ? std::filesystem::file_size(heard) / sizeof(float) : 0);
    std::ifstream(heard, std::ios::binary)
        .read(reinterpret_cast<char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    double loudest = 0.0;
    for (std::size_t start = 0; start + 24000 <= samples.size(); start += 4800) {
        double sum = 0.0;
        for (std::size_t i = start; i < start + 24000; ++i) {
            sum += double(samples[i]) * samples[i];
        }
        loudest = std::max(loudest, std::sqrt(sum / 24000.0));
    }
    std::printf("stream sound at the viewer: RMS %.3f over the loudest 0.5 s (played 0.283)\n",
                loudest);
    EXPECT_GT(loudest, 0.028);

    sharer.run("unshare");
    ASSERT_TRUE(sharer.expect("share_stopped", {}, 5s));
    EXPECT_TRUE(viewer.expect("screen_peer_share_stopped", {}, 5s));
    // The viewer's stream-sound playback closes.
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        closed =
            setup.probe_log("viewer").find("Stream audio output dropped") != std::string::npos &&
            setup.viewer_pulse.pactl("list short sink-inputs").empty();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(closed) << setup.viewer_pulse.pactl("list short sink-inputs");

    sharer.run("quit");
    viewer.run("quit");
    EXPECT_EQ(viewer.finish(10s), 0);
    const auto summary = viewer.expect("stamp_summary", {}, 1s);
    ASSERT_TRUE(summary);
    std::printf(
        "glass to glass over %d frames (%d unreadable): p50 %.1f ms, p95 %.1f ms, max "
        "%.1f ms\n",
        (*summary)["frames"].get<int>(), (*summary)["unreadable"].get<int>(),
        (*summary)["p50"].get<double>(), (*summary)["p95"].get<double>(),
        (*summary)["max"].get<double>());
    EXPECT_LT((*summary)["unreadable"].get<int>(), (*summary)["frames"].get<int>() / 10 + 1);

    // The colour painted on the sharer's screen, in the viewer's last picture.
    const std::string png = read_file(last_png);
    auto picture =
        ui::decode_png(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(picture.ok());
    ASSERT_EQ(picture->width, 1280);
    const std::uint8_t* pixel =
        &picture->pixels[(std::size_t(RED_Y + 40) * std::size_t(picture->width) + RED_X + 40) * 4];
    EXPECT_NEAR(pixel[0], 0xE0, 8);
    EXPECT_NEAR(pixel[1], 0x20, 8);
    EXPECT_NEAR(pixel[2], 0x10, 8);
}

TEST(ScreenShareEndToEnd, ViewerDisconnectingReleasesWhatItWatched) {
    ShareSetup setup;
    JsonProcess viewer = setup.probe(setup.viewer_pulse, "viewer", {"--watch", "S"});
    connect(viewer, "V", setup.server);
    JsonProcess sharer = setup.probe(setup.sharer_pulse, "sharer");
    connect(sharer, "S", setup.server);
    sharer.run("share 0 720p30");
    // Bounded by timeout, which signals its own unreaped child: a shell's `kill $!` could reach
    // a process that took the pid of a pacat already gone.
    setup.sharer_pulse.run(
        "timeout 3 pacat --raw --format=float32le --rate=48000 --channels=2 /dev/zero");
    ASSERT_TRUE(viewer.expect("frame", {}, 15s));
    bool playing = false;
    for (int i = 0; i < 100 && !playing; ++i) {
        playing = !setup.viewer_pulse.pactl("list short sink-inputs").empty();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(playing) << "the stream's sound never played at the viewer";

    viewer.run("disconnect");
    ASSERT_TRUE(viewer.expect("disconnected", {}, 5s));
    bool released = false;
    for (int i = 0; i < 100 && !released; ++i) {
        const std::string log = setup.probe_log("viewer");
        released = log.find("Session ended: releasing 1 watched stream") != std::string::npos &&
                   log.find("Stream audio output dropped") != std::string::npos &&
                   setup.viewer_pulse.pactl("list short sink-inputs").empty();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(released) << setup.probe_log("viewer");
    sharer.run("quit");
    viewer.run("quit");
}

TEST(ScreenShareEndToEnd, LargerScreenArrivesInThePresetsBox) {
    ShareSetup setup(2560, 1440);
    JsonProcess viewer = setup.probe(setup.viewer_pulse, "viewer", {"--watch", "S"});
    connect(viewer, "V", setup.server);
    JsonProcess sharer = setup.probe(setup.sharer_pulse, "sharer");
    connect(sharer, "S", setup.server);
    sharer.run("share 0 720p30");
    const std::vector<Json> frames = frames_within(viewer, 1s);
    ASSERT_FALSE(frames.empty());
    for (const Json& frame : frames) {
        EXPECT_EQ(frame["width"], 1280);
        EXPECT_EQ(frame["height"], 720);
    }
    sharer.run("quit");
    viewer.run("quit");
}

// The viewer's frames decoded from `from` (CLOCK_MONOTONIC ms, as the probes print it) for
// `span`; frames decoded earlier are skipped.
std::vector<Json> frames_decoded_in(JsonProcess& viewer, double from,
                                    std::chrono::milliseconds span) {
    std::vector<Json> frames;
    while (auto frame = viewer.expect("frame", {}, 5s)) {
        const double at = (*frame)["decoded_mono_ms"].get<double>();
        if (at > from + double(span.count())) {
            break;
        }
        if (at >= from) {
            frames.push_back(*frame);
        }
    }
    return frames;
}

// The sharer's statistics once they show the capture rate at `percent`. The viewer's frames are
// kept meanwhile: unread, they would fill its output and hold it up.
std::optional<Json> rate_reaches(JsonProcess& sharer, JsonProcess& viewer, int percent) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto stats = sharer.expect(
            "share_stats", [&](const Json& s) { return s["capture_rate_percent"] == percent; },
            100ms);
        if (stats) {
            return stats;
        }
        viewer.drain(100ms);
    }
    return std::nullopt;
}

// Four keyframe requests from the viewer, 600 ms apart: the relay forwards one request per
// sharer every 300 ms at most, and on a loaded machine two sent 300 ms apart may reach it closer
// together, so that the second is not forwarded.
void request_four_keyframes(JsonProcess& viewer) {
    for (int i = 0; i < 4; ++i) {
        viewer.run("keyframe S");
        viewer.run("wait 600");
    }
}

TEST(ScreenShareEndToEnd, RepeatedKeyframeRequestsLowerTheCaptureRate) {
    // A small screen is cheap to capture and encode, so that even a sanitizer build on a busy
    // machine reaches the preset's 30 per second before the rate is lowered.
    ShareSetup setup(320, 180);
    JsonProcess viewer = setup.probe(setup.viewer_pulse, "viewer", {"--watch", "S"});
    connect(viewer, "V", setup.server);
    JsonProcess sharer = setup.probe(setup.sharer_pulse, "sharer");
    connect(sharer, "S", setup.server);
    sharer.run("share 0 720p30");
    const auto first = viewer.expect("frame", {}, 15s);
    ASSERT_TRUE(first);
    // The frames of 3 s at the full rate, a second after the first one.
    const auto before =
        frames_decoded_in(viewer, (*first)["decoded_mono_ms"].get<double>() + 1000.0, 3s);

    // Four requests within 5 s lower the rate to 75 %, four more at least 2 s later to 50 %.
    request_four_keyframes(viewer);
    ASSERT_TRUE(rate_reaches(sharer, viewer, 75));
    viewer.run("wait 1500");
    request_four_keyframes(viewer);
    const auto lowered = rate_reaches(sharer, viewer, 50);
    ASSERT_TRUE(lowered);
    const auto after = frames_decoded_in(viewer, (*lowered)["mono_ms"].get<double>(), 3s);

    // At half the capture rate at most about half as many frames reach the viewer; a fifth
    // fewer leaves room for a machine that did not quite reach the full rate before.
    std::printf("viewer: %zu frames in 3 s at the full capture rate, %zu at half of it\n",
                before.size(), after.size());
    EXPECT_LT(after.size() * 5, before.size() * 4);
    sharer.run("quit");
    viewer.run("quit");
}

TEST(ScreenShareEndToEnd, AShareReplacedWhileRunningKeepsPlaying) {
    ShareSetup setup;
    JsonProcess viewer = setup.probe(setup.viewer_pulse, "viewer", {"--watch", "S"});
    connect(viewer, "V", setup.server);
    JsonProcess sharer = setup.probe(setup.sharer_pulse, "sharer");
    connect(sharer, "S", setup.server);
    sharer.run("share 0 720p30");
    const auto first = sharer.expect("share_started", {}, 10s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(viewer.expect("frame", {}, 15s));
    const auto before = frames_decoded_in(viewer, (*first)["mono_ms"].get<double>(), 6s);

    // Share again without stopping, as a second share dialog does.
    sharer.run("share 0 720p30");
    const auto second = sharer.expect("share_started", {}, 10s);
    ASSERT_TRUE(second);
    const auto after = frames_decoded_in(viewer, (*second)["mono_ms"].get<double>(), 6s);
    std::printf("viewer: %zu frames in the first share's 6 s, %zu in the replacing share's\n",
                before.size(), after.size());
    EXPECT_GE(after.size(), 20U);

    // After a stop the next share plays from a fresh stream.
    sharer.run("unshare");
    ASSERT_TRUE(viewer.expect("screen_peer_share_stopped", {}, 10s));
    sharer.run("share 0 720p30");
    const auto third = sharer.expect("share_started", {}, 10s);
    ASSERT_TRUE(third);
    EXPECT_FALSE(frames_decoded_in(viewer, (*third)["mono_ms"].get<double>(), 3s).empty());
    sharer.run("quit");
    viewer.run("quit");
}

// One frame as the chunk messages a sharer sends on the video channel, in hex for relay-probe.
std::vector<std::string> chunk_lines(const std::vector<std::uint8_t>& frame, std::uint32_t seq,
                                     std::uint16_t width, std::uint16_t height) {
    const auto packed = protocol::pack_video_frame(frame, {seq, width, height, true});
    std::vector<std::string> lines;
    if (!packed) {
        ADD_FAILURE() << "frame of " << frame.size() << " bytes not packable";
        return lines;
    }
    for (std::size_t i = 0; i < packed->chunk_count(); ++i) {
        std::string line = "raw 3 ";
        for (const std::uint8_t byte : packed->chunk(i)) {
            constexpr char digits[] = "0123456789abcdef";
            line += digits[byte >> 4];
            line += digits[byte & 0xF];
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

TEST(ScreenShareEndToEnd, APictureBeyondEveryPresetIsRefusedAndTheNextKeyframePlays) {
    ShareSetup setup;
    JsonProcess viewer = setup.probe(setup.viewer_pulse, "viewer", {"--watch", "H"});
    connect(viewer, "V", setup.server);
    JsonProcess hostile({binary("relay-probe"), "--server", setup.server.address(), "--name", "H"},
                        setup.server.folder().string(),
                        (setup.server.folder() / "hostile.txt").string());
    ASSERT_TRUE(hostile.expect("welcome", {}, 10s));
    hostile.run("share 4096 2304");
    ASSERT_TRUE(hostile.expect("keyframe_request", {}, 15s)) << "the viewer did not subscribe";

    using video::codec::test::RawH264Encoder;
    for (const auto& line :
         chunk_lines(RawH264Encoder(4096, 2304, AVCOL_SPC_BT709).encode_flat({63, 102, 240}), 0,
                     4096, 2304)) {
        hostile.run(line);
    }
    hostile.run("wait 500");
    for (const auto& line :
         chunk_lines(RawH264Encoder(1280, 720, AVCOL_SPC_BT709).encode_flat({63, 102, 240}), 1,
                     1280, 720)) {
        hostile.run(line);
    }
    const auto played = viewer.expect("frame", {}, 15s);
    ASSERT_TRUE(played) << setup.probe_log("viewer");
    EXPECT_EQ((*played)["seq"], 1);
    EXPECT_EQ((*played)["width"], 1280);
    EXPECT_NE(setup.probe_log("viewer").find("seq 0: decode failed: picture too large: 4096x2304"),
              std::string::npos)
        << setup.probe_log("viewer");
    hostile.run("quit");
    viewer.run("quit");
}

TEST(ScreenShareEndToEnd, UnknownMonitorIsReported) {
    ShareSetup setup;
    JsonProcess sharer = setup.probe(setup.sharer_pulse, "sharer");
    connect(sharer, "S", setup.server);
    sharer.run("share 5 720p30");
    const auto error = sharer.expect("screen_error", {}, 10s);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["text"], "Capture init: monitor index 5 not found");
    sharer.run("quit");
}

}  // namespace
