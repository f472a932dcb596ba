// Mute end to end through a real dovrel: A talks without a pause into a microphone on a
// PulseAudio daemon of the test's own and mutes; B, a probe without a voice thread, prints
// every voice packet it receives. Both stamp their lines with the same monotonic clock.

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <optional>

#include "e2e/relay_e2e.hpp"
#include "private_pulse_test.hpp"
#include "spawn/child.hpp"

namespace voice_e2e {
namespace {

using e2e::Json;
using namespace std::chrono_literals;

// What may still arrive after a mute: a packet already being encoded and one on its way.
// Held over all the mutes together: a stalled machine can keep one mute's last packets of
// before the mute in A's network queue behind the voice state, which is not a leak.
constexpr std::size_t kMostAfterMute = 2;
// Each mute is a fresh chance for voice queued before it to slip out.
constexpr int kCycles = 4;

class Mute : public PrivatePulseTest {
  protected:
    void SetUp() override {
        if (!PrivatePulseTest::set_up()) {
            return;
        }
        // At 44.1 kHz, as many microphones run: the capture then resamples in chunks of
        // several frames.
        ASSERT_TRUE(
            devices->load("module-null-sink rate=44100 sink_name=feed_a "
                          "sink_properties=device.description=feed_a"));
        ASSERT_TRUE(devices->microphone_over("feed_a", "mic_a"));
        ASSERT_TRUE(devices->null_sink("spk_a"));
        // A steady tone: voice to the encoder at every frame, never a pause.
        tone = folder.path() / "tone.wav";
        const CommandRun made =
            run("sox -n -r 48000 -c 1 -b 16 '" + tone.string() + "' synth 60 sine 300 vol 0.3");
        ASSERT_EQ(made.status, 0) << made.output;
    }

    void TearDown() override {
        player.reset();
        PrivatePulseTest::TearDown();
    }

    // Plays the tone into A's microphone in the background.
    void start_talking() {
        const std::string& server = pulse->server();
        const auto equals = server.find('=');
        auto started = spawn::Child::start(
            {.argv = {"paplay", "--device=feed_a", tone},
             .environment = {{server.substr(0, equals), server.substr(equals + 1)}},
             .opened_files = {{STDOUT_FILENO, "/dev/null", O_WRONLY},
                              {STDERR_FILENO, "/dev/null", O_WRONLY}}});
        ASSERT_TRUE(started) << started.error().message;
        player.emplace(std::move(started).value());
    }

    std::filesystem::path tone;
    std::optional<spawn::Child> player;
};

TEST_F(Mute, NoVoiceCapturedBeforeTheMuteGoesOutAfterIt) {
    a = std::make_unique<e2e::JsonProcess>(
        std::vector<std::string>{"/usr/bin/env", pulse->server(), e2e::binary("client-probe"),
                                 "--voice", "--input-device", "mic_a", "--output-device", "spk_a"},
        folder.path().string(), (folder.path() / "a.stderr").string());
    a->run("connect alice " + server->address());
    ASSERT_TRUE(a->expect("voice_ready"));
    const std::uint64_t a_id = a->id();
    b = std::make_unique<e2e::JsonProcess>(std::vector<std::string>{e2e::binary("client-probe")},
                                           folder.path().string(),
                                           (folder.path() / "b.stderr").string());
    b->run("connect bob " + server->address());
    ASSERT_TRUE(b->expect("welcome"));

    start_talking();
    const auto from_a = [&](const Json& e) { return e["peer"] == a_id; };
    std::size_t total_after = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("mute " + std::to_string(cycle + 1));
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(b->expect("voice_received", from_a)) << "A's voice stopped after " << i;
        }
        a->run("mute on");
        const auto command =
            a->expect("voice_mute", [](const Json& e) { return e["muted"] == true; });
        // A's voice state leaves A right after the mute command, on the same road as the
        // voice: what B receives after it left A after the command.
        const auto state = b->expect("peer_voice_state", [&](const Json& e) {
            return e["id"] == a_id && e["muted"] == true;
        });
        ASSERT_TRUE(command && state);
        // Whatever still comes is in B's output within a generous while.
        b->drain(1500ms);
        const double command_ms = command->at("mono_ms").get<double>();
        const double state_ms = state->at("mono_ms").get<double>();
        std::size_t just_before = 0;
        std::size_t after_command = 0;
        std::size_t after_state = 0;
        for (const Json& e : b->of_type("voice_received")) {
            const double at = e["mono_ms"].get<double>();
            if (e["peer"] != a_id || at < command_ms - 200.0) {
                continue;
            }
            just_before += at <= command_ms ? 1 : 0;
            after_command += at > command_ms ? 1 : 0;
            after_state += at > state_ms ? 1 : 0;
        }
        std::cout << "mute " << cycle + 1 << ": " << just_before
                  << " packets in the 200 ms before the command, " << after_command << " after it, "
                  << after_state << " after A's muted state reached B (" << state_ms - command_ms
                  << " ms after the command)\n";
        EXPECT_GE(just_before, 5U) << "A was talking when it muted";
        total_after += after_state;

        a->run("mute off");
        ASSERT_TRUE(b->expect("peer_voice_state", [&](const Json& e) {
            return e["id"] == a_id && e["muted"] == false;
        }));
        // Packets of the muted spell are skipped: the count starts again after the unmute.
        while (b->expect("voice_received", from_a, 0ms)) {
        }
    }
    EXPECT_LE(total_after, kMostAfterMute * kCycles);
}

}  // namespace
}  // namespace voice_e2e
