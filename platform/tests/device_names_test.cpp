/*
 * Runs a table of device lists through distinct_device_names and checks that repeated names get
 * numbered suffixes while the order and the missing names are kept.
 */
#include "platform/audio/device_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::optional<std::string>>;

TEST(DeviceNames, RepeatsAreSuffixedInOrderWithoutTakingAnyDevicesOwnName) {
    struct Case {
        const char* what;
        Names names;
        Names distinct;
    };
    // A suffix has to avoid names that occur anywhere in the list, also further on. In the third
    // case the second USB cannot become USB (2), because the last device owns that name, so it
    // gets USB (3).
    const Case cases[] = {
        {"distinct names stay", {"Mic", "Headset"}, {"Mic", "Headset"}},
        {"later repeats count up",
         {"Null Output", "Speakers", "Null Output", "Null Output"},
         {"Null Output", "Speakers", "Null Output (2)", "Null Output (3)"}},
        {"a device really called like a suffix keeps its name",
         {"USB", "USB", "USB (2)"},
         {"USB", "USB (3)", "USB (2)"}},
        {"an earlier device called like a suffix too",
         {"USB (2)", "USB", "USB"},
         {"USB (2)", "USB", "USB (3)"}},
        {"unreadable names stay unreadable and count for nothing",
         {std::nullopt, "Mic", std::nullopt, "Mic"},
         {std::nullopt, "Mic", std::nullopt, "Mic (2)"}},
        {"no devices", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::audio::distinct_device_names(c.names), c.distinct) << c.what;
    }
}

}  // namespace
