// Voice from one client to another through a real dovrel on loopback, on the private
// PulseAudio daemon: two client-probe --voice processes, A speaking into a microphone fed
// with espeak-ng speech, B's output recorded by voice-delay.

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/relay_e2e.hpp"
#include "heard_speech.hpp"
#include "pulse_setup.hpp"

namespace voice_e2e {
namespace {

using e2e::Json;
using namespace std::chrono_literals;

class VoiceEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_tools()) {
            GTEST_SKIP() << "needs espeak-ng, sox, pactl and PULSE_SERVER";
        }
        // Appended rather than "_" + ..., which GCC 12 at -O3 misreads as an overlapping copy.
        std::string tag = "_";
        tag += std::to_string(::getpid());
        feed_a = "feed_a" + tag;
        mic_a = "mic_a" + tag;
        spk_a = "spk_a" + tag;
        spk_b = "spk_b" + tag;
        silent_b = "silent_b" + tag;
        ASSERT_TRUE(devices.null_sink(feed_a));
        ASSERT_TRUE(devices.microphone_over(feed_a, mic_a));
        ASSERT_TRUE(devices.null_sink(spk_a));
        ASSERT_TRUE(devices.null_sink(spk_b));
        ASSERT_TRUE(devices.silent_source(silent_b));
        speech = folder.path() / "speech.wav";
        ASSERT_TRUE(
            make_speech(speech, {"Hello there", "Seven bright voices", "Call me back"}, 0.7));
        server = std::make_unique<e2e::Dovrel>();
        a = probe("a", mic_a, spk_a);
        a->run("connect alice " + server->address());
        ASSERT_TRUE(a->expect("voice_ready", {}, 10s));
        b = probe("b", silent_b, spk_b);
        b->run("connect bob " + server->address());
        ASSERT_TRUE(b->expect("voice_ready", {}, 10s));
        // B's own join sound plays first; the measurements start once it is over.
        wait_for_quiet(*b);
        ASSERT_TRUE(a->expect("user_joined", {}, 5s));
        a_id = a->id();
    }

    void TearDown() override {
        for (auto* p : {&b, &a}) {
            if (*p) {
                (*p)->run("quit");
                (*p)->finish(10s);
            }
        }
    }

    std::unique_ptr<e2e::JsonProcess> probe(const std::string& name, const std::string& input,
                                            const std::string& output) {
        return std::make_unique<e2e::JsonProcess>(
            std::vector<std::string>{e2e::binary("client-probe"), "--voice", "--input-device",
                                     input, "--output-device", output, "--meters-ms", "100"},
            folder.path().string(), (folder.path() / (name + ".stderr")).string());
    }

    // Plays the speech into A's microphone feed while recording `sink`'s monitor.
    Delays play_and_measure(const std::string& sink) {
        return measure_speech("", speech, feed_a, sink + ".monitor");
    }

    e2e::TempFolder folder;
    PulseDevices devices;
    std::string feed_a, mic_a, spk_a, spk_b, silent_b;
    std::filesystem::path speech;
    std::unique_ptr<e2e::Dovrel> server;
    std::unique_ptr<e2e::JsonProcess> a;
    std::unique_ptr<e2e::JsonProcess> b;
    std::uint64_t a_id = 0;
};

TEST_F(VoiceEndToEnd, SpeechReachesTheOtherClientAndSpeakingIsReported) {
    const Delays delays = play_and_measure(spk_b);
    expect_heard(delays);
    std::uint64_t deepest = 0;
    for (const Json& m : b->of_type("voice_meters")) {
        deepest = std::max(deepest, m["buffer_depth_ms"].get<std::uint64_t>());
    }
    // Each side's lines carry its running engine's own counts of lost samples and packets.
    for (auto* side : {&a, &b}) {
        const std::vector<Json> meters = (*side)->of_type("voice_meters");
        ASSERT_FALSE(meters.empty());
        for (const char* count : {"input_overruns", "output_underrun_frames", "frames_dropped"}) {
            EXPECT_TRUE(meters.back().contains(count) && meters.back()[count].is_number_unsigned())
                << meters.back().dump();
        }
        std::cout << ((*side) == a ? "A" : "B") << " counts " << meters.back().dump() << "\n";
    }
    std::cout << "mouth-to-ear " << delays.summary.dump() << ", B's deepest buffer_depth_ms "
              << deepest << "\n";
    EXPECT_TRUE(a->expect("voice_speaking", [](const Json& e) { return e["speaking"] == true; }));
    EXPECT_TRUE(b->expect("peer_speaking",
                          [&](const Json& e) { return e["id"] == a_id && e["speaking"] == true; }));
}

TEST_F(VoiceEndToEnd, MissingMicrophoneIsReportedAndAChangeBackRestoresTheVoice) {
    a->run("input-device nowhere");
    const auto error = a->expect("voice_error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->at("text").get<std::string>().rfind("Input device: ", 0), 0U) << error->dump();
    a->run("input-device " + mic_a);
    expect_heard(play_and_measure(spk_b));
    EXPECT_FALSE(a->expect("voice_error", {}, 100ms));
}

}  // namespace
}  // namespace voice_e2e
