#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "e2e/relay_e2e.hpp"

namespace {

using namespace std::chrono_literals;

// A probe prints while the test waits on something else (a measurement, a sleep): its output
// is taken meanwhile, so the probe never blocks on a full pipe, which in a client probe stops
// the voice.
TEST(JsonProcess, TakesTheOutputWhileTheTestDoesSomethingElse) {
    e2e::TempFolder folder;
    // About 300 KB, several times what a pipe holds, then a mark that it all went out.
    const std::string pad(90, 'x');
    e2e::JsonProcess probe({"/bin/sh", "-c",
                            "seq 3000 | sed 's/.*/{\"type\":\"line\",\"n\":&,\"pad\":\"" + pad +
                                "\"}/' && : >printed && cat >/dev/null"},
                           folder.path().string());
    const auto printed = folder.path() / "printed";
    for (int i = 0; i < 200 && !std::filesystem::exists(printed); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(std::filesystem::exists(printed)) << "the probe blocked on its output";
    EXPECT_EQ(probe.finish(10s), 0);
    ASSERT_EQ(probe.of_type("line").size(), 3000U);
    EXPECT_EQ(probe.of_type("line").back()["n"], 3000);
}

}  // namespace
