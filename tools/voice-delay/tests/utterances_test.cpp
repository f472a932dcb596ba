// Where voice-delay finds a played utterance in a recording: never before it was played.

#include "utterances.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "play_record.hpp"

namespace voice_delay {
namespace {

// A second of noise bursts of 30 to 90 ms with gaps of 20 to 60 ms, like syllables: an
// envelope with sharp edges to match.
std::vector<float> syllables(unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0F, 0.3F);
    std::uniform_int_distribution<std::size_t> burst(30, 90), gap(20, 60);
    const std::size_t ms = kRate / 1000;
    std::vector<float> samples(kRate, 0.0F);
    for (std::size_t at = 0; at < samples.size();) {
        const std::size_t end = std::min(samples.size(), at + burst(random) * ms);
        for (; at < end; ++at) {
            samples[at] = noise(random);
        }
        at += gap(random) * ms;
    }
    return samples;
}

void add(std::vector<float>& into, const std::vector<float>& what, std::size_t at, float gain) {
    for (std::size_t i = 0; i < what.size() && at + i < into.size(); ++i) {
        into[at + i] += gain * what[i];
    }
}

// The speech is heard 60 ms late and degraded, as a starved capture leaves it; a cleaner copy
// before it was played, where nothing can be heard yet, stands for a chance likeness. However
// near or far before the speech's place that copy lies, the speech's own place is found.
TEST(MeasureUtterances, AMatchBeforeTheSpeechWasPlayedIsNotTaken) {
    const std::size_t lead = kRate / 2;  // silence before the utterance
    const auto speech = syllables(1);
    std::vector<float> played(lead, 0.0F);
    played.insert(played.end(), speech.begin(), speech.end());
    played.resize(played.size() + kRate / 2, 0.0F);
    const auto utterances = find_utterances(played);
    ASSERT_EQ(utterances.size(), 1U);

    const std::size_t ms = kRate / 1000;
    for (std::size_t early_ms : {1, 2, 5, 10, 12, 20, 40}) {
        SCOPED_TRACE(testing::Message() << "a likeness " << early_ms << " ms early");
        std::vector<float> recording(played.size() + kRate, 0.0F);
        add(recording, speech, lead + 60 * ms, 0.5F);
        add(recording, syllables(2), lead + 60 * ms, 0.4F);
        add(recording, speech, lead - early_ms * ms, 0.8F);

        const auto delays = measure_utterances(played, utterances, recording, {0.0}, 500.0);
        ASSERT_EQ(delays.size(), 1U);
        EXPECT_NEAR(delays[0].delay_ms, 60.0, 0.5);
    }
}

}  // namespace
}  // namespace voice_delay
