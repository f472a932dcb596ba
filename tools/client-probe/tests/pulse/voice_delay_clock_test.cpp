// voice-delay's clocks on a sink's own monitor, where what is played is heard at once: each
// utterance must be found at no delay, neither earlier (a real delay read as negative) nor
// later.

#include <gtest/gtest.h>

#include <cmath>

#include "heard_speech.hpp"
#include "private_pulse_test.hpp"

namespace voice_e2e {
namespace {

// The clocks agree to a few microseconds; the match is exact to a sample (0.02 ms).
constexpr double kMostErrorMs = 0.2;

class VoiceDelayClock : public PrivatePulseTest {};

TEST_F(VoiceDelayClock, ASinksOwnMonitorHearsEachUtteranceAtNoDelay) {
    const auto speech = folder.path() / "speech.wav";
    ASSERT_TRUE(make_speech(speech, {"Hello there", "Call me back"}, 0.7));
    ASSERT_TRUE(devices->null_sink("spoken"));
    const Delays delays = measure_speech(pulse->server(), speech, "spoken", "spoken.monitor");
    ASSERT_EQ(delays.utterances.size(), 2U) << delays.output;
    for (const e2e::Json& u : delays.utterances) {
        EXPECT_GE(u["peak"].get<double>(), 0.99) << u.dump();
        EXPECT_LE(std::fabs(u["delay_ms"].get<double>()), kMostErrorMs) << u.dump();
    }
}

}  // namespace
}  // namespace voice_e2e
