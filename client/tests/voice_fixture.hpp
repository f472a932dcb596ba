/*
 * Wires a voice session to a fake sound system so that a test can step it by hand. Commands the
 * test queues are handled when it runs a pass on its own thread, and results come back through the
 * event and network receivers, which the take functions empty. Meanwhile a second thread moves the
 * streams forward and supplies the microphone's samples, so audio keeps flowing between passes. A
 * session must be made before commands are sent or passes run.
 */
#pragma once

// The voice thread on the real audio engine over a scripted host: two microphones and two
// outputs, a device clock that runs every live stream in real time from its own thread, the
// microphone fed with espeak-ng speech (or silence), and the thread's channels held by the
// test.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/engine.hpp"
#include "client/voice.hpp"
#include "platform/audio/fake_host.hpp"
#include "platform/channel.hpp"

namespace voice_test {

using namespace std::chrono_literals;
namespace pa = platform::audio;
using client::NetCommand;
using client::VoiceCommand;
using client::VoiceEvent;

// Only the chosen direction gets a configuration. 48 kHz mono float matches the speech and tone
// samples the clock thread writes.
inline pa::FakeDeviceSpec fake_device(std::string name, bool input) {
    pa::FakeDeviceSpec spec;
    spec.name = std::move(name);
    pa::DeviceConfig config{48000, 1, pa::SampleFormat::F32, std::nullopt};
    (input ? spec.input : spec.output) = config;
    return spec;
}

// espeak-ng speech at 48 kHz mono, made once per test program (empty without the tools).
inline const std::vector<float>& speech_samples() {
    // Built on the first call, which SetUp makes before the clock thread exists, so the slow
    // synthesis does not hold up device time.
    static const std::vector<float> samples = [] {
        std::vector<float> made;
        std::string pattern =
            (std::filesystem::temp_directory_path() / "voice-speech-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, so pattern holds the directory's
        // path from here on.
        if (mkdtemp(pattern.data()) == nullptr) {
            return made;
        }
        const std::filesystem::path dir = pattern;
        const std::filesystem::path file = dir / "speech.f32";
        const std::string command =
            "espeak-ng -v en -s 150 --stdout 'The quick brown fox jumps over the lazy dog, "
            "while seven bright voices keep talking about the weather' 2>/dev/null | "
            "sox -t wav - -r 48000 -c 1 -t f32 '" +
            file.string() + "' 2>/dev/null";
        if (std::system(command.c_str()) == 0) {
            std::ifstream in(file, std::ios::binary);
            // The file is raw 32-bit floats without a header, so its size gives the sample count:
            // 192000 bytes are 48000 samples, one second.
            made.resize(std::filesystem::file_size(file) / sizeof(float));
            in.read(reinterpret_cast<char*>(made.data()),
                    static_cast<std::streamsize>(made.size() * sizeof(float)));
        }
        std::filesystem::remove_all(dir);
        return made;
    }();
    return samples;
}

// Collects one log target's lines while alive.
class LogLines {
  public:
    explicit LogLines(std::string target)
        : target_(std::move(target)),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500)) {
        // Registering a name that is already taken throws, so a logger of that name has to go
        // first.
        spdlog::drop(target_);
        auto logger = std::make_shared<spdlog::logger>(target_, sink_);
        logger->set_level(spdlog::level::debug);
        spdlog::register_logger(logger);
    }
    ~LogLines() { spdlog::drop(target_); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::size_t count(const std::string& payload) const {
        std::size_t n = 0;
        for (const auto& line : sink_->last_raw()) {
            n += std::string(line.payload.begin(), line.payload.end()) == payload ? 1 : 0;
        }
        return n;
    }

  private:
    std::string target_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class VoiceFixture : public ::testing::Test {
  protected:
    static constexpr std::uint64_t kOwnId = 77;

    // Without the tools the test is skipped before the clock starts; TearDown still runs then,
    // hence its joinable() check.
    void SetUp() override {
        if (speech_samples().empty()) {
            GTEST_SKIP() << "espeak-ng and sox are needed for the microphone's speech";
        }
        host->set_default_input(fake_device("Mic", true));
        host->set_default_output(fake_device("Speakers", false));
        clock_ = std::jthread([this](std::stop_token stop) { run_clock(stop); });
    }

    void TearDown() override {
        // The session's callbacks call the virtual start_engine and on_wake on this object, so it
        // is ended here, while a derived fixture is still whole.
        session.reset();
        if (clock_.joinable()) {
            clock_.request_stop();
            clock_.join();
        }
    }

    // The session with the test's channel ends; `net_capacity` bounds the network channel.
    void make_session(std::size_t net_capacity = 256, std::size_t event_capacity = 32) {
        auto [net_sender, net_receiver] = platform::bounded<NetCommand>(net_capacity);
        auto [event_sender, event_receiver] = platform::bounded<VoiceEvent>(event_capacity);
        auto [command_sender, command_receiver] = platform::bounded<VoiceCommand>(64);
        net_rx.emplace(std::move(net_receiver));
        events.emplace(std::move(event_receiver));
        commands.emplace(std::move(command_sender));
        // Copied before the original is moved into the inputs below. While this copy is held, the
        // network channel keeps a sender even after the session ends.
        net_tx.emplace(net_sender);
        client::VoiceThreadInputs inputs{
            std::move(event_sender),
            std::move(net_sender),
            std::move(command_receiver),
            meters,
            mic_test,
            client::Waker([this] { on_wake(); }),
            [this](const audio::AudioSettings& settings) { return start_engine(settings); }};
        session.emplace(std::move(inputs));
    }

    // What the injected starter does; a test may wrap it.
    virtual platform::Result<std::unique_ptr<audio::AudioEngine>> start_engine(
        const audio::AudioSettings& settings) {
        return audio::AudioEngine::start(settings, host);
    }

    virtual void on_wake() { wakes.fetch_add(1); }

    static VoiceCommand start(std::uint64_t id = kOwnId, std::optional<std::string> input = {},
                              std::optional<std::string> output = {}) {
        VoiceCommand::Start start;
        start.client_id = id;
        start.settings.audio.input.device = std::move(input);
        start.settings.audio.output.device = std::move(output);
        return start;
    }

    void send(VoiceCommand command) {
        // try_send does not wait, so a full or closed channel fails the test. The assertion leaves
        // only this helper; the caller goes on.
        ASSERT_EQ(commands->try_send(std::move(command)), platform::SendStatus::Sent);
    }

    // Sends the command and runs the pass that handles it.
    void command(VoiceCommand c) {
        send(std::move(c));
        session->run_pass();
        each_pass();
    }

    // Runs passes until the condition holds (at most 10 s of passes).
    bool pass_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            session->run_pass();
            each_pass();
            // Asked after each pass, so at least one pass runs. A condition that drains a channel
            // sees only what came since it was last asked.
            if (condition()) {
                return true;
            }
        }
        return false;
    }

    void run_passes_for(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            session->run_pass();
            each_pass();
        }
    }

    std::vector<NetCommand> take_net() { return net_rx->drain(); }
    std::vector<VoiceEvent> take_events() { return events->drain(); }

    // The texts of the error events taken now.
    std::vector<std::string> take_errors() {
        std::vector<std::string> texts;
        // Events of other kinds are drained with the errors and discarded, so use take_events()
        // where a Ready or the order matters.
        for (VoiceEvent& event : take_events()) {
            if (auto* error = std::get_if<VoiceEvent::Error>(&event.payload)) {
                texts.push_back(error->text);
            }
        }
        return texts;
    }

    std::shared_ptr<pa::FakeStream> live_stream(pa::FakeStreamKind kind) const {
        auto streams = host->streams();
        // Dropped streams stay in the host's list. The search runs from its end, so of several
        // live streams the last listed is returned, and with none the result is null.
        for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
            if ((*it)->kind() == kind && !(*it)->dropped()) {
                return *it;
            }
        }
        return nullptr;
    }

    std::size_t live_streams() const {
        auto streams = host->streams();
        return static_cast<std::size_t>(std::count_if(streams.begin(), streams.end(),
                                                      [](const auto& s) { return !s->dropped(); }));
    }

    // The loudest sample the live output plays during `span` of passes.
    float output_peak_over(std::chrono::milliseconds span) {
        auto out = live_stream(pa::FakeStreamKind::Output);
        if (!out) {
            return 0.0F;
        }
        // Samples captured before the call are left out: with 4800 already there, 400 ms adds
        // about 19200 at 48 kHz, and the peak is taken from index 4800 on.
        const std::size_t from = out->captured_output_as<float>().size();
        run_passes_for(span);
        auto played = out->captured_output_as<float>();
        float peak = 0.0F;
        for (std::size_t i = from; i < played.size(); ++i) {
            peak = std::max(peak, std::fabs(played[i]));
        }
        return peak;
    }

    std::shared_ptr<pa::FakeHost> host = std::make_shared<pa::FakeHost>(
        std::vector<pa::FakeDeviceSpec>{fake_device("Mic", true), fake_device("Headset Mic", true)},
        std::vector<pa::FakeDeviceSpec>{fake_device("Speakers", false),
                                        fake_device("Headset", false)});
    client::VoiceMeters meters;
    audio::SharedFlag mic_test = audio::make_flag(false);
    std::atomic<int> wakes{0};
    enum class Mic { Silence, Speech, Tone };
    // Atomic because a test changes it while the clock thread reads it for each sample.
    std::atomic<Mic> mic{Mic::Silence};  // what the microphone hears
    // Run after every pass the fixture runs.
    std::function<void()> each_pass = [] {};
    std::optional<platform::Sender<NetCommand>> net_tx;  // as another sender would fill it
    std::optional<platform::Receiver<NetCommand>> net_rx;
    std::optional<platform::Receiver<VoiceEvent>> events;
    std::optional<platform::Sender<VoiceCommand>> commands;
    std::optional<client::VoiceSession> session;

  private:
    // Device time runs with the wall clock: every live stream is advanced each 5 ms.
    void run_clock(const std::stop_token& stop) {
        // One running sample index for the input streams, so the sound goes on unbroken from tick
        // to tick; two inputs open at once share it and each gets only part. The script below
        // refers to it and must not run after this function returns.
        std::size_t position = 0;
        auto last = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(5ms);
            const auto now = std::chrono::steady_clock::now();
            // Measured, not assumed to be 5 ms, because a sleep can overrun: after 7 ms the
            // streams get 7 ms, or 336 samples at 48 kHz, and device time keeps up with the spans
            // tests wait for.
            const auto elapsed = now - last;
            last = now;
            for (const auto& stream : host->streams()) {
                if (stream->dropped()) {
                    continue;
                }
                if (stream->kind() == pa::FakeStreamKind::Input) {
                    // Set before each advance, because the list is read anew every tick and may
                    // hold a stream that has no script yet.
                    stream->set_input_script([this, &position](void* data, std::size_t n) {
                        auto* out = static_cast<float*>(data);
                        const auto& speech = speech_samples();
                        for (std::size_t i = 0; i < n; ++i) {
                            switch (mic.load()) {
                                case Mic::Silence:
                                    out[i] = 0.0F;
                                    break;
                                case Mic::Speech:
                                    // Wraps to the start when the speech ends; the skip in SetUp
                                    // guarantees that the size is not zero.
                                    out[i] = speech[position % speech.size()];
                                    break;
                                case Mic::Tone:
                                    // A 440 Hz sine with a peak of 0.3. One period is about 109
                                    // samples, and the running index keeps the phase across ticks.
                                    out[i] = 0.3F * static_cast<float>(std::sin(
                                                        2.0 * M_PI * 440.0 * position / 48000.0));
                                    break;
                            }
                            // Counts in silence too, so speech switched on later starts wherever
                            // the index has got to, not at its first word.
                            ++position;
                        }
                    });
                }
                stream->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
            }
        }
    }

    // Declared last and so destroyed first: its destructor stops and joins the thread before the
    // members the thread uses are gone.
    std::jthread clock_;
};

// Keeps the order and drops the other kinds. With take_net() as the argument the channel is
// already emptied, so what is dropped here is gone.
template <typename T>
std::vector<T> alternatives(std::vector<NetCommand> commands) {
    std::vector<T> found;
    for (NetCommand& c : commands) {
        if (auto* alternative = std::get_if<T>(&c.payload)) {
            found.push_back(std::move(*alternative));
        }
    }
    return found;
}

}  // namespace voice_test
