// Two devices of one name (two identical headsets): both are listed under names of their
// own, a saved choice opens the same one again, and the system default is the right one.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices.hpp"
#include "audio/engine.hpp"
#include "platform/audio/fake_host.hpp"

namespace {

using platform::audio::DeviceConfig;
using platform::audio::FakeDeviceSpec;
using platform::audio::FakeHost;
using platform::audio::FakeStream;
using platform::audio::FakeStreamKind;
using platform::audio::SampleFormat;

// The twins differ only in the system's key and, so that the test can tell which one a
// stream went to, in their rate.
FakeDeviceSpec twin(const std::string& key, std::uint32_t rate, bool input) {
    FakeDeviceSpec spec;
    spec.name = "USB Headset";
    spec.key = key;
    DeviceConfig config{rate, 1, SampleFormat::F32, std::nullopt};
    (input ? spec.input : spec.output) = config;
    return spec;
}

std::shared_ptr<FakeHost> twins_host() {
    auto host = std::make_shared<FakeHost>(
        std::vector<FakeDeviceSpec>{twin("in-a", 48000, true), twin("in-b", 44100, true)},
        std::vector<FakeDeviceSpec>{twin("out-a", 48000, false), twin("out-b", 44100, false)});
    // The second twin of each direction is the system's default.
    host->set_default_input(twin("in-b", 44100, true));
    host->set_default_output(twin("out-b", 44100, false));
    return host;
}

std::shared_ptr<FakeStream> open_stream(FakeHost& host, FakeStreamKind kind) {
    std::shared_ptr<FakeStream> found;
    for (auto& stream : host.streams()) {
        if (stream->kind() == kind && !stream->dropped()) {
            found = stream;
        }
    }
    return found;
}

TEST(DeviceTwins, ListedApartWithOnlyTheDefaultMarked) {
    auto host = twins_host();
    audio::DeviceLists lists(host);
    const audio::DeviceInfoList expected{{"USB Headset", false}, {"USB Headset (2)", true}};
    EXPECT_EQ(*lists.inputs(), expected);
    EXPECT_EQ(*lists.outputs(), expected);
}

TEST(DeviceTwins, EachTwinCanBeChosenAndTheDefaultIsTheRightOne) {
    struct Case {
        std::optional<std::string> choice;  // none: the system default
        std::uint32_t rate;                 // of the twin that must be opened
    };
    const Case cases[] = {
        {"USB Headset", 48000},
        {"USB Headset (2)", 44100},
        {std::nullopt, 44100},
    };
    for (const auto& c : cases) {
        const std::string what = c.choice.value_or("the default");
        auto host = twins_host();
        audio::AudioSettings settings;
        settings.input.device = c.choice;
        settings.output.device = c.choice;
        auto engine = audio::AudioEngine::start(settings, host);
        ASSERT_TRUE(engine) << what << ": " << engine.error().message;
        for (auto kind : {FakeStreamKind::Input, FakeStreamKind::Output}) {
            auto stream = open_stream(*host, kind);
            ASSERT_TRUE(stream) << what;
            EXPECT_EQ(stream->config().sample_rate, c.rate) << what;
            EXPECT_EQ(stream->device_name(), c.choice.value_or("USB Headset (2)")) << what;
        }
        // The choice survives a second enumeration while the devices stay the same.
        if (c.choice) {
            ASSERT_TRUE((*engine)->set_output_device(*c.choice)) << what;
            EXPECT_EQ(open_stream(*host, FakeStreamKind::Output)->config().sample_rate, c.rate)
                << what;
        }
        (*engine)->stop();
    }
}

}  // namespace
