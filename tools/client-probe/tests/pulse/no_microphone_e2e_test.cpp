// A machine without a microphone, end to end: B runs on a PulseAudio daemon that holds a
// null sink and no source, through a real dovrel. B still hears A, is told once that it has
// no microphone, and a microphone loaded later and chosen carries B's voice to A while B's
// playback stream stays the one it started with.

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/relay_e2e.hpp"
#include "pulse_setup.hpp"

namespace voice_e2e {
namespace {

using e2e::Json;
using namespace std::chrono_literals;

// As in the voice end-to-end test: the envelope of every utterance is found in the hearer's
// output, in time, at a plausible level.
constexpr double kMinPeak = 0.3;
constexpr double kMaxDelayMs = 800.0;
constexpr double kMinHeardDb = -45.0;
constexpr double kMaxHeardDb = -3.0;

class NoMicrophone : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_tools()) {
            GTEST_SKIP() << "needs espeak-ng, sox, pactl and PULSE_SERVER";
        }
        pulse = std::make_unique<PrivatePulse>(folder.path() / "daemon");
        ASSERT_TRUE(pulse->ready()) << "the private PulseAudio daemon did not start";
        devices = std::make_unique<PulseDevices>(pulse->server());
        speech = folder.path() / "speech.wav";
        ASSERT_TRUE(
            make_speech(speech, {"Hello there", "Seven bright voices", "Call me back"}, 0.7));
        server = std::make_unique<e2e::Dovrel>();
    }

    void TearDown() override {
        for (auto* p : {&b, &a}) {
            if (*p) {
                (*p)->run("quit");
                (*p)->finish(10s);
            }
        }
        devices.reset();
        pulse.reset();
    }

    std::unique_ptr<e2e::JsonProcess> probe(const std::string& name,
                                            const std::vector<std::string>& devices_chosen) {
        std::vector<std::string> argv{"/usr/bin/env", pulse->server(), e2e::binary("client-probe"),
                                      "--voice",      "--meters-ms",   "100"};
        argv.insert(argv.end(), devices_chosen.begin(), devices_chosen.end());
        return std::make_unique<e2e::JsonProcess>(argv, folder.path().string(),
                                                  (folder.path() / (name + ".stderr")).string());
    }

    // The playback streams on the sink: B's voice output, the only one that plays there.
    std::string streams_on_test_sink() const {
        const std::string sinks = pulse->pactl("list short sinks").output;
        std::istringstream sink_lines(sinks);
        std::string index;
        for (std::string line; std::getline(sink_lines, line);) {
            std::istringstream fields(line);
            std::string id, name;
            fields >> id >> name;
            if (name == "test") {
                index = id;
            }
        }
        std::string found;
        std::istringstream input_lines(pulse->pactl("list short sink-inputs").output);
        for (std::string line; std::getline(input_lines, line);) {
            std::istringstream fields(line);
            std::string id, sink;
            fields >> id >> sink;
            if (!index.empty() && sink == index) {
                found += id + " ";
            }
        }
        return found;
    }

    // Plays the speech into `feed` while recording `source`; expects every utterance heard.
    void expect_heard(const std::string& feed, const std::string& source) {
        const CommandRun measured =
            run(pulse->server() + " " + e2e::binary("voice-delay") + " --wav '" + speech.string() +
                "' --sink " + feed + " --source " + source + " --max-delay-ms " +
                std::to_string(static_cast<int>(kMaxDelayMs)));
        std::vector<Json> utterances;
        Json summary;
        std::istringstream lines(measured.output);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.front() == '{') {
                Json parsed = Json::parse(line);
                (parsed.contains("utterances") ? summary : utterances.emplace_back()) = parsed;
            }
        }
        ASSERT_FALSE(summary.is_null()) << measured.output;
        EXPECT_EQ(utterances.size(), 3U) << measured.output;
        for (const Json& u : utterances) {
            EXPECT_GE(u["peak"].get<double>(), kMinPeak) << u.dump();
            EXPECT_GE(u["delay_ms"].get<double>(), 0.0) << u.dump();
            EXPECT_LT(u["delay_ms"].get<double>(), kMaxDelayMs) << u.dump();
        }
        const double level = summary.value("level_db", -200.0);
        EXPECT_GE(level, kMinHeardDb);
        EXPECT_LE(level, kMaxHeardDb);
    }

    // Waits until the probe's output has played something and then been silent for half a
    // second: the join sounds are over.
    static void wait_for_quiet(e2e::JsonProcess& p) {
        ASSERT_TRUE(p.expect(
            "voice_meters", [](const Json& e) { return e["output_level"] > 0.0; }, 10s));
        for (int quiet = 0; quiet < 5;) {
            const auto meters = p.expect("voice_meters", {}, 10s);
            ASSERT_TRUE(meters);
            quiet = meters->at("output_level") == 0.0 ? quiet + 1 : 0;
        }
    }

    e2e::TempFolder folder;
    std::unique_ptr<PrivatePulse> pulse;
    std::unique_ptr<PulseDevices> devices;
    std::filesystem::path speech;
    std::unique_ptr<e2e::Dovrel> server;
    std::unique_ptr<e2e::JsonProcess> a;
    std::unique_ptr<e2e::JsonProcess> b;
};

TEST_F(NoMicrophone, TheUserHearsOthersIsToldOnceAndALaterMicrophoneTalks) {
    // B first, on the system's defaults while only the sink exists.
    b = probe("b", {});
    b->run("connect bob " + server->address());
    ASSERT_TRUE(b->expect("voice_ready"));
    const auto told = b->expect("voice_error");
    ASSERT_TRUE(told);
    EXPECT_EQ(told->at("text"), "Input device: No default input device available");
    wait_for_quiet(*b);
    const std::string b_playback = streams_on_test_sink();
    ASSERT_FALSE(b_playback.empty()) << "B plays on the sink";

    ASSERT_TRUE(devices->null_sink("feed_a"));
    ASSERT_TRUE(devices->microphone_over("feed_a", "mic_a"));
    ASSERT_TRUE(devices->null_sink("spk_a"));
    a = probe("a", {"--input-device", "mic_a", "--output-device", "spk_a"});
    a->run("connect alice " + server->address());
    ASSERT_TRUE(a->expect("voice_ready"));
    wait_for_quiet(*b);  // A's arrival sounds on B

    expect_heard("feed_a", "test.monitor");

    ASSERT_TRUE(devices->null_sink("feed_b"));
    ASSERT_TRUE(devices->microphone_over("feed_b", "mic_b"));
    b->run("input-device mic_b");
    expect_heard("feed_b", "spk_a.monitor");

    EXPECT_EQ(streams_on_test_sink(), b_playback) << "B's playback was never restarted";
    b->drain(200ms);
    EXPECT_EQ(b->of_type("voice_error").size(), 1U) << "told once";
    EXPECT_TRUE(a->of_type("voice_error").empty());
}

}  // namespace
}  // namespace voice_e2e
