// A voice thread that stops taking commands (its double never drains the 64-place channel):
// slider drags go on without blocking the UI thread and their latest values arrive once it
// drains again, and the shutdown gives up on it at its bound.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_fixture.hpp"
#include "desktop/loop.hpp"
#include "desktop/shutdown.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using client::ScreenCommand;
using client::VoiceCommand;
using testing::as;

// Drains a stalled channel once a generous deadline has passed, so a send that blocks ends
// the test with a failure instead of a hang.
template <typename Command>
class Rescue {
  public:
    explicit Rescue(platform::Receiver<Command>& stalled)
        : thread_([this, &stalled](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any ended;
              std::unique_lock lock(mutex);
              if (ended.wait_for(lock, stop, 60s, [&] { return stop.stop_requested(); })) {
                  return;
              }
              needed_ = true;
              while (!stop.stop_requested()) {
                  while (stalled.try_recv()) {
                  }
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    // Whether a send blocked until the rescue; stops the rescue first.
    bool was_needed() {
        thread_.request_stop();
        thread_.join();
        return needed_;
    }

  private:
    std::atomic<bool> needed_{false};
    std::jthread thread_;
};

class StalledWorkerTest : public testing::AppTest {};

TEST_F(StalledWorkerTest, SliderDragsNeverBlockAndTheLatestValuesFollow) {
    app_->users[7] = UserEntry{"bob"};
    {
        Rescue<VoiceCommand> voice_rescue(doubles_.voice->commands);
        Rescue<ScreenCommand> screen_rescue(doubles_.screen->commands);
        // Far more motions than either channel holds, for every slider target.
        for (int step = 1; step <= 1000; ++step) {
            const float value = static_cast<float>(step) / 1000.0F;
            handle_ui_message(*app_, UiMessage::SetOutputVolume{value});
            handle_ui_message(*app_, UiMessage::SetInputGain{value});
            handle_ui_message(*app_, UiMessage::SetGateThreshold{value / 10.0F});
            handle_ui_message(*app_, UiMessage::SetStreamVolume{7, value});
        }
        handle_ui_message(*app_, UiMessage::SetUserVolume{1.5F, 7, "bob"});
        ASSERT_FALSE(voice_rescue.was_needed()) << "a voice send blocked";
        ASSERT_FALSE(screen_rescue.was_needed()) << "a screen send blocked";
    }

    // The workers drain again: each pass offers what waits, and the last values arrive.
    std::vector<VoiceCommand> voice;
    std::vector<ScreenCommand> screen;
    for (int pass = 0; pass < 10 && (app_->voice_latest.waiting() || voice.empty()); ++pass) {
        for (auto& command : doubles_.voice_commands()) {
            voice.push_back(std::move(command));
        }
        for (auto& command : doubles_.screen_commands()) {
            screen.push_back(std::move(command));
        }
        run_pass(*app_);
    }
    for (auto& command : doubles_.voice_commands()) {
        voice.push_back(std::move(command));
    }
    for (auto& command : doubles_.screen_commands()) {
        screen.push_back(std::move(command));
    }
    EXPECT_FALSE(app_->voice_latest.waiting());
    EXPECT_FALSE(app_->screen_latest.waiting());
    const auto last = [](const auto& commands, auto pick) {
        std::optional<float> found;
        for (const auto& command : commands) {
            if (const auto value = pick(command)) {
                found = value;
            }
        }
        return found;
    };
    EXPECT_EQ(last(voice,
                   [](const VoiceCommand& c) -> std::optional<float> {
                       const auto* m = as<VoiceCommand::SetOutputVolume>(c);
                       return m ? std::optional(m->volume) : std::nullopt;
                   }),
              1.0F);
    EXPECT_EQ(last(voice,
                   [](const VoiceCommand& c) -> std::optional<float> {
                       const auto* m = as<VoiceCommand::SetInputGain>(c);
                       return m ? std::optional(m->gain) : std::nullopt;
                   }),
              1.0F);
    EXPECT_EQ(last(voice,
                   [](const VoiceCommand& c) -> std::optional<float> {
                       const auto* m = as<VoiceCommand::SetGateThreshold>(c);
                       return m ? std::optional(m->threshold) : std::nullopt;
                   }),
              0.1F);
    EXPECT_EQ(last(voice,
                   [](const VoiceCommand& c) -> std::optional<float> {
                       const auto* m = as<VoiceCommand::SetPeerAudio>(c);
                       return m && m->peer == 7 ? std::optional(m->volume) : std::nullopt;
                   }),
              1.5F);
    EXPECT_EQ(last(screen,
                   [](const ScreenCommand& c) -> std::optional<float> {
                       const auto* m = as<ScreenCommand::SetStreamVolume>(c);
                       return m && m->peer == 7 ? std::optional(m->volume) : std::nullopt;
                   }),
              1.0F);
    // The settings copy holds the last values whatever the channel took.
    EXPECT_EQ(app_->settings.audio.output.gain, 1.0F);
}

TEST_F(StalledWorkerTest, QuitGivesUpOnAFullVoiceChannel) {
    while (app_->voice_tx.try_send(VoiceCommand::SetMuted{true}) == platform::SendStatus::Sent) {
    }
    testing::LogCapture log("tavrune::app");
    Rescue<VoiceCommand> rescue(doubles_.voice->commands);
    shut_down(*app_);
    EXPECT_FALSE(rescue.was_needed()) << "the shutdown waited for the stalled voice thread";
    EXPECT_EQ(log.count("Shutting down"), 1U);
    // The network thread still got its disconnect and shutdown.
    const auto net = doubles_.net_commands();
    ASSERT_EQ(net.size(), 2U);
    EXPECT_TRUE(as<client::NetCommand::Disconnect>(net[0]));
    EXPECT_TRUE(as<client::NetCommand::Shutdown>(net[1]));
}

}  // namespace
}  // namespace desktop
