// engine-smoke [--sound join|leave|chat|none] [--voice IN.wav] [--input NAME] [--output NAME]
// Starts the real audio engine, plays a notification and a test peer's voice, then stops.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <map>
#include <thread>

#include "audio/encoder.hpp"
#include "audio/engine.hpp"
#include "audio/sounds.hpp"
#include "wav_files.hpp"

namespace {

// The id under which the voice is played. add_peer and every packet must use the same one, or the
// packets would not belong to the peer that was added.
constexpr std::uint64_t kTestPeer = 1000;

// Encodes the voice and feeds it to the engine as a remote peer, one packet per 10 ms.
std::size_t play_voice(audio::AudioEngine& engine, const std::vector<float>& voice) {
    // The encoder gets counters of its own, so what it counts doesn't mix with the engine's
    // figures that main prints.
    auto encoder = audio::VoiceEncoder::create(std::make_shared<audio::AudioStats>());
    if (!encoder) {
        fmt::print(stderr, "engine-smoke: {}\n", encoder.error().message);
        return 0;
    }
    engine.add_peer(kTestPeer);
    std::size_t sent = 0;
    // Each wake-up time is worked out from the one before and not from the current time, so the
    // time spent encoding doesn't add up and slow the voice down.
    auto next = std::chrono::steady_clock::now();
    std::array<float, 480> frame{};
    for (std::size_t start = 0; start < voice.size(); start += frame.size()) {
        // Clears the previous samples so that a short last frame ends in silence. With 1000
        // samples the frames start at 0, 480 and 960, and the last holds 40 samples and 440 zeros.
        frame.fill(0.0f);
        std::copy_n(voice.begin() + static_cast<std::ptrdiff_t>(start),
                    std::min(frame.size(), voice.size() - start), frame.begin());
        // A frame that yields no packet is left out of the count, but its 10 ms still pass, which
        // keeps the later packets on time.
        if (auto packet = (*encoder)->encode(frame)) {
            packet->peer = kTestPeer;
            engine.push_packet(std::move(*packet));
            ++sent;
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Starts the audio engine, plays a notification and a test voice, then stops"};
    std::string sound_name = "join";
    std::string voice_path;
    audio::AudioSettings settings;
    int hold_ms = 300;
    app.add_option("--sound", sound_name, "Notification to play")
        ->check(CLI::IsMember({"join", "leave", "chat", "none"}));
    app.add_option("--voice", voice_path, "WAV file played as a test peer's voice");
    app.add_option("--input", settings.input.device, "Input device name (default device)");
    app.add_option("--output", settings.output.device, "Output device name (default device)");
    app.add_option("--hold-ms", hold_ms, "Time to keep playing after the last sound")
        ->check(CLI::Range(0, 60000));
    // Returns from main here on a bad option and also after --help.
    CLI11_PARSE(app, argc, argv);

    std::optional<std::vector<float>> voice;
    if (!voice_path.empty()) {
        std::string error;
        // The file is read before the engine starts, so an unreadable one ends the program without
        // opening a device.
        voice = voice_loop::read_mono_48k(voice_path, error);
        if (!voice) {
            fmt::print(stderr, "engine-smoke: cannot read {}: {}\n", voice_path, error);
            return 1;
        }
    }
    auto engine = audio::AudioEngine::start(settings);
    if (!engine) {
        fmt::print(stderr, "engine-smoke: the engine did not start: {}\n", engine.error().message);
        return 1;
    }
    fmt::print("engine started\n");

    // The number is how many milliseconds main waits after starting the sound, so that the voice
    // doesn't begin over it. "none" has no entry, which skips both the sound and its waits.
    const std::map<std::string, std::pair<audio::Sound, int>> sounds = {
        {"join", {audio::Sound::UserJoined, 751}},
        {"leave", {audio::Sound::UserLeft, 901}},
        {"chat", {audio::Sound::UserChat, 125}}};
    if (auto found = sounds.find(sound_name); found != sounds.end()) {
        // Let the device start before the sound, so none of it is lost to start-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (*engine)->play_sound(found->second.first);
        fmt::print("playing {}\n", sound_name);
        std::this_thread::sleep_for(std::chrono::milliseconds(found->second.second));
    }
    if (voice) {
        std::size_t sent = play_voice(**engine, *voice);
        fmt::print("voice: {} packets\n", sent);
    }
    // Gives the packets pushed last time to be played before the engine stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));

    // The counters are read one by one while the engine still runs, so the printed figures are not
    // a single snapshot.
    const auto& stats = *(*engine)->stats();
    fmt::print("packets received: {}, lost: {}, late: {}\n", stats.packets_received.load(),
               stats.packets_lost.load(), stats.packets_late.load());
    fmt::print("output underrun frames: {}, jitter target: {} ms\n", stats.output_underruns.load(),
               stats.jitter_target_ms.load());
    (*engine)->stop();
    fmt::print("engine stopped\n");
    return 0;
}
