/*
 * Drives the device callbacks by hand, without a device, and checks what passes between device
 * buffers and sample rings. For input, a test feeds a typed buffer and reads the ring's consumer
 * end; for output, it fills the producer end and inspects the buffer the callback wrote. The
 * fixtures keep the opposite ring end, the wake receiver and, where used, the shared statistics,
 * so side effects can be read after each call. Everything runs on the test's thread, so results
 * are complete once the callback returns.
 */
#include "audio/ring_callbacks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using platform::audio::InputData;
using platform::audio::OutputData;
using platform::audio::SampleFormat;

namespace {

// Holds the test's side of a microphone callback. The members have default initialisers, which run
// before the constructor body, so stats, controls and level already exist when the callback is
// given its share of them.
struct Mic {
    explicit Mic(std::size_t capacity, std::uint16_t channels, SampleFormat format) {
        auto [p, c] = audio::make_sample_ring(capacity);
        auto [ws, wr] = audio::make_wake_channel();
        consumer.emplace(std::move(c));
        wake.emplace(std::move(wr));
        callback = *audio::make_microphone_callback(
            format, {std::move(p), channels, std::move(ws), stats, controls, level});
    }
    // T has to be the sample type that `format` names, since the format is handed over separately
    // from the pointer. The size counts samples over all channels, not frames.
    template <typename T>
    void feed(std::vector<T> samples, SampleFormat format) {
        callback(InputData(format, samples.data(), samples.size()));
    }
    // Pops until the ring reports empty, so a later call returns only what was fed in between.
    std::vector<float> drain() {
        std::vector<float> out;
        while (auto s = consumer->pop()) {
            out.push_back(*s);
        }
        return out;
    }
    bool woke() { return wake->try_take(); }

    std::shared_ptr<audio::AudioStats> stats = std::make_shared<audio::AudioStats>();
    std::shared_ptr<audio::InputControls> controls =
        std::make_shared<audio::InputControls>(0.01f, 1.0f);
    // Starts at -1, which no rms can give, so a test can tell a level that was never written from
    // one written as 0.
    audio::SharedF32 level = audio::make_f32(-1.0f);
    std::optional<audio::RingConsumer> consumer;
    std::optional<audio::WakeReceiver> wake;
    platform::audio::InputCallback callback;
};

TEST(RingCallbacksMicrophone, MixesFramesToMonoAndConvertsEachFormat) {
    {
        Mic mic(16, 2, SampleFormat::F32);
        // Two stereo frames, (1, 0) and (0.5, 0.5), each average to 0.5.
        mic.feed<float>({1.0f, 0.0f, 0.5f, 0.5f}, SampleFormat::F32);
        EXPECT_EQ(mic.drain(), (std::vector<float>{0.5f, 0.5f}));
        EXPECT_TRUE(mic.woke());
        EXPECT_FLOAT_EQ(mic.level->load(), 1.0f);  // 0.5 rms x 3, limited to 1
    }
    {
        Mic mic(16, 1, SampleFormat::I16);
        // Signed samples are divided by 32768, so the lowest value gives exactly -1 while the
        // highest stays just below 1.
        mic.feed<std::int16_t>({-32768, 32767, 0, 16384}, SampleFormat::I16);
        auto out = mic.drain();
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0], -1.0f);
        EXPECT_FLOAT_EQ(out[1], 32767.0f / 32768.0f);
        EXPECT_EQ(out[2], 0.0f);
        EXPECT_EQ(out[3], 0.5f);
    }
    {
        Mic mic(16, 1, SampleFormat::U16);
        // Unsigned samples are centred on 32768: 0 gives (0 - 32768) / 32768 = -1, and 65535 gives
        // 32767 / 32768.
        mic.feed<std::uint16_t>({0, 32768, 65535}, SampleFormat::U16);
        auto out = mic.drain();
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], -1.0f);
        EXPECT_EQ(out[1], 0.0f);
        EXPECT_FLOAT_EQ(out[2], 32767.0f / 32768.0f);
    }
}

TEST(RingCallbacksMicrophone, ShortLastFrameIsDividedByTheChannelCount) {
    Mic mic(16, 3, SampleFormat::F32);
    // Four samples on three channels make one full frame and one holding only 0.6. That one gives
    // 0.6 / 3 = 0.2, as if its absent channels were silent.
    mic.feed<float>({0.3f, 0.3f, 0.3f, 0.6f}, SampleFormat::F32);
    auto out = mic.drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(out[0], 0.3f);
    EXPECT_FLOAT_EQ(out[1], 0.2f);
    // rms of (0.3, 0.2) times 3
    EXPECT_NEAR(mic.level->load(), std::sqrt((0.09 + 0.04) / 2) * 3, 1e-5);
}

TEST(RingCallbacksMicrophone, FullRingDropsRestAndCountsOneOverrunPerBuffer) {
    Mic mic(3, 1, SampleFormat::F32);
    // Six mono frames meet three free slots. Three are lost, yet the overrun counter goes up by
    // one, because it counts buffers and not samples.
    mic.feed<float>({0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, SampleFormat::F32);
    EXPECT_EQ(mic.stats->input_overruns.load(), 1u);
    EXPECT_EQ(mic.drain().size(), 3u);
    EXPECT_TRUE(mic.woke());
    // The frame that found the ring full is counted in the level: 4 frames of 0.1.
    EXPECT_NEAR(mic.level->load(), 0.3, 1e-6);
}

TEST(RingCallbacksMicrophone, MutedWritesNothingReportsZeroAndSendsNoWake) {
    Mic mic(16, 1, SampleFormat::F32);
    // Set after the callback was built, so this also shows that the callback reads the shared
    // controls when it is called instead of keeping the value from its creation.
    mic.controls->muted = true;
    mic.feed<float>({0.5f, 0.5f}, SampleFormat::F32);
    EXPECT_TRUE(mic.drain().empty());
    EXPECT_EQ(mic.level->load(), 0.0f);
    EXPECT_FALSE(mic.woke());
}

TEST(RingCallbacksMicrophone, EmptyBufferKeepsLevelButWakes) {
    Mic mic(16, 1, SampleFormat::F32);
    // With no frames there is no mean to take, so the level keeps its starting -1, unlike the
    // muted case, which writes 0.
    mic.feed<float>({}, SampleFormat::F32);
    EXPECT_EQ(mic.level->load(), -1.0f);
    EXPECT_TRUE(mic.woke());
}

// The mirror image of Mic: the test keeps the producer end and the callback owns the consumer end
// of a 16-sample ring.
struct VoiceOut {
    VoiceOut(std::uint16_t channels, SampleFormat format) {
        auto [p, c] = audio::make_sample_ring(16);
        auto [ws, wr] = audio::make_wake_channel();
        producer.emplace(std::move(p));
        wake.emplace(std::move(wr));
        callback = *audio::make_voice_output_callback(
            format, {std::move(c), channels, std::move(ws), stats});
    }
    template <typename T>
    std::vector<T> play(std::size_t samples, SampleFormat format) {
        // Filled with 7, a value the callback does not write in these tests, so a sample left
        // alone can be told from one set to silence.
        std::vector<T> buffer(samples, T{7});
        OutputData data(format, buffer.data(), buffer.size());
        callback(data);
        return buffer;
    }
    std::shared_ptr<audio::AudioStats> stats = std::make_shared<audio::AudioStats>();
    std::optional<audio::RingProducer> producer;
    std::optional<audio::WakeReceiver> wake;
    platform::audio::OutputCallback callback;
};

TEST(RingCallbacksVoiceOutput, MissingSamplesAreSilenceCountedPerFrame) {
    VoiceOut out(2, SampleFormat::F32);
    // One mono sample fills both channels of the first of four frames, with 1.0 limited to 0.99.
    // The other three frames find the ring empty, which counts as 3 underruns and not 6 missing
    // samples.
    ASSERT_TRUE(out.producer->push(1.0f));
    auto buffer = out.play<float>(8, SampleFormat::F32);
    EXPECT_EQ(buffer, (std::vector<float>{0.99f, 0.99f, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(out.stats->output_underruns.load(), 3u);
    EXPECT_FLOAT_EQ(out.stats->output_level.load(), 1.0f);  // sqrt(0.99^2 / 4) * 3 > 1
    EXPECT_TRUE(out.wake->try_take());
}

TEST(RingCallbacksVoiceOutput, IntegerFormatsAtTheirLimits) {
    struct Case {
        float in;
        std::int16_t i16;
        std::uint16_t u16;
    };
    // Full scale is limited to 0.99 before scaling: 0.99 * 32768 = 32440.3, stored as 32440. The
    // unsigned format adds 32768 to the same result, so -0.5 becomes -16384 + 32768 = 16384.
    for (const Case& c : {Case{1.0f, 32440, 32440 + 32768}, Case{-1.0f, -32440, 32768 - 32440},
                          Case{0.0f, 0, 32768}, Case{-0.5f, -16384, 16384}}) {
        VoiceOut i16(1, SampleFormat::I16);
        ASSERT_TRUE(i16.producer->push(c.in));
        EXPECT_EQ(i16.play<std::int16_t>(1, SampleFormat::I16)[0], c.i16) << c.in;
        VoiceOut u16(1, SampleFormat::U16);
        ASSERT_TRUE(u16.producer->push(c.in));
        EXPECT_EQ(u16.play<std::uint16_t>(1, SampleFormat::U16)[0], c.u16) << c.in;
    }
}

TEST(RingCallbacksVoiceOutput, TrailingPartialFrameIsLeftUntouched) {
    VoiceOut out(2, SampleFormat::I16);
    // Five samples on two channels are two whole frames and one sample over. The empty ring turns
    // the frames into silence, and the fifth sample keeps its 7.
    auto buffer = out.play<std::int16_t>(5, SampleFormat::I16);
    EXPECT_EQ(buffer, (std::vector<std::int16_t>{0, 0, 0, 0, 7}));
    EXPECT_EQ(out.stats->output_underruns.load(), 2u);
    EXPECT_EQ(out.stats->output_level.load(), 0.0f);
}

TEST(RingCallbacksVoiceOutput, QuietLevelFollowsRms) {
    VoiceOut out(1, SampleFormat::F32);
    // Squaring removes the alternating sign, so the rms is 0.1 and the level 0.1 * 3 = 0.3. Four
    // samples for four mono frames leave no underrun.
    for (float x : {0.1f, -0.1f, 0.1f, -0.1f}) {
        ASSERT_TRUE(out.producer->push(x));
    }
    out.play<float>(4, SampleFormat::F32);
    EXPECT_NEAR(out.stats->output_level.load(), 0.3, 1e-6);
    EXPECT_EQ(out.stats->output_underruns.load(), 0u);
}

// Like VoiceOut, but the ring carries left and right samples as pairs, and the callback is given
// no statistics to count in.
struct StreamOut {
    StreamOut(std::uint16_t channels, SampleFormat format) {
        auto [p, c] = audio::make_sample_ring(16);
        auto [ws, wr] = audio::make_wake_channel();
        producer.emplace(std::move(p));
        wake.emplace(std::move(wr));
        callback =
            *audio::make_stream_output_callback(format, {std::move(c), channels, std::move(ws)});
    }
    std::optional<audio::RingProducer> producer;
    std::optional<audio::WakeReceiver> wake;
    platform::audio::OutputCallback callback;
};

TEST(RingCallbacksStreamOutput, SpreadsStereoOverDeviceChannels) {
    {
        // Left and right go to the first two of six channels and the rest are set to 0. The 18
        // samples are three frames for two pairs, so the last frame is all silence; 2.0 comes out
        // limited to 0.99.
        StreamOut out(6, SampleFormat::F32);
        ASSERT_TRUE(out.producer->push_pair(0.25f, -0.5f));
        ASSERT_TRUE(out.producer->push_pair(2.0f, 0.1f));
        std::vector<float> buffer(18, 9.0f);
        OutputData data(SampleFormat::F32, buffer.data(), buffer.size());
        out.callback(data);
        EXPECT_EQ(buffer, (std::vector<float>{0.25f, -0.5f, 0, 0, 0, 0, 0.99f, 0.1f, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0}));
        EXPECT_TRUE(out.wake->try_take());
    }
    {
        StreamOut out(1, SampleFormat::I16);
        // A single channel gets the mean of the pair: (0.5 + 0) / 2 * 32768 = 8192. The second
        // frame has no pair and becomes 0.
        ASSERT_TRUE(out.producer->push_pair(0.5f, 0.0f));
        std::vector<std::int16_t> buffer(2, 7);
        OutputData data(SampleFormat::I16, buffer.data(), buffer.size());
        out.callback(data);
        EXPECT_EQ(buffer, (std::vector<std::int16_t>{8192, 0}));
    }
    {
        // Shorter than one frame: only the wake.
        StreamOut out(2, SampleFormat::U16);
        ASSERT_TRUE(out.producer->push_pair(0.5f, 0.5f));
        std::vector<std::uint16_t> buffer(1, 7);
        OutputData data(SampleFormat::U16, buffer.data(), buffer.size());
        out.callback(data);
        EXPECT_EQ(buffer[0], 7);
        // The size counts samples, so 2 means the whole pair is still waiting for the next buffer.
        EXPECT_EQ(out.producer->size(), 2u);
        EXPECT_TRUE(out.wake->try_take());
    }
}

TEST(RingCallbacksLoopback, KeepsWholePairsAndCountsOverrunOnce) {
    auto stats = std::make_shared<audio::AudioStats>();
    // Five slots hold two pairs and leave one free. Writing half of the third pair there would
    // swap left and right for everything read afterwards.
    auto [p, consumer] = audio::make_sample_ring(5);
    auto callback = *audio::make_loopback_callback(SampleFormat::I16, {std::move(p), 3, stats});
    // Three 3-channel frames; the third channel is ignored; only two pairs fit in 5 slots.
    std::vector<std::int16_t> buffer{-32768, 16384, 99, 0, 8192, 99, 16384, 16384, 99};
    callback(InputData(SampleFormat::I16, buffer.data(), buffer.size()));
    EXPECT_EQ(stats->input_overruns.load(), 1u);
    std::vector<float> out(8);
    // `out` has room for 8, so the 4 returned is what the ring held and not a limit set by the
    // reader.
    ASSERT_EQ(consumer.pop_into(out), 4u);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.25f);

    auto [p1, mono_consumer] = audio::make_sample_ring(8);
    auto mono = *audio::make_loopback_callback(SampleFormat::U16, {std::move(p1), 1, stats});
    // 49152 lies 16384 above the centre of 32768, which gives 0.5.
    std::vector<std::uint16_t> samples{0, 49152};
    mono(InputData(SampleFormat::U16, samples.data(), samples.size()));
    ASSERT_EQ(mono_consumer.pop_into(out), 4u);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], -1.0f);  // a one-channel device gives its sample to both sides
    EXPECT_EQ(out[2], 0.5f);
    EXPECT_EQ(out[3], 0.5f);
}

// The factories return an empty result for a sample format they do not handle, so a caller has to
// test it before dereferencing, which the fixtures above skip because they pass only handled
// formats.
TEST(RingCallbacks, OtherFormatsHaveNoCallback) {
    auto [p, c] = audio::make_sample_ring(4);
    auto [ws, wr] = audio::make_wake_channel();
    auto stats = std::make_shared<audio::AudioStats>();
    EXPECT_FALSE(audio::make_voice_output_callback(SampleFormat::I32,
                                                   {std::move(c), 1, std::move(ws), stats}));
    EXPECT_FALSE(audio::make_loopback_callback(SampleFormat::F64, {std::move(p), 2, stats}));
}

}  // namespace
