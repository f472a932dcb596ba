// Voice between two real tavrune processes through a real dovrel, each with a PulseAudio
// daemon of its own: alice's microphone is a pipe fed with espeak-ng speech, bob's speaker a
// null sink whose monitor is recorded. Bob hears alice and sees her speak, but hears nothing
// while she is muted or while he is deafened; the join sound reaches his speaker.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/session_peer.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::SessionPeer;
using e2e::TavruneClient;
using Json = nlohmann::json;

constexpr const char* SPEAKING_GREEN = "#2bac76";
// The loudest 100 ms of what bob's speaker played: speech arrives around -30 dBFS or louder,
// and nothing at all plays while no voice comes.
constexpr double HEARD = 0.01;
constexpr double SILENT = 0.002;
// How long after the speech bob's speaker is still listened to: the way through the relay,
// the jitter buffer and the device takes well under this.
constexpr std::size_t TAIL = e2e::PULSE_RATE * 3 / 2;

class VoiceEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        std::jthread speaking([&] { speech = e2e::speech("Hello there", scratch.path()); });
        e2e::start_both(alice, bob, "alice", "bob", relay.address());
        ASSERT_TRUE(alice->join(1));
        const std::size_t before_join = bob->pulse().recorded();
        ASSERT_TRUE(bob->join(2));
        ASSERT_TRUE(alice->wait_for_users(2));
        // Bob's own join sound: the first thing his speaker plays.
        ASSERT_TRUE(bob->pulse().wait_recorded(bob->pulse().recorded() + e2e::PULSE_RATE));
        join_sound = bob->pulse().loudest(before_join, bob->pulse().recorded());
        speaking.join();
        ASSERT_FALSE(speech.empty());
    }

    // Alice says the phrase; the loudest part of what bob's speaker played meanwhile.
    double bob_hears_alice_say() {
        const std::size_t from = bob->pulse().recorded();
        alice->pulse().say(speech);
        const std::size_t to = from + speech.size() + TAIL;
        EXPECT_TRUE(bob->pulse().wait_recorded(to));
        return bob->pulse().loudest(from, to);
    }

    bool wait_for_label(SessionPeer& peer, const std::string& label) {
        return peer.client()
            .wait_until([&](const Json& dump) {
                return TavruneClient::find_widget(dump, label).has_value();
            })
            .has_value();
    }

    e2e::Dovrel relay;
    e2e::TempFolder scratch;
    std::optional<SessionPeer> alice;
    std::optional<SessionPeer> bob;
    e2e::Samples speech;
    double join_sound = 0.0;
};

TEST_F(VoiceEndToEnd, BobHearsAliceUnlessSheIsMutedOrHeIsDeafened) {
    EXPECT_GT(join_sound, HEARD);

    // Heard, with alice's marker green on bob's list while she talks (twice, so the dumps
    // have time to catch her speaking).
    const std::size_t from = bob->pulse().recorded();
    alice->pulse().say(speech);
    alice->pulse().say(speech);
    const auto speaking = bob->client().wait_until([](const Json& dump) {
        const auto row = e2e::row_of(dump, "alice");
        return row && (*row)["marker"] == "●" && (*row)["marker_color"] == SPEAKING_GREEN;
    });
    EXPECT_TRUE(speaking) << bob->client().last_dump().dump(1);
    bob->client().screenshot("alice-speaking");
    const std::size_t to = from + 2 * speech.size() + TAIL;
    ASSERT_TRUE(bob->pulse().wait_recorded(to));
    EXPECT_GT(bob->pulse().loudest(from, to), HEARD);

    struct Case {
        const char* what;
        SessionPeer* who;
        const char* press;
        const char* pressed;
    };
    for (const Case& c : {Case{"alice muted", &*alice, "Mute", "Unmute"},
                          Case{"bob deafened", &*bob, "Deafen", "Undeafen"}}) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.who->client().click_label(c.press));
        ASSERT_TRUE(wait_for_label(*c.who, c.pressed));
        EXPECT_LT(bob_hears_alice_say(), SILENT);
        ASSERT_TRUE(c.who->client().click_label(c.pressed));
        ASSERT_TRUE(wait_for_label(*c.who, c.press));
    }

    // Both back: heard again.
    EXPECT_GT(bob_hears_alice_say(), HEARD);
}

}  // namespace
