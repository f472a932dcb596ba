/*
 * Checks the small shared records of the audio code: the limits put on input settings, the
 * per-peer volume table, the set of removed peers and the fixed id values. Each test builds its
 * own object and drives it from one thread, so what is checked is the result of a sequence of
 * calls, not locking between threads.
 */
#include "audio/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(RecordsInputControls, StartValuesAreClampedFromSettings) {
    struct Case {
        float gate, gain, want_gate, want_gain;
    };
    // The first two cases push each value past one end of its range, 0.001 to 0.5 for the gate and
    // 0 to 2 for the gain; the third lies inside both and must come through unchanged.
    for (const Case& c : {Case{0.0f, 3.0f, 0.001f, 2.0f}, Case{1.0f, -1.0f, 0.5f, 0.0f},
                          Case{0.02f, 1.5f, 0.02f, 1.5f}}) {
        audio::InputControls controls(c.gate, c.gain);
        EXPECT_FLOAT_EQ(controls.gate_threshold->load(), c.want_gate);
        EXPECT_FLOAT_EQ(controls.gain.load(), c.want_gain);
        EXPECT_FALSE(controls.muted.load());
        EXPECT_FALSE(controls.mic_test.load());
        EXPECT_FLOAT_EQ(controls.agc_target->load(), 0.1f);
        EXPECT_FLOAT_EQ(controls.compressor->threshold_db, -18.0f);
        EXPECT_FLOAT_EQ(controls.compressor->ratio, 4.0f);
        EXPECT_FLOAT_EQ(controls.compressor->knee_db, 6.0f);
        EXPECT_FLOAT_EQ(controls.compressor->makeup_db, 0.0f);
    }
}

TEST(RecordsPeerVolumeTable, DefaultInsertKeepsExistingEntry) {
    audio::PeerVolumeTable table;
    EXPECT_EQ(table.lookup(5), std::nullopt);
    table.set(5, {0.3f, true});  // unclamped, created on demand
    table.insert_default(5);
    EXPECT_EQ(table.lookup(5), (audio::PeerVolume{0.3f, true}));
    table.insert_default(6);
    EXPECT_EQ(table.lookup(6), (audio::PeerVolume{1.0f, false}));
    table.erase(5);
    EXPECT_EQ(table.lookup(5), std::nullopt);
    // Only peer 6 is left. The count also shows that looking up the absent peer 5 did not create
    // an entry.
    EXPECT_EQ(table.with_lock([](const auto& map) { return map.size(); }), 1u);
}

TEST(RecordsRemovedPeers, TakeAndTakeAllEmptyTheSet) {
    audio::RemovedPeers removed;
    removed.add(1);
    removed.add(2);
    // A second add of the same id must leave one entry, so take_all below gives a single 2.
    removed.add(2);
    EXPECT_TRUE(removed.take(1));
    EXPECT_FALSE(removed.take(1));
    removed.add(3);
    auto all = removed.take_all();
    // Sorted first so that the check does not depend on the order in which take_all returns the
    // ids.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_TRUE(removed.take_all().empty());
}

TEST(RecordsIds, MicTestPeerHasAllBitsSetAndSoundsHaveTheirNumbers) {
    EXPECT_EQ(audio::MIC_TEST_PEER, 0xFFFF'FFFF'FFFF'FFFFull);
    EXPECT_EQ(static_cast<int>(audio::Sound::UserJoined), 0);
    EXPECT_EQ(static_cast<int>(audio::Sound::UserLeft), 1);
    EXPECT_EQ(static_cast<int>(audio::Sound::UserChat), 2);
}

}  // namespace
