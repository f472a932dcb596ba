// A machine without a microphone, end to end: B runs on a PulseAudio daemon that holds a
// null sink and no source, through a real dovrel. B still hears A, is told once that it has
// no microphone, and a microphone loaded later and chosen carries B's voice to A while B's
// playback stream stays the one it started with.

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/relay_e2e.hpp"
#include "heard_speech.hpp"
#include "private_pulse_test.hpp"

namespace voice_e2e {
namespace {

using e2e::Json;
using namespace std::chrono_literals;

class NoMicrophone : public PrivatePulseTest {
  protected:
    void SetUp() override {
        if (!PrivatePulseTest::set_up()) {
            return;
        }
        speech = folder.path() / "speech.wav";
        ASSERT_TRUE(
            make_speech(speech, {"Hello there", "Seven bright voices", "Call me back"}, 0.7));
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

    // Plays the speech into `feed`, `speaker`'s microphone, while recording `source`, what
    // `hearer` plays; expects every utterance heard, and tells what both probes showed
    // meanwhile when one was not.
    void expect_heard(const std::string& feed, const std::string& source, e2e::JsonProcess& speaker,
                      e2e::JsonProcess& hearer) {
        const Delays delays = measure_speech(pulse->server(), speech, feed, source);
        std::ofstream(folder.path() / ("voice-delay-" + feed + ".out")) << delays.output;
        if (!voice_e2e::expect_heard(delays)) {
            speaker.drain(200ms);
            hearer.drain(200ms);
            ADD_FAILURE() << "while the speech played: speaker "
                          << meters_between(speaker, delays.begin_ms, delays.end_ms) << "; hearer "
                          << meters_between(hearer, delays.begin_ms, delays.end_ms)
                          << "\nvoice-delay:\n"
                          << delays.output;
        }
    }

    std::filesystem::path speech;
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

    {
        SCOPED_TRACE("B hears A");
        expect_heard("feed_a", "test.monitor", *a, *b);
    }

    ASSERT_TRUE(devices->null_sink("feed_b"));
    ASSERT_TRUE(devices->microphone_over("feed_b", "mic_b"));
    b->run("input-device mic_b");
    {
        SCOPED_TRACE("A hears B");
        expect_heard("feed_b", "spk_a.monitor", *b, *a);
    }

    EXPECT_EQ(streams_on_test_sink(), b_playback) << "B's playback was never restarted";
    b->drain(200ms);
    EXPECT_EQ(b->of_type("voice_error").size(), 1U) << "told once";
    EXPECT_TRUE(a->of_type("voice_error").empty());
}

}  // namespace
}  // namespace voice_e2e
