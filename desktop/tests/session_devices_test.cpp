/*
 * Checks what happens when the set of audio devices changes: which notices appear, which streams
 * reopen, which saved choices are dropped and which commands reach the workers. The rule tests
 * pass hand-built device lists straight to functions that return their outcome, so they need no
 * App. The App tests call the functions that act on that outcome, then drain the worker channels
 * held by the fixture to see what was sent. Both fixtures load the English texts, because the
 * expected strings are compared word for word.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/session_screen.hpp"
#include "i18n/i18n.hpp"

namespace desktop {
namespace {

using audio::DeviceInfoList;
using Saved = std::optional<std::string>;

DeviceInfoList devices(std::initializer_list<const char*> names, const char* default_name) {
    // Every entry whose name equals the default gets the flag, so a list with "Desk mic" twice has
    // two defaults. A null default_name leaves all entries unflagged; the null test must come
    // first, as building a std::string from null is undefined.
    DeviceInfoList list;
    for (const char* name : names) {
        list.push_back({name, default_name && std::string(name) == default_name});
    }
    return list;
}

// One row of the poll table. The rows fill it by position, so moving a field here silently changes
// the meaning of the four adjacent flags at the end of every row.
struct PollCase {
    const char* what;
    DeviceInfoList old_in, new_in, old_out, new_out;
    Saved saved_in, saved_out;
    // Independent of the notices: a default that moves behind a saved output that is still present
    // counts as a change, yet tells the user nothing and reopens nothing.
    bool changed;
    std::vector<std::string> notices;  // in any order
    bool reopen_input, reopen_output, clear_input, clear_output;
};

class DeviceRulesTest : public ::testing::Test {
  protected:
    void SetUp() override { i18n::init("en"); }
};

// A saved device decides alone whether its stream reopens: losing it reopens and clears the
// choice, its return reopens, and a moving default is ignored. With nothing saved, the default
// decides. For example, when "Headset mic" is saved and vanishes, there are two notices, the input
// reopens and the saved input is cleared; if instead "USB mic" appears beside a saved "Desk mic",
// there is one notice and the stream stays as it is.
TEST_F(DeviceRulesTest, PollOutcomes) {
    // The usual starting point of the rows; passing the same list as old and new keeps that
    // direction out of the result.
    const auto mics = devices({"Desk mic", "Headset mic"}, "Desk mic");
    const auto speakers = devices({"Speakers", "Headphones"}, "Speakers");
    const std::vector<PollCase> cases = {
        {"order and duplicates alone",
         mics,
         devices({"Headset mic", "Desk mic", "Desk mic"}, "Desk mic"),
         speakers,
         devices({"Headphones", "Speakers"}, "Speakers"),
         "Headset mic",
         "Speakers",
         false,
         {},
         false,
         false,
         false,
         false},
        {"saved microphone unplugged",
         mics,
         devices({"Desk mic"}, "Desk mic"),
         speakers,
         speakers,
         "Headset mic",
         std::nullopt,
         true,
         {"Microphone disconnected: Headset mic",
          "Input device lost — switching to system default"},
         true,
         false,
         true,
         false},
        {"default input moves with nothing saved",
         mics,
         devices({"Desk mic", "Headset mic"}, "Headset mic"),
         speakers,
         speakers,
         std::nullopt,
         std::nullopt,
         true,
         {"Default input changed to: Headset mic"},
         true,
         false,
         false,
         false},
        {"every input removed with nothing saved",
         mics,
         {},
         speakers,
         speakers,
         std::nullopt,
         std::nullopt,
         true,
         {"Microphone disconnected: Desk mic", "Microphone disconnected: Headset mic",
          "Default input changed to: unknown device"},
         true,
         false,
         false,
         false},
        {"saved output present while the default moves",
         mics,
         mics,
         speakers,
         devices({"Speakers", "Headphones"}, "Headphones"),
         std::nullopt,
         "Speakers",
         true,
         {},
         false,
         false,
         false,
         false},
        {"saved output lost",
         mics,
         mics,
         speakers,
         devices({"Speakers"}, "Speakers"),
         std::nullopt,
         "Headphones",
         true,
         {"Speaker disconnected: Headphones", "Output device lost — switching to system default"},
         false,
         true,
         false,
         true},
        {"saved microphone plugged back in",
         devices({"Desk mic"}, "Desk mic"),
         mics,
         speakers,
         speakers,
         "Headset mic",
         std::nullopt,
         true,
         {"Microphone connected: Headset mic"},
         true,
         false,
         false,
         false},
        {"saved output found where no device was listed",
         {},
         mics,
         {},
         speakers,
         "Headset mic",
         "Headphones",
         true,
         {"Microphone connected: Desk mic", "Microphone connected: Headset mic",
          "Speaker connected: Speakers", "Speaker connected: Headphones"},
         true,
         true,
         false,
         false},
        {"new microphone plugged in, saved one still there",
         mics,
         devices({"Desk mic", "Headset mic", "USB mic"}, "Desk mic"),
         speakers,
         speakers,
         "Desk mic",
         std::nullopt,
         true,
         {"Microphone connected: USB mic"},
         false,
         false,
         false,
         false},
        {"speaker added with the default unchanged",
         mics,
         mics,
         speakers,
         devices({"Speakers", "Headphones", "HDMI"}, "Speakers"),
         std::nullopt,
         std::nullopt,
         true,
         {"Speaker connected: HDMI"},
         false,
         false,
         false,
         false},
    };
    for (const PollCase& c : cases) {
        // Names the row in a failure, since all rows share the same assertions.
        SCOPED_TRACE(c.what);
        const DeviceChanges changes =
            device_changes(c.old_in, c.new_in, c.old_out, c.new_out, c.saved_in, c.saved_out);
        EXPECT_EQ(changes.changed, c.changed);
        // Both sides are sorted as copies because the order of notices is not part of the rule. A
        // notice given twice would still fail, as the lengths would differ.
        std::vector<std::string> got = changes.notices;
        std::vector<std::string> want = c.notices;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(changes.reopen_input, c.reopen_input);
        EXPECT_EQ(changes.reopen_output, c.reopen_output);
        EXPECT_EQ(changes.clear_saved_input, c.clear_input);
        EXPECT_EQ(changes.clear_saved_output, c.clear_output);
    }
}

// The text is empty when nothing is saved or when each saved device is listed. With both missing,
// one line names the microphone and then the output, and the "@" in "Gone @out" must come through
// unchanged.
TEST_F(DeviceRulesTest, WarningNamesTheMicrophoneFirstAndShowsNamesLiterally) {
    const auto mics = devices({"Desk mic"}, "Desk mic");
    const auto speakers = devices({"Speakers"}, "Speakers");
    EXPECT_EQ(device_warning_text(std::nullopt, std::nullopt, mics, speakers), "");
    EXPECT_EQ(device_warning_text("Desk mic", "Speakers", mics, speakers), "");
    EXPECT_EQ(device_warning_text("Gone mic", "Gone @out", mics, speakers),
              "⚠ Saved mic \"Gone mic\" and output \"Gone @out\" not connected\n"
              "Plug it back in, or pick another device in Settings.");
    // An empty list misses every saved device.
    EXPECT_EQ(device_warning_text("Desk mic", std::nullopt, {}, speakers),
              "⚠ Saved mic \"Desk mic\" not connected\n"
              "Plug it back in, or pick another device in Settings.");
}

// The App with the workers' ends kept here, so the commands it sends can be read back.
class AppCommandsTest : public ::testing::Test {
  protected:
    // Members are initialised in the order they are declared, so channels_ has to stay above app_,
    // whose constructor takes it.
    AppCommandsTest() : channels_(client::make_worker_channels()), app_(channels_) {
        i18n::init("en");
    }

    // Takes what is queued without waiting and leaves the channel empty, so a second call returns
    // only commands sent since the first.
    std::vector<client::VoiceCommand> voice() {
        std::vector<client::VoiceCommand> commands;
        while (auto command = channels_.voice_rx.try_recv()) {
            commands.push_back(std::move(*command));
        }
        return commands;
    }
    std::vector<client::ScreenCommand> screen() {
        std::vector<client::ScreenCommand> commands;
        while (auto command = channels_.screen_rx.try_recv()) {
            commands.push_back(std::move(*command));
        }
        return commands;
    }

    client::WorkerChannels channels_;
    App app_;
};

// Gives null when the payload holds another alternative. The pointer leads into the command
// itself, so the vector that holds the command must outlive it.
template <class T, class Command>
const T* as(const Command& command) {
    return std::get_if<T>(&command.payload);
}

// Only the output differs, as the App's own input list is passed back as the new one. The saved
// "Headphones" are gone, so the choice is cleared and the voice worker gets an output command
// without a device, which means the system default.
TEST_F(AppCommandsTest, LostOutputWhileSharingReopensTheDefaultAndRestartsStreamSound) {
    app_.input_devices = devices({"Desk mic"}, "Desk mic");
    app_.output_devices = devices({"Speakers", "Headphones"}, "Speakers");
    app_.settings.audio.output.device = "Headphones";
    // The running share is what adds the RestartSystemAudio command for the screen worker.
    app_.stream_stats.sharing->store(true);

    apply_device_poll(app_, app_.input_devices, devices({"Speakers"}, "Speakers"));

    EXPECT_FALSE(app_.settings.audio.output.device.has_value());
    const auto sent = voice();
    ASSERT_EQ(sent.size(), 1U);
    const auto* reopen = as<client::VoiceCommand::SetOutputDevice>(sent[0]);
    ASSERT_NE(reopen, nullptr);
    EXPECT_FALSE(reopen->device.has_value());
    const auto restarted = screen();
    ASSERT_EQ(restarted.size(), 1U);
    EXPECT_NE(as<client::ScreenCommand::RestartSystemAudio>(restarted[0]), nullptr);
    EXPECT_EQ(app_.output_devices.size(), 1U);
}

// The same names and default in another order are no change, so the new list is not stored: the
// front stays "A" although the poll began with "B".
TEST_F(AppCommandsTest, UnchangedPollKeepsTheStoredOrderAndSendsNothing) {
    app_.input_devices = devices({"A", "B"}, "A");
    apply_device_poll(app_, devices({"B", "A"}, "A"), {});
    EXPECT_EQ(app_.input_devices.front().name, "A");
    EXPECT_TRUE(voice().empty());
}

// Without a connection the test has to run the engine itself. On, on, off gives five commands:
// Start, on, on, off, Stop. The second switch-on repeats the test command but not the Start.
TEST_F(AppCommandsTest, MicrophoneTestWhileNotConnectedStartsTheEngineOnceAndStopsIt) {
    set_mic_test(app_, true);
    set_mic_test(app_, true);
    EXPECT_TRUE(app_.mic_test_shared->load());
    set_mic_test(app_, false);
    EXPECT_FALSE(app_.mic_test_shared->load());

    const auto sent = voice();
    ASSERT_EQ(sent.size(), 5U);
    const auto* start = as<client::VoiceCommand::Start>(sent[0]);
    ASSERT_NE(start, nullptr);
    // Client id 0 is used here because no server connection has supplied one.
    EXPECT_EQ(start->client_id, 0U);
    EXPECT_TRUE(as<client::VoiceCommand::SetMicTest>(sent[1])->on);
    EXPECT_TRUE(as<client::VoiceCommand::SetMicTest>(sent[2])->on);
    EXPECT_FALSE(as<client::VoiceCommand::SetMicTest>(sent[3])->on);
    EXPECT_NE(as<client::VoiceCommand::Stop>(sent[4]), nullptr);
}

// When connected, neither Start nor Stop may be sent, since stopping the engine with the test
// would end the call too.
TEST_F(AppCommandsTest, MicrophoneTestWhileConnectedOnlySwitchesTheTest) {
    app_.connected = true;
    set_mic_test(app_, true);
    set_mic_test(app_, false);
    const auto sent = voice();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_TRUE(as<client::VoiceCommand::SetMicTest>(sent[0])->on);
    EXPECT_FALSE(as<client::VoiceCommand::SetMicTest>(sent[1])->on);
}

}  // namespace
}  // namespace desktop
