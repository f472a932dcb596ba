#include "video/codec/band_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace video::codec {
namespace {

// Round after round, each band runs exactly once and every band has ended when run returns,
// whether there are fewer, as many or more bands than threads, or none.
TEST(BandWorkers, EachBandRunsOnceAndHasEndedWhenRunReturns) {
    BandWorkers workers(3);
    for (const std::size_t bands : {0u, 1u, 3u, 4u, 9u}) {
        SCOPED_TRACE(std::to_string(bands) + " bands");
        for (int round = 0; round < 200; ++round) {
            std::vector<std::atomic<int>> runs(bands);
            workers.run(bands, [&](std::size_t band) { runs.at(band).fetch_add(1); });
            for (std::size_t band = 0; band < bands; ++band) {
                ASSERT_EQ(runs[band].load(), 1) << "band " << band << " round " << round;
            }
        }
    }
}

TEST(BandWorkers, WithoutWorkersTheCallerRunsEveryBand) {
    BandWorkers none(0);
    const auto caller = std::this_thread::get_id();
    int runs = 0;
    none.run(4, [&](std::size_t) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        ++runs;
    });
    EXPECT_EQ(runs, 4);
}

}  // namespace
}  // namespace video::codec
