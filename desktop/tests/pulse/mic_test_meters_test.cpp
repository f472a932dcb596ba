// The microphone test of the Audio panel with the real voice worker on the tests' private
// PulseAudio: pressed while not connected, it starts the engine, and the panel's meters show
// a tone that plays into the chosen microphone.

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/loop.hpp"
#include "desktop/shutdown.hpp"
#include "i18n/i18n.hpp"
#include "ui/settings/audio_panel.hpp"
#include "ui/testing/input.hpp"
#include "ui/testing/pixels.hpp"
#include "ui/testing/process.hpp"
#include "ui/testing/pump.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::settings {
namespace {

namespace fs = std::filesystem;
namespace palette = ui::widgets::palette;
using namespace std::chrono_literals;

// status stays -1 if the pipe could not be opened; otherwise it is what pclose returns, where 0
// means a normal exit with code 0.
struct CommandRun {
    int status = -1;
    std::string output;
};

CommandRun run(const std::string& command) {
    CommandRun result;
    // stderr joins stdout, so output also holds the error text for a failure message.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    // A line longer than 255 characters arrives in pieces, which appending puts together again.
    // Reading to the end comes before pclose, which would otherwise close the pipe on a command
    // still writing.
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) {
        result.output += chunk.data();
    }
    result.status = pclose(pipe);
    return result;
}

// A null sink and a microphone over its monitor, named by their descriptions as the device
// layer lists them; unloaded when the test ends.
class ToneMicrophone {
  public:
    // The sink comes first, because the source is built on its monitor. A failed load is reported
    // but does not stop the constructor, so the test has to ask loaded() before going on.
    explicit ToneMicrophone(const std::string& name) : sink_(name + "_sink"), name_(name) {
        load("module-null-sink rate=48000 sink_name=" + sink_ +
             " sink_properties=device.description=" + sink_);
        load("module-remap-source channels=1 master=" + sink_ + ".monitor source_name=" + name_ +
             " source_properties=device.description=" + name_);
    }
    ~ToneMicrophone() {
        // Last loaded goes first: the source has to leave before the sink it reads from.
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
            run("pactl unload-module " + *it);
        }
    }
    // A copy would unload the same modules a second time.
    ToneMicrophone(const ToneMicrophone&) = delete;
    ToneMicrophone& operator=(const ToneMicrophone&) = delete;

    const std::string& sink() const { return sink_; }
    const std::string& name() const { return name_; }
    bool loaded() const { return modules_.size() == 2; }

  private:
    void load(const std::string& arguments) {
        const CommandRun loaded = run("pactl load-module " + arguments);
        if (loaded.status != 0) {
            ADD_FAILURE() << "pactl load-module " << arguments << ": " << loaded.output;
            return;
        }
        // pactl prints the new module's index and a line end; the index alone is kept for
        // unloading.
        modules_.push_back(loaded.output.substr(0, loaded.output.find_first_of("\r\n")));
    }

    std::string sink_;
    std::string name_;
    std::vector<std::string> modules_;
};

class MicTestMetersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without the variable pactl could reach the desktop's own daemon, so it is checked first
        // and the command is then not run.
        if (std::getenv("PULSE_SERVER") == nullptr || run("pactl info").status != 0) {
            GTEST_SKIP() << "no PulseAudio daemon";
        }
        home_ = fs::temp_directory_path() / ("audio-panel-pulse-" + std::to_string(::getpid()));
        // Process ids come round again, so a directory of an earlier run may still be there.
        fs::remove_all(home_);
        fs::create_directories(home_ / "config");
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("LANGUAGE", "en", 1);
    }
    void TearDown() override {
        // TearDown runs after a skip as well, and then home_ was never set.
        if (!home_.empty()) {
            fs::remove_all(home_);
        }
    }

    fs::path home_;
};

// A pixel a few steps into a meter's bar area.
unsigned bar_colour(const Fl_Widget& meter) {
    // Widget positions count from the window's corner, so the window's own position is added to
    // get screen coordinates.
    const Fl_Window& window = *meter.window();
    return ui::testing::screen_colour(window.x() + meter.x() + 6,
                                      window.y() + meter.y() + meter.h() / 2);
}

TEST_F(MicTestMetersTest, MicrophoneTestWhileNotConnectedMovesBothMeters) {
    // Declared before the App and the player, so it is destroyed after both and the modules
    // outlast their users. The process id keeps the names of parallel runs apart.
    ToneMicrophone microphone("PanelToneMic" + std::to_string(::getpid()));
    ASSERT_TRUE(microphone.loaded());
    const fs::path tone = home_ / "tone.wav";
    // Thirty seconds of tone outlast the timed waits up to the meter check, at most 0.3 + 2 + 10 =
    // 12.3 s.
    ui::testing::Process made({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone.string(),
                               "synth", "30", "sine", "440", "vol", "0.5"});
    ASSERT_EQ(made.wait_exit(20.0), 0);

    auto created = create_app(real_workers());
    ASSERT_TRUE(created) << created.error().message;
    std::unique_ptr<App> app = std::move(created).value();
    app->settings.audio.input.device = microphone.name();
    auto inputs = audio::list_input_devices();
    auto outputs = audio::list_output_devices();
    ASSERT_TRUE(inputs && outputs);

    auto window = std::make_unique<Fl_Window>(0, 0, 700, 630, "audio");
    window->color(palette::WINDOW_BG);
    ui::widgets::Flex* panel =
        build_audio_panel(*window, app->settings, *inputs, *outputs, app->meters.output_level,
                          app->meters.processed_level, 150, 10);
    window->end();
    panel->show();
    window->show();
    ui::testing::pump_until([&] { return window->visible() != 0; });
    ui::testing::pump_until_idle();
    // Children are picked by position, so a row added to or taken from the panel shifts these
    // three numbers.
    const Fl_Widget& input_meter = *panel->child(9);
    const Fl_Widget& output_meter = *panel->child(21);
    Fl_Widget& test_button = *panel->child(17);

    ui::testing::Process playing({"paplay", "--device=" + microphone.sink(), tone.string()});
    // Pumping handles the FLTK events, but the App's own messages and events need run_pass, so one
    // pass runs before each look at the condition.
    auto pass_until = [&](auto done, std::chrono::milliseconds limit) {
        return ui::testing::pump_until(
            [&] {
                run_pass(*app);
                return done();
            },
            limit);
    };
    // Nothing is captured before the test starts: no engine runs while not connected.
    pass_until([] { return false; }, 300ms);
    // The condition above is never true, so the full 300 ms have gone by with the player already
    // started.
    EXPECT_EQ(bar_colour(input_meter), palette::PANEL);
    EXPECT_EQ(bar_colour(output_meter), palette::PANEL);

    ui::testing::click(test_button);
    pass_until([&] { return app->mic_test; }, 2000ms);
    ASSERT_TRUE(app->mic_test);
    EXPECT_TRUE(app->mic_test_shared->load());
    // The tone is above the 0.005 gate (mark at 0.015), and the test plays it back.
    const bool moved = pass_until(
        [&] {
            // Both bars have to be lit in the same look. The input bar must be green, while for
            // the output bar any colour but the empty one will do.
            const unsigned output = bar_colour(output_meter);
            return bar_colour(input_meter) == palette::SPEAKING_GREEN && output != palette::PANEL;
        },
        10000ms);
    // Taken while the microphone test still runs; after the second click the bars would be empty.
    ui::testing::save_png(ui::testing::read_window(*window), ui::testing::artifact_name());
    EXPECT_TRUE(moved) << "input level " << app->meters.processed_level->load() << ", output level "
                       << app->meters.output_level->load();

    ui::testing::click(test_button);
    pass_until([&] { return !app->mic_test; }, 2000ms);
    EXPECT_FALSE(app->mic_test);
    // The engine stopped with the test: the levels fall back to nothing.
    EXPECT_TRUE(pass_until([&] { return bar_colour(input_meter) == palette::PANEL; }, 5000ms));

    // The panel was built on the App's settings and levels, so the window goes while the App is
    // still there, and the shutdown comes last.
    window.reset();
    ui::testing::pump_until_idle(300ms);
    EXPECT_TRUE(shut_down(*app));
}

}  // namespace
}  // namespace desktop::settings
