/*
 * Checks how device lists are built, named and cached, using a scripted host and a clock that the
 * tests move by hand. Each test builds a fresh fixture, changes the host or the time, and reads
 * the lists again. The host's enumeration counters show whether an answer came from the cache or
 * from a new look at the devices.
 */
#include "audio/devices.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/audio/fake_host.hpp"

using namespace std::chrono_literals;
using platform::audio::DeviceConfig;
using platform::audio::FakeDeviceSpec;
using platform::audio::FakeHost;
using platform::audio::SampleFormat;

namespace {

FakeDeviceSpec input(std::optional<std::string> name) {
    FakeDeviceSpec spec;
    spec.name = std::move(name);
    spec.input = DeviceConfig{48000, 1, SampleFormat::F32, std::nullopt};
    return spec;
}

FakeDeviceSpec output(std::optional<std::string> name) {
    FakeDeviceSpec spec;
    spec.name = std::move(name);
    spec.output = DeviceConfig{44100, 2, SampleFormat::I16, std::nullopt};
    return spec;
}

// The lists read the time through a lambda that captures this, so advancing now in a test ages the
// cache without waiting. The host is declared before the lists because it is passed to them during
// construction.
struct Lists {
    Lists()
        : host(std::make_shared<FakeHost>(
              std::vector<FakeDeviceSpec>{input("Mic"), input(std::nullopt), input("USB")},
              std::vector<FakeDeviceSpec>{output("Speakers"), output("Speakers"), output("HDMI")})),
          lists(host, [this] { return now; }) {
        host->set_default_input(input("USB"));
        host->set_default_output(output("Speakers"));
    }

    std::chrono::steady_clock::time_point now{};
    std::shared_ptr<FakeHost> host;
    audio::DeviceLists lists;
};

// The nameless input is left out. Of the two outputs called Speakers, the second gets a number,
// and only the first is marked although the default carries the same name.
TEST(DeviceLists, KeepsOrderSkipsUnreadableNamesAndMarksOnlyTheDefault) {
    Lists t;
    auto inputs = t.lists.inputs();
    ASSERT_TRUE(inputs.ok());
    EXPECT_EQ(*inputs, (audio::DeviceInfoList{{"Mic", false}, {"USB", true}}));
    auto outputs = t.lists.outputs();
    ASSERT_TRUE(outputs.ok());
    EXPECT_EQ(*outputs, (audio::DeviceInfoList{
                            {"Speakers", true}, {"Speakers (2)", false}, {"HDMI", false}}));
}

TEST(DeviceLists, CachedForTenWholeSecondsThenEnumeratedAgain) {
    Lists t;
    ASSERT_TRUE(t.lists.inputs().ok());
    EXPECT_EQ(t.host->input_enumerations(), 1);

    t.host->set_inputs({input("New")});
    t.now += 9900ms;
    auto cached = t.lists.inputs();
    EXPECT_EQ(t.host->input_enumerations(), 1);
    EXPECT_EQ(cached->size(), 2u);  // the plug-in is not seen yet

    // Exactly ten seconds already counts as expired, while 9.9 s did not.
    t.now += 100ms;  // 10.0 s after the enumeration
    auto fresh = t.lists.inputs();
    EXPECT_EQ(t.host->input_enumerations(), 2);
    EXPECT_EQ(*fresh, (audio::DeviceInfoList{{"New", false}}));
    // The output cache is separate and still empty.
    EXPECT_EQ(t.host->output_enumerations(), 0);
}

// An empty result must count as a filled cache, or a machine without devices would be enumerated
// on every call.
TEST(DeviceLists, EmptyListIsCachedToo) {
    Lists t;
    t.host->set_inputs({});
    EXPECT_TRUE(t.lists.inputs()->empty());
    t.host->set_inputs({input("Mic")});
    t.now += 5s;
    EXPECT_TRUE(t.lists.inputs()->empty());
    EXPECT_EQ(t.host->input_enumerations(), 1);
}

TEST(DeviceLists, EnumerationFailureIsReturnedAndOldCacheKept) {
    Lists t;
    ASSERT_TRUE(t.lists.outputs().ok());
    t.now += 11s;
    // Eleven seconds have made the cache stale, so this call has to reach the failing host.
    t.host->fail_enumeration("device service down");
    auto failed = t.lists.outputs();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "device service down");
    t.host->fail_enumeration(std::nullopt);
    // The old list was kept but is stale, so the next call enumerates again.
    EXPECT_EQ(t.lists.outputs()->size(), 3u);
    // The first listing, the failed attempt and the retry each count as one.
    EXPECT_EQ(t.host->output_enumerations(), 3);
}

TEST(DeviceLists, NoDefaultAndUnreadableConfigStillListed) {
    Lists t;
    t.host->set_default_input(std::nullopt);
    FakeDeviceSpec broken = input("Broken");
    broken.config_error = "busy";
    t.host->set_inputs({broken, input("Mic")});
    EXPECT_EQ(*t.lists.inputs(), (audio::DeviceInfoList{{"Broken", false}, {"Mic", false}}));
}

// The default has no name to compare, and it must not fall back to marking some other entry.
TEST(DeviceLists, DefaultWithUnreadableNameMarksNothing) {
    Lists t;
    t.host->set_default_input(input(std::nullopt));
    auto inputs = t.lists.inputs();
    ASSERT_TRUE(inputs.ok());
    for (const auto& entry : *inputs) {
        EXPECT_FALSE(entry.is_default) << entry.name;
    }
}

}  // namespace
