// voice-delay's clocks on a sink's own monitor, where what is played is heard at once: each
// utterance must be found at no delay, never earlier (a real delay read as negative).

#include <gtest/gtest.h>

#include "heard_speech.hpp"
#include "private_pulse_test.hpp"

namespace voice_e2e {
namespace {

// The match is exact to a sample: a reading more than one sample early is a clock that runs
// ahead of the sound. Late readings are not judged here, since a loaded machine may delay the
// readings the clocks are taken from.
constexpr double kOneSampleMs = 1000.0 / 48000.0;

class VoiceDelayClock : public PrivatePulseTest {};

TEST_F(VoiceDelayClock, ASinksOwnMonitorHearsEachUtteranceAtNoDelay) {
    const auto speech = folder.path() / "speech.wav";
    ASSERT_TRUE(make_speech(speech, {"Hello there", "Call me back"}, 0.7));
    ASSERT_TRUE(devices->null_sink("spoken"));
    const Delays delays = measure_speech(pulse->server(), speech, "spoken", "spoken.monitor");
    ASSERT_EQ(delays.utterances.size(), 2U) << delays.output;
    for (const e2e::Json& u : delays.utterances) {
        EXPECT_GE(u["peak"].get<double>(), 0.99) << u.dump();
        EXPECT_GE(u["delay_ms"].get<double>(), -kOneSampleMs) << u.dump();
    }
}

}  // namespace
}  // namespace voice_e2e
