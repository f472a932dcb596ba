// Voice output start on the fake device backend: device choice, configuration, formats,
// the shares it installs, and the worker's output reaching the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/output/playback.hpp"
#include "output/frame_output.hpp"
#include "platform/audio/fake_host.hpp"

namespace {

using audio::output::OutputControls;
using audio::output::OutputRequest;
using audio::output::start_output;
using platform::audio::DeviceConfig;
using platform::audio::FakeDeviceSpec;
using platform::audio::FakeHost;
using platform::audio::FakeStream;
using platform::audio::SampleFormat;

// Starts voice output against a fake host and checks what reaches the fake device. The fixture
// owns the sending ends of the frame and sound channels; request packs the receiving ends, the
// volumes and the stats into an OutputRequest for start_output. From there frames pass through a
// worker and a ring to the stream, which a test pumps by hand, so tests that listen have to allow
// for the worker's timing. The last tests use the rate-converting FrameOutput directly on a ring,
// with no device or thread.
FakeDeviceSpec output_device(std::string name, std::uint32_t rate = 48000,
                             SampleFormat format = SampleFormat::F32, std::uint16_t channels = 2) {
    FakeDeviceSpec spec;
    spec.name = std::move(name);
    spec.output = DeviceConfig{rate, channels, format, std::nullopt};
    return spec;
}

// Keeps its own reference to the frame receiver, the volumes, the stats and the host. That lets a
// test inspect them after start_output has taken the request.
struct Fixture {
    Fixture() {
        host->set_default_output(output_device("Speakers"));
        auto [tx, rx] = audio::make_decoded_frame_channel();
        frames = std::move(tx);
        decoded = std::make_shared<audio::DecodedFrameReceiver>(std::move(rx));
        auto [sound_tx, sound_rx] = audio::make_sound_channel();
        sounds = std::move(sound_tx);
        sound_receiver = std::move(sound_rx);
    }

    // Can supply the sound channel once: the receiver is moved out, so a second request from the
    // same fixture carries none.
    OutputRequest request(std::optional<std::string> name = std::nullopt) {
        OutputRequest r;
        r.device_name = std::move(name);
        // Shared, not moved. The use count of decoded therefore tells whether anything started
        // from the request still holds the receiver.
        r.decoded = decoded;
        r.sounds = std::move(sound_receiver);
        // A moved-from optional still counts as holding a value, so it is emptied explicitly.
        sound_receiver.reset();
        r.volumes = volumes;
        r.stats = stats;
        r.output_volume = 0.8f;
        r.host = host;
        return r;
    }

    // The devices cover the default rate, two higher rates and, as Pro, a sample format that
    // playback refuses.
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(
        std::vector<FakeDeviceSpec>{},
        std::vector<FakeDeviceSpec>{output_device("Speakers"), output_device("Headset", 96000),
                                    output_device("Studio", 192000),
                                    output_device("Pro", 48000, SampleFormat::I32)});
    // This channel is a placeholder whose receiver is dropped at once; the constructor body puts
    // the real sender in its place. The same goes for sounds.
    audio::DecodedFrameSender frames = audio::make_decoded_frame_channel().first;
    std::shared_ptr<audio::DecodedFrameReceiver> decoded;
    audio::SoundSender sounds = audio::make_sound_channel().first;
    std::optional<audio::SoundReceiver> sound_receiver;
    std::shared_ptr<audio::PeerVolumeTable> volumes = std::make_shared<audio::PeerVolumeTable>();
    std::shared_ptr<audio::AudioStats> stats = std::make_shared<audio::AudioStats>();
    // Starts at 1.5 and deafened, values that differ from the 0.8 and false a start must install,
    // so a start that left the old ones in place would show.
    OutputControls controls{audio::make_f32(1.5f), audio::make_flag(true)};
};

// Pumps 10 ms output buffers until one carries sound or a second passes.
float loudest_buffer(FakeStream& stream) {
    std::vector<float> buffer(480 * stream.config().channels);
    // 200 attempts with 5 ms of sleep make up the second. The sleep gives the worker thread time
    // to fill the ring.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Cleared before each pump, so samples from an earlier attempt cannot be taken for new
        // sound.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        stream.pump_output(std::span<float>(buffer));
        float peak = 0.0f;
        for (float s : buffer) {
            peak = std::max(peak, std::fabs(s));
        }
        if (peak > 0.01f) {
            // The peak of the first audible buffer, not of the loudest one in the whole second.
            return peak;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0.0f;
}

TEST(PlaybackOutputStart, DeviceChoiceAndItsErrors) {
    struct Case {
        const char* what;
        std::optional<std::string> name;
        bool has_default;
        std::optional<std::string> enumeration_error;
        std::string error;
    };
    // The host's own error is appended when a missing default may be due to the host, and reported
    // alone when a named device cannot be looked up.
    const Case cases[] = {
        {"a named device that does not exist", "Nowhere", true, std::nullopt,
         "Output device 'Nowhere' not found"},
        {"no default device", std::nullopt, false, std::nullopt,
         "No default output device available"},
        {"no default device, as the host cannot be asked", std::nullopt, false,
         "No sound server answers", "No default output device available: No sound server answers"},
        {"devices cannot be listed", "Speakers", true, "enumeration broke", "enumeration broke"},
        {"a format playback cannot write", "Pro", true, std::nullopt, "Unsupported format: I32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture per case, since request gives away the sound receiver and the host
        // settings below would carry over.
        Fixture f;
        if (!c.has_default) {
            f.host->set_default_output(std::nullopt);
        }
        f.host->fail_enumeration(c.enumeration_error);
        auto started = start_output(f.request(c.name), f.controls);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, c.error);
        // The temporary request is gone by now, so a count of 1 leaves the fixture as the sole
        // owner.
        EXPECT_EQ(f.decoded.use_count(), 1) << "the worker (if any) was joined and released";
    }
}

TEST(PlaybackOutputStart, ConfigurationFailureIsReported) {
    Fixture f;
    FakeDeviceSpec broken = output_device("Broken");
    // The device is listed and can be found by name; the failure comes later, when its
    // configuration is asked for.
    broken.config_error = "device vanished";
    f.host->set_outputs({broken});
    auto started = start_output(f.request("Broken"), f.controls);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "Failed to get default output config: device vanished");
}

TEST(PlaybackOutputStart, RingCapacityFollowsTheDeviceRate) {
    // The capacity is a fifth of the device rate, 200 ms: 96000 / 5 = 19200.
    for (auto [name, capacity] : {std::pair{"Speakers", 9600u}, std::pair{"Headset", 19200u},
                                  std::pair{"Studio", 38400u}}) {
        Fixture f;
        auto started = start_output(f.request(name), f.controls);
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_EQ((*started)->ring_capacity(), capacity);
    }
    // 8000 / 5 would be 1600, so low rates are lifted to the 9600 minimum.
    EXPECT_EQ(audio::output::output_ring_capacity(8000), 9600u);
}

TEST(PlaybackOutputStart, InstallsFreshVolumeAndDeafenAndPlaysVoices) {
    Fixture f;
    auto started = start_output(f.request(), f.controls);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_FLOAT_EQ(f.controls.output_volume->load(), 0.8f);
    EXPECT_FALSE(f.controls.deafened->load());

    // Holding the stream here keeps the object alive, so dropped() can still be asked after the
    // output is destroyed.
    auto stream = f.host->streams().back();
    EXPECT_TRUE(stream->playing());
    audio::DecodedFrame frame;
    frame.pcm.assign(480, 0.3f);
    frame.peer = 5;
    f.frames.try_send(frame);
    // The voice arrives at 0.3 times the installed volume of 0.8, so 0.24.
    EXPECT_NEAR(loudest_buffer(*stream), 0.3f * 0.8f, 0.02f);

    // Destroying the output must drop the stream and also end the worker, which shows in the
    // receiver's use count returning to 1.
    started.value().reset();
    EXPECT_TRUE(stream->dropped());
    EXPECT_EQ(f.decoded.use_count(), 1);
}

TEST(PlaybackOutputStart, WithoutASoundChannelNotificationsAreSilentButVoicesPlay) {
    Fixture f;
    OutputRequest request = f.request();
    // Destroys the receiving end before the start, so the sound sent below has nobody to read it.
    request.sounds.reset();
    auto started = start_output(std::move(request), f.controls);
    ASSERT_TRUE(started);
    auto stream = f.host->streams().back();
    f.sounds.try_send(audio::Sound::UserJoined);
    std::vector<float> buffer(960);
    for (int i = 0; i < 20; ++i) {
        stream->pump_output(std::span<float>(buffer));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(*std::max_element(buffer.begin(), buffer.end()), 0.0f);
    audio::DecodedFrame frame;
    frame.pcm.assign(480, 0.3f);
    f.frames.try_send(frame);
    EXPECT_GT(loudest_buffer(*stream), 0.1f);
}

TEST(PlaybackOutputStart, NotificationReachesTheDeviceWhileDeafened) {
    Fixture f;
    auto started = start_output(f.request(), f.controls);
    ASSERT_TRUE(started);
    // Set after the start, because starting stores false in the flag and would undo an earlier
    // value.
    f.controls.deafened->store(true);
    f.sounds.try_send(audio::Sound::UserJoined);
    EXPECT_GT(loudest_buffer(*f.host->streams().back()), 0.05f);
}

TEST(PlaybackOutputStart, StreamErrorsAreCountedAsUnderruns) {
    Fixture f;
    auto started = start_output(f.request(), f.controls);
    ASSERT_TRUE(started);
    // Compared with a reading taken just before the error, so underruns counted since the start do
    // not matter.
    auto before = f.stats->output_underruns.load();
    f.host->streams().back()->inject_error("device unplugged");
    EXPECT_EQ(f.stats->output_underruns.load(), before + 1);
}

}  // namespace

namespace {

TEST(PlaybackFrameOutput, ConvertsToTheDeviceRateInWholeChunks) {
    struct Case {
        std::uint32_t rate;
        bool converting;
        std::size_t chunk;
    };
    // The chunk is 10 ms at the device rate, rate / 100, and 48 kHz needs no conversion.
    for (Case c : {Case{48000, false, 480}, Case{44100, true, 441}, Case{96000, true, 960}}) {
        SCOPED_TRACE(c.rate);
        audio::output::FrameOutput output(c.rate);
        EXPECT_EQ(output.converting(), c.converting);
        // Large enough for all 20 frames at the highest rate (19200 samples), so nothing is
        // dropped for lack of room.
        auto [producer, consumer] = audio::make_sample_ring(96000);
        std::vector<float> frame(480);
        for (int i = 0; i < 20; ++i) {
            for (std::size_t k = 0; k < frame.size(); ++k) {
                // The phase runs on across frames, so the converter sees one unbroken sine and not
                // a jump every 480 samples.
                frame[k] = 0.5f * std::sin(static_cast<float>(i * 480 + k) * 0.05f);
            }
            output.write(frame, producer);
            // Checked after every write: at 44100 Hz the ring grows by multiples of 441, and a
            // partial chunk is held back.
            EXPECT_EQ(consumer.size() % c.chunk, 0u);
        }
        // 200 ms in; what is still held back is less than one chunk plus the filter delay.
        std::size_t expected = c.rate / 5;
        EXPECT_LE(consumer.size(), expected);
        // The margin is added on the left because the sizes are unsigned and a subtraction could
        // wrap. At 44100 Hz this accepts 7938 to 8820 samples.
        EXPECT_GE(consumer.size() + 2 * c.chunk, expected);
    }
}

TEST(PlaybackFrameOutput, FullRingDropsTheRestOfTheFrame) {
    audio::output::FrameOutput output(48000);
    auto [producer, consumer] = audio::make_sample_ring(600);
    std::vector<float> frame(480, 0.1f);
    output.write(frame, producer);
    output.write(frame, producer);
    // The first write takes 480 places and the second fits 120 more; its other 360 samples are
    // discarded and the queued ones stay.
    EXPECT_EQ(consumer.size(), 600u);
}

}  // namespace
