// The voice thread on the real engine over a scripted host whose sound server goes away: device
// streams that fail open again on their devices once the host has them again, and a start that
// failed for want of devices starts on the next device change, with the settings sent meanwhile.

#include "voice_fixture.hpp"

namespace voice_test {
namespace {

using Recovery = VoiceFixture;
using How = VoiceEvent::Recovered::How;

std::vector<How> recoveries(const std::vector<VoiceEvent>& events) {
    std::vector<How> found;
    for (const VoiceEvent& event : events) {
        if (const auto* recovered = std::get_if<VoiceEvent::Recovered>(&event.payload)) {
            found.push_back(recovered->how);
        }
    }
    return found;
}

// What a host says while its sound server is away: no devices at all.
void lose_devices(pa::FakeHost& host) {
    host.set_default_input(std::nullopt);
    host.set_default_output(std::nullopt);
    host.fail_enumeration("Connection refused");
}

void restore_devices(pa::FakeHost& host) {
    host.fail_enumeration(std::nullopt);
    host.set_default_input(fake_device("Mic", true));
    host.set_default_output(fake_device("Speakers", false));
}

TEST_F(Recovery, FailedStreamsOpenAgainOnTheirDevicesOnceTheServerAnswers) {
    mic = Mic::Tone;
    make_session();
    command(start());
    ASSERT_NE(session->engine(), nullptr);
    command(VoiceCommand::SetDeafened{true});
    take_events();
    const auto input = live_stream(pa::FakeStreamKind::Input);
    const auto output = live_stream(pa::FakeStreamKind::Output);
    ASSERT_TRUE(input && output);

    lose_devices(*host);
    ASSERT_TRUE(input->inject_error("Lost the PulseAudio server: Connection terminated"));
    ASSERT_TRUE(output->inject_error("Lost the PulseAudio server: Connection terminated"));
    // Tried again and again while the server is away, with nothing said meanwhile.
    run_passes_for(400ms);
    EXPECT_TRUE(input->dropped() && output->dropped());
    EXPECT_TRUE(take_events().empty());

    restore_devices(*host);
    std::vector<How> seen;
    ASSERT_TRUE(pass_until([&] {
        const auto found = recoveries(take_events());
        seen.insert(seen.end(), found.begin(), found.end());
        return !seen.empty();
    }));
    EXPECT_EQ(seen, std::vector<How>{How::StreamsReopened});
    EXPECT_TRUE(session->engine()->has_capture());
    EXPECT_TRUE(session->engine()->has_playback());
    EXPECT_FALSE(session->engine()->input_failed() || session->engine()->output_failed());
    EXPECT_EQ(live_stream(pa::FakeStreamKind::Output)->device_name(), "Speakers");
    EXPECT_TRUE(session->engine()->deafened()) << "the user's deafen carries over";
    command(VoiceCommand::SetDeafened{false});
    take_net();
    EXPECT_TRUE(pass_until([&] {
        return !alternatives<NetCommand::SendVoice>(take_net()).empty();
    })) << "the microphone sends again";
    command(VoiceCommand::PlaySound{audio::Sound::UserJoined});
    EXPECT_GT(output_peak_over(400ms), 0.01F) << "the speaker plays again";
    run_passes_for(100ms);
    EXPECT_TRUE(recoveries(take_events()).empty()) << "said once";
}

TEST_F(Recovery, AStartThatFoundNoDevicesStartsOnADeviceChangeAsTheUserLeftIt) {
    lose_devices(*host);
    make_session();
    command(start());
    ASSERT_EQ(session->engine(), nullptr);
    take_events();
    command(VoiceCommand::SetMuted{true});
    command(VoiceCommand::SetDeafened{true});
    command(VoiceCommand::AddPeer{5});
    command(VoiceCommand::SetPeerAudio{5, 0.5F, true});
    command(VoiceCommand::AddPeer{6});
    command(VoiceCommand::RemovePeer{6});
    // A change that brings no device leaves the session waiting, and says nothing more.
    command(VoiceCommand::SetOutputDevice{std::nullopt});
    ASSERT_EQ(session->engine(), nullptr);
    EXPECT_TRUE(take_events().empty());

    restore_devices(*host);
    command(VoiceCommand::SetInputDevice{std::nullopt});
    ASSERT_NE(session->engine(), nullptr);
    const auto seen = take_events();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<VoiceEvent::Ready>(seen[0].payload));
    EXPECT_EQ(recoveries(seen), std::vector<How>{How::EngineStarted});
    EXPECT_EQ(session->client_id(), kOwnId);
    EXPECT_TRUE(session->muted());
    EXPECT_TRUE(session->engine()->input_muted());
    EXPECT_TRUE(session->engine()->deafened());
    EXPECT_EQ(session->engine()->peer_volume(5), (audio::PeerVolume{0.5F, true}));
    EXPECT_EQ(session->engine()->peer_volume(6), std::nullopt);

    // A stop ends the wait: a later device change starts nothing.
    command(VoiceCommand::Stop{});
    lose_devices(*host);
    command(start());
    command(VoiceCommand::Stop{});
    restore_devices(*host);
    command(VoiceCommand::SetInputDevice{std::nullopt});
    EXPECT_EQ(session->engine(), nullptr);
}

}  // namespace
}  // namespace voice_test
