// Passes of the system-sound worker over a real loopback ring.

#include <vector>

#include <gtest/gtest.h>

#include "stream/system_audio_pipeline.hpp"

namespace audio::stream {
namespace {

// Counts the frames it is asked to encode.
class CountingEncoder final : public StereoFrameEncoder {
  public:
    platform::Result<std::size_t> encode(std::span<const float> frame,
                                         std::span<std::uint8_t> out) override {
        // Samples are interleaved, so this is the left sample of the frame's first pair and tells
        // where in the input the frame began.
        last_left_ = frame[0];
        out[0] = 1;
        ++frames_;
        return std::size_t{1};
    }
    int frames() const { return frames_; }
    float last_left() const { return last_left_; }

  private:
    int frames_ = 0;
    float last_left_ = 0.0f;
};

// Holds both outer ends of the worker: the test pushes samples into the ring and owns the packet
// receiver. The encoder is handed to the framer and the framer to the pipeline, so they are
// declared in that order and destroyed in reverse.
struct Rig {
    explicit Rig(std::optional<Resampler> converter = std::nullopt, std::size_t ring = 19200) {
        auto [producer_half, consumer] = make_sample_ring(ring);
        producer.emplace(std::move(producer_half));
        auto [tx, rx] = platform::bounded<SystemAudioPacket>(64);
        packets.emplace(std::move(rx));
        framer.emplace(encoder, std::move(tx));
        pipeline.emplace(std::move(consumer), *framer, std::move(converter));
    }
    // A full ring fails the test here. ASSERT_TRUE leaves only this function, so the caller
    // carries on after a failure.
    void fill(std::size_t samples, float value = 0.25f) {
        for (std::size_t i = 0; i < samples; ++i) {
            ASSERT_TRUE(producer->push(value));
        }
    }

    CountingEncoder encoder;
    std::optional<RingProducer> producer;
    std::optional<platform::Receiver<SystemAudioPacket>> packets;
    std::optional<SystemAudioFramer> framer;
    std::optional<SystemAudioPipeline> pipeline;
};

TEST(SystemAudioPipeline, At48kHzEachPassReadsAtMost1920SamplesAndMakesOnePacket) {
    Rig rig;
    EXPECT_EQ(rig.pipeline->pass_limit(), 1920u);
    // 5860 samples: three passes take 1920 each and the fourth takes 100. That one counts as
    // Worked though it completes no frame; Idle means that nothing was read.
    rig.fill(3 * 1920 + 100);
    for (int pass = 1; pass <= 3; ++pass) {
        EXPECT_EQ(rig.pipeline->pass(), PassResult::Worked);
        EXPECT_EQ(rig.encoder.frames(), pass);
    }
    EXPECT_EQ(rig.pipeline->pass(), PassResult::Worked);  // the last 100 samples
    EXPECT_EQ(rig.encoder.frames(), 3);
    EXPECT_EQ(rig.pipeline->pass(), PassResult::Idle);
}

TEST(SystemAudioPipeline, AnUnpairedSampleWaitsInTheRingForItsPartner) {
    Rig rig;
    rig.fill(1919);
    EXPECT_EQ(rig.pipeline->pass(), PassResult::Worked);  // 959 pairs
    EXPECT_EQ(rig.pipeline->pass(), PassResult::Idle);    // one sample alone
    rig.fill(1, 0.5f);
    // The ring now holds 1922 samples and the framer 1918. The pass reads 1920, which makes 3838
    // in all: one frame, and two samples short of a second.
    rig.fill(1920, 0.75f);
    EXPECT_EQ(rig.pipeline->pass(), PassResult::Worked);
    // The first frame ends with the pair that the lone sample and its partner make.
    EXPECT_EQ(rig.encoder.frames(), 1);
    // A second frame would have begun with 0.75.
    EXPECT_EQ(rig.encoder.last_left(), 0.25f);
}

TEST(SystemAudioPipeline, ConverterChunksFollowTheDeviceRate) {
    struct Case {
        std::uint32_t rate;
        std::size_t chunk;
        std::size_t pass_limit;
    };
    // A chunk is 20 ms of stereo frames, the rate divided by 50: 44100 gives 882. The pass limit
    // is twice that in samples, but at most 8192: 256000 would need 10240 and is capped.
    for (const Case& c : {Case{44100, 882, 1764}, Case{96000, 1920, 3840}, Case{192000, 3840, 7680},
                          Case{256000, 5120, 8192}}) {
        auto converter = make_system_sound_resampler(c.rate);
        ASSERT_TRUE(converter.ok()) << c.rate;
        EXPECT_EQ(converter->input_frames_next(), c.chunk) << c.rate;
        Rig rig(std::move(converter).value(), 4 * 8192);
        EXPECT_EQ(rig.pipeline->pass_limit(), c.pass_limit) << c.rate;
    }
}

// The 10240 samples of one chunk are read as 8192 and then 2048. The first pass leaves the chunk
// unfinished, so no frame is encoded, yet it reports Worked because it took samples from the ring.
TEST(SystemAudioPipeline, Above204800HzSeveralPassesFillOneChunk) {
    auto converter = make_system_sound_resampler(256000);
    ASSERT_TRUE(converter.ok());
    Rig rig(std::move(converter).value(), 4 * 8192);
    rig.fill(2 * 5120);                                   // one chunk: 5120 stereo frames
    EXPECT_EQ(rig.pipeline->pass(), PassResult::Worked);  // 8192 samples: not yet a chunk
    EXPECT_EQ(rig.encoder.frames(), 0);
    EXPECT_EQ(rig.pipeline->pass(), PassResult::Worked);  // the rest: 20 ms at 48 kHz
    EXPECT_EQ(rig.encoder.frames(), 1);
}

TEST(SystemAudioPipeline, At44100HzOneChunkMakesOne48kHzFrame) {
    auto converter = make_system_sound_resampler(44100);
    ASSERT_TRUE(converter.ok());
    Rig rig(std::move(converter).value());
    // 882 frames at 44100 Hz last 20 ms, which is 960 frames or 1920 samples at 48 kHz. The count
    // must keep step from the first chunk on, so a converter that held back output at its start
    // would fail here.
    for (int chunk = 1; chunk <= 5; ++chunk) {
        rig.fill(2 * 882);
        EXPECT_EQ(rig.pipeline->pass(), PassResult::Worked);
        EXPECT_EQ(rig.encoder.frames(), chunk);
    }
}

TEST(SystemAudioPipeline, OwnerGoneEndsThePass) {
    Rig rig;
    // Destroys the receiver. A whole frame has to follow, because the loss shows only when a
    // packet is sent.
    rig.packets.reset();
    rig.fill(1920);
    EXPECT_EQ(rig.pipeline->pass(), PassResult::Disconnected);
}

}  // namespace
}  // namespace audio::stream
