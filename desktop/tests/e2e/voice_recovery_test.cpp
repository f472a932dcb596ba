// Voice that comes back by itself when a client's sound server goes away and returns, or turns
// up only after Connect: two real tavrune processes through a real dovrel, each with a PulseAudio
// daemon of its own. Bob's daemon is ended by its pid and started again at once on the same
// socket with the same sink and source, or started only after bob connected. Afterwards each
// hears the other with no user action, and bob's chat says that voice is back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/session_peer.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::PulseDaemon;
using e2e::SessionPeer;
using Json = nlohmann::json;

// The loudest 100 ms of what a speaker played: speech arrives around -30 dBFS or louder.
constexpr double HEARD = 0.01;
// How long after the speech the listener's speaker is still listened to.
constexpr std::size_t TAIL = e2e::PULSE_RATE * 3 / 2;

class VoiceRecovery : public ::testing::Test {
  protected:
    void SetUp() override { speech = e2e::speech("Hello there", scratch.path()); }

    // The loudest part of what the listener's speaker played while the talker said the phrase.
    double heard(SessionPeer& listener, SessionPeer& talker) {
        const std::size_t from = listener.pulse().recorded();
        talker.pulse().say(speech);
        const std::size_t to = from + speech.size() + TAIL;
        EXPECT_TRUE(listener.pulse().wait_recorded(to)) << listener.name() << " records nothing";
        return listener.pulse().loudest(from, to);
    }

    void expect_heard_both_ways() {
        EXPECT_GT(heard(*bob, *alice), HEARD) << "bob does not hear alice\n"
                                              << bob->client().log_text();
        EXPECT_GT(heard(*alice, *bob), HEARD) << "alice does not hear bob\n"
                                              << bob->client().log_text();
    }

    bool chat_shows(SessionPeer& peer, const std::string& line) {
        const auto shown = peer.client().wait_until(
            [&](const Json& dump) { return e2e::chat_has(dump, line); }, 15s);
        if (!shown) {
            ADD_FAILURE() << peer.name() << "'s chat never read \"" << line
                          << "\": " << peer.client().last_dump().dump(1)
                          << peer.client().log_text();
        }
        return shown.has_value();
    }

    e2e::Dovrel relay;
    e2e::TempFolder scratch;
    std::optional<SessionPeer> alice;
    std::optional<SessionPeer> bob;
    e2e::Samples speech;
};

TEST_F(VoiceRecovery, ASoundServerThatRestartsDuringTheSessionBringsVoiceBack) {
    ASSERT_FALSE(speech.empty());
    e2e::start_both(alice, bob, "alice", "bob", relay.address());
    ASSERT_TRUE(alice->join(1));
    ASSERT_TRUE(bob->join(2));
    ASSERT_TRUE(alice->wait_for_users(2));
    ASSERT_TRUE(bob->client().wait_for_log("Voice started for client")) << bob->client().log_text();

    bob->pulse().stop();
    ASSERT_TRUE(bob->pulse().start());
    EXPECT_TRUE(chat_shows(*bob, "Sound server back — audio devices reopened"));
    expect_heard_both_ways();
}

TEST_F(VoiceRecovery, ASoundServerThatStartsAfterConnectGivesVoiceWithoutReconnecting) {
    ASSERT_FALSE(speech.empty());
    {
        // Bob's program starts at once; alice's waits for her daemon meanwhile.
        std::jthread starting(
            [&] { bob.emplace("bob", relay.address(), std::string(), PulseDaemon::Start::Later); });
        alice.emplace("alice", relay.address());
    }
    ASSERT_TRUE(alice->join(1));
    ASSERT_TRUE(bob->join(2));
    ASSERT_TRUE(alice->wait_for_users(2));
    ASSERT_TRUE(bob->client().wait_for_log("Voice input failed to start"))
        << bob->client().log_text();

    ASSERT_TRUE(bob->pulse().start());
    EXPECT_TRUE(chat_shows(*bob, "Audio devices found — voice started"));
    expect_heard_both_ways();
}

}  // namespace
