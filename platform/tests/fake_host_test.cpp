/*
 * Tests the scripted audio host that stands in for real devices. A test describes devices with
 * specs, opens a stream through the same device calls a client would use, then takes the matching
 * handle from host.streams().back() to play the hardware's part: pumping buffers, advancing time
 * or injecting errors. The stream must be opened first, since back() gives the newest one. The
 * checks cover scripted failures, buffer timing and what happens to callbacks once a stream is
 * dropped.
 */
#include "platform/audio/fake_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using namespace platform::audio;

namespace {

// Sets only the input side, so asking this device for an output config is an error. speakers() is
// the reverse, and the first test relies on both.
FakeDeviceSpec mic(std::string name, SampleFormat format = SampleFormat::F32) {
    FakeDeviceSpec spec;
    spec.name = std::move(name);
    spec.input = DeviceConfig{48000, 2, format, BufferSizeRange{64, 4096}};
    return spec;
}

FakeDeviceSpec speakers(std::string name) {
    FakeDeviceSpec spec;
    spec.name = std::move(name);
    spec.output = DeviceConfig{44100, 2, SampleFormat::I16, std::nullopt};
    return spec;
}

TEST(FakeHost, DevicesReportScriptedNamesConfigsAndFailures) {
    FakeDeviceSpec nameless = mic("x");
    // Without a name the device is still listed, but name() returns an error instead of an empty
    // string.
    nameless.name.reset();
    FakeDeviceSpec odd = mic("Odd", SampleFormat::I32);
    FakeHost host({mic("Mic"), nameless, odd}, {speakers("Speakers")});
    auto inputs = host.input_devices();
    ASSERT_TRUE(inputs.ok());
    ASSERT_EQ(inputs->size(), 3u);
    EXPECT_EQ(*(*inputs)[0]->name(), "Mic");
    EXPECT_FALSE((*inputs)[1]->name().ok());
    EXPECT_EQ((*inputs)[2]->default_input_config()->format, SampleFormat::I32);
    EXPECT_EQ((*inputs)[0]->default_output_config().error().message,
              "Device does not support output");
    auto outputs = host.output_devices();
    EXPECT_EQ((*outputs)[0]->default_input_config().error().message,
              "Device does not support input");
    // Listing a device does not make it the default; a default has to be set on the host
    // separately.
    EXPECT_EQ(host.default_input_device(), nullptr);

    host.fail_enumeration("gone");
    EXPECT_EQ(host.output_devices().error().message, "gone");
    // The failed call counts as well: one enumeration of the outputs succeeded and one was
    // refused. Listing the inputs is not included.
    EXPECT_EQ(host.output_enumerations(), 2);
}

TEST(FakeHost, PumpedBuffersReachCallbacksOnlyWhilePlayingAndNeverAfterDrop) {
    FakeHost host({mic("Mic", SampleFormat::I16)}, {});
    auto devices = host.input_devices();
    auto device = std::move(devices->front());
    // Shows how long the callback lives: the lambda's copy makes the count 2, and it must be back
    // at 1 once the stream is gone.
    auto held = std::make_shared<int>(0);
    int calls = 0;
    auto stream = device->build_input_stream(
        stream_config_of(*device->default_input_config()),
        [&calls, held](const InputData& data) {
            EXPECT_EQ(data.format(), SampleFormat::I16);
            EXPECT_EQ(data.as<std::int16_t>()[1], -5);
            ++calls;
        },
        [](const StreamError&) {});
    ASSERT_TRUE(stream.ok());
    auto handle = host.streams().back();
    EXPECT_EQ(handle->kind(), FakeStreamKind::Input);
    // One stereo frame; the callback checks the second sample to see that the data arrives
    // unchanged.
    std::int16_t buffer[] = {1, -5};
    EXPECT_FALSE(handle->pump_input<std::int16_t>(buffer));  // not started yet
    ASSERT_TRUE((*stream)->play().ok());
    EXPECT_TRUE(handle->pump_input<std::int16_t>(buffer));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(held.use_count(), 2);

    // Destroys the stream itself, while the handle stays usable and from then on refuses both
    // buffers and errors.
    stream->reset();
    EXPECT_TRUE(handle->dropped());
    EXPECT_EQ(held.use_count(), 1);  // the callback state was released
    EXPECT_FALSE(handle->pump_input<std::int16_t>(buffer));
    EXPECT_FALSE(handle->inject_error("late"));
    EXPECT_EQ(calls, 1);
}

TEST(FakeHost, DropWaitsForACallbackInProgress) {
    FakeHost host({mic("Mic")}, {});
    auto devices = host.input_devices();
    Device* device = devices->front().get();
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    auto stream = device->build_input_stream(
        stream_config_of(*device->default_input_config()),
        [&](const InputData&) {
            inside = true;
            // Keeps the callback running long enough for the reset below to start in the middle of
            // it.
            std::this_thread::sleep_for(20ms);
            finished = true;
        },
        nullptr);
    ASSERT_TRUE((*stream)->play().ok());
    auto handle = host.streams().back();
    std::jthread pump([&] {
        float samples[2] = {};
        handle->pump_input<float>(samples);
    });
    // Without this wait the stream could be dropped before the pump reached the callback, and
    // finished would stay false.
    while (!inside) {
        std::this_thread::yield();
    }
    stream->reset();
    EXPECT_TRUE(finished);  // the destructor returned only after the callback ended
}

TEST(FakeHost, ClockDrivenPumpingAndInjectedErrors) {
    FakeHost host({}, {speakers("Speakers")});
    host.set_default_output(speakers("Speakers"));
    auto device = host.default_output_device();
    ASSERT_NE(device, nullptr);
    int errors = 0;
    auto stream = device->build_output_stream(
        StreamConfig{44100, 2, SampleFormat::I16, std::nullopt},
        [](OutputData& data) {
            for (auto& s : data.as<std::int16_t>()) {
                s = 3;
            }
        },
        [&errors](const StreamError& e) {
            EXPECT_EQ(e.message, "unplugged");
            ++errors;
        });
    ASSERT_TRUE((*stream)->play().ok());
    auto handle = host.streams().back();
    EXPECT_EQ(handle->advance(25ms), 2u);  // 441-frame buffers: two are due, half of one waits
    // Time left over from the first call carries on: 25ms is 1102.5 frames, or two buffers and
    // 220.5 frames. With 5ms more it is 1323 frames, exactly three buffers, so one more falls due.
    EXPECT_EQ(handle->advance(5ms), 1u);
    auto played = handle->captured_output_as<std::int16_t>();
    // Three buffers of 441 frames with two channels each make 2646 samples.
    EXPECT_EQ(played.size(), 3u * 441 * 2);
    EXPECT_EQ(played.front(), 3);
    EXPECT_TRUE(handle->inject_error("unplugged"));
    EXPECT_EQ(errors, 1);

    // A loopback of the same output device, fed by a script.
    auto loop = device->build_input_stream(
        StreamConfig{44100, 2, SampleFormat::I16, 100},
        [](const InputData& data) { EXPECT_EQ(data.as<std::int16_t>()[0], 9); }, nullptr);
    ASSERT_TRUE((*loop)->play().ok());
    auto loop_handle = host.streams().back();
    // The kind follows from the device: an input stream opened on an output device is a loopback.
    EXPECT_EQ(loop_handle->kind(), FakeStreamKind::Loopback);
    // The script gets an untyped buffer, so its cast must match the stream's I16 format, and it
    // counts samples rather than bytes.
    loop_handle->set_input_script([](void* data, std::size_t samples) {
        for (std::size_t i = 0; i < samples; ++i) {
            static_cast<std::int16_t*>(data)[i] = 9;
        }
    });
    // This stream asked for 100-frame buffers. 10ms is 441 frames, so four are due and 41 frames
    // wait.
    EXPECT_EQ(loop_handle->advance(10ms), 4u);
}

TEST(FakeHost, BuildAndPlayErrorsAreScripted) {
    FakeDeviceSpec bad = mic("Bad");
    bad.build_error = "exclusive mode";
    FakeDeviceSpec stuck = mic("Stuck");
    stuck.play_error = "cannot start";
    FakeHost host({bad, stuck}, {});
    auto devices = host.input_devices();
    auto config = StreamConfig{48000, 2, SampleFormat::F32, std::nullopt};
    // A build error is reported when the stream is opened, while a play error lets the build
    // succeed and shows only at play(). The callbacks can be null because no buffer is pumped
    // here.
    EXPECT_EQ((*devices)[0]->build_input_stream(config, nullptr, nullptr).error().message,
              "exclusive mode");
    auto stream = (*devices)[1]->build_input_stream(config, nullptr, nullptr);
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ((*stream)->play().error().message, "cannot start");
    // A failed play() must leave the stream stopped.
    EXPECT_FALSE(host.streams().back()->playing());
}

}  // namespace
