/*
 * Ties the voice pipeline together: capture feeds frames to the encoder thread, and incoming
 * packets pass through the decoder thread to playback. The parts talk through bounded channels and
 * shared flags, of which the engine keeps its own ends, so either device can be replaced while the
 * encoder and decoder run on. start builds the threads first and the devices after them; stop
 * takes them down in an order that closes each thread's input before joining it. Setters mostly
 * store into shared values that the running parts read.
 */
#include "audio/engine.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "audio/decoder.hpp"
#include "audio/encoder.hpp"
#include "audio/input/capture.hpp"
#include "audio/output/playback.hpp"
#include "audio/pro_audio.hpp"
#include "lib/log.hpp"

namespace audio {

namespace {

spdlog::logger& engine_log() {
    return logger("audio");
}

// A value that is not a number keeps the lower end of its range: never louder by mistake.
float clamp_setting(float value, float low, float high) {
    // std::clamp alone would let NaN through, since its comparisons with NaN are false.
    return std::isnan(value) ? low : std::clamp(value, low, high);
}

// The optional name as debug text: None or Some("name").
std::string debug_name(const std::optional<std::string>& name) {
    if (!name) {
        return "None";
    }
    std::string quoted = "Some(\"";
    for (char c : *name) {
        // Quotes and backslashes are escaped, so the name Mic "A" is logged as Some("Mic \"A\"").
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\")";
}

}  // namespace

// The channel ends that an engine starts with.
struct AudioEngine::Channels {
    FrameSender frame_tx;
    FrameReceiver frame_rx;
    PacketSender encoded_tx;
    PacketReceiver encoded_rx;
    PacketSender incoming_tx;
    PacketReceiver incoming_rx;
    DecodedFrameSender decoded_tx;
    DecodedFrameReceiver decoded_rx;
    SoundSender sound_tx;
    SoundReceiver sound_rx;

    static Channels make() {
        auto [frame_tx, frame_rx] = make_frame_channel();
        auto [encoded_tx, encoded_rx] = make_encoded_packet_channel();
        auto [incoming_tx, incoming_rx] = make_incoming_packet_channel();
        auto [decoded_tx, decoded_rx] = make_decoded_frame_channel();
        auto [sound_tx, sound_rx] = make_sound_channel();
        // The values are matched to the fields by position, so this order must follow the
        // declarations above.
        return {std::move(frame_tx),   std::move(frame_rx),    std::move(encoded_tx),
                std::move(encoded_rx), std::move(incoming_tx), std::move(incoming_rx),
                std::move(decoded_tx), std::move(decoded_rx),  std::move(sound_tx),
                std::move(sound_rx)};
    }
};

AudioEngine::AudioEngine(Channels channels)
    : frame_tx_(std::move(channels.frame_tx)),
      incoming_tx_(std::move(channels.incoming_tx)),
      decoded_tx_(std::move(channels.decoded_tx)),
      sound_tx_(std::move(channels.sound_tx)),
      encoded_rx_(std::move(channels.encoded_rx)),
      decoded_rx_(std::make_shared<DecodedFrameReceiver>(std::move(channels.decoded_rx))),
      sound_rx_(std::move(channels.sound_rx)) {}

platform::Result<std::unique_ptr<AudioEngine>> AudioEngine::start(
    const AudioSettings& settings, std::shared_ptr<platform::audio::Host> host) {
    Channels channels = Channels::make();
    // The ends meant for the threads are taken out before the rest moves into the engine.
    FrameReceiver frame_rx = std::move(channels.frame_rx);
    PacketSender encoded_tx = std::move(channels.encoded_tx);
    PacketReceiver incoming_rx = std::move(channels.incoming_rx);
    // A copy, not a move: the engine keeps a sender too, which start_capture passes on for the mic
    // test.
    DecodedFrameSender decoder_output = channels.decoded_tx;

    std::unique_ptr<AudioEngine> engine(new AudioEngine(std::move(channels)));
    engine->host_ = std::move(host);
    engine->input_device_ = settings.input.device;
    engine->output_device_ = settings.output.device;
    engine->config_ = {settings.input.gain, settings.output.gain, settings.gate_threshold, 0.1f};
    engine->output_volume_ = make_f32(settings.output.gain);
    engine->deafened_ = make_flag(false);
    engine->stop_ = make_flag(false);
    engine->stats_ = std::make_shared<AudioStats>(SteadyClock::now());
    engine->removed_ = std::make_shared<RemovedPeers>();
    // Before the encoder: it reads the mute on every frame.
    engine->controls_ =
        std::make_shared<InputControls>(settings.gate_threshold, settings.input.gain);
    engine->volumes_ = std::make_shared<PeerVolumeTable>();
    // Stands in until a capture supplies its own flag; apply_capture_mute stores through this
    // pointer even when no microphone has opened.
    engine->speaking_ = make_flag(false);

    auto encoder = start_encoder_thread(std::move(frame_rx), std::move(encoded_tx), engine->stats_,
                                        engine->controls_);
    if (!encoder) {
        // Ends whatever has been started so far; the threads that do not exist yet are skipped by
        // the joinable checks in stop.
        engine->stop();
        return encoder.error();
    }
    engine->encoder_ = std::move(*encoder);
    try {
        engine->decoder_ =
            std::jthread(decoder::decoder_thread, std::move(incoming_rx), std::move(decoder_output),
                         engine->stats_, engine->stop_, engine->removed_);
    } catch (const std::system_error& error) {
        engine->stop();
        return platform::fail(fmt::format("Failed to start decoder thread: {}", error.what()));
    }

    // Remembered so that stop ends the timer period only if it was really begun.
    engine->timer_period_ = begin_timer_period();
    if (!engine->timer_period_) {
        logger("audio::platform")
            .warn("timeBeginPeriod(1) failed — timed waits may be coarse (~15 ms)");
    }

    auto playback = engine->start_playback(engine->config_.output_volume, false);
    auto capture = engine->start_capture();
    if (!playback) {
        engine_log().error("Voice output failed to start: {}", playback.error().message);
    }
    if (!capture) {
        engine_log().error("Voice input failed to start (playback {}): {}",
                           playback ? "is still running" : "also failed", capture.error().message);
    }
    // With one side missing the engine still runs: a machine without a microphone still
    // hears the others, one without speakers still talks.
    if (!playback && !capture) {
        engine->stop();
        // With both sides down, the caller gets the playback error; the capture error is found
        // only in the log.
        return playback.error();
    }
    if (!playback) {
        engine->output_start_error_ = playback.error().message;
    }
    if (!capture) {
        engine->input_start_error_ = capture.error().message;
    }
    return engine;
}

AudioEngine::~AudioEngine() {
    stop();
}

// Safe to call again: the second call returns at once, so an explicit stop followed by the
// destructor does the work once. Capture must go before the senders are replaced, because its
// worker holds a copy of frame_tx_, and the encoder's input closes only when the last sender is
// gone. Joining before that point could wait forever.
void AudioEngine::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    stop_->store(true);
    capture_.reset();
    playback_.reset();
    // Fresh senders in place of the old ones: the threads find their inputs closed.
    frame_tx_ = make_frame_channel().first;
    incoming_tx_ = make_incoming_packet_channel().first;
    if (encoder_.joinable()) {
        encoder_.join();
    }
    if (decoder_.joinable()) {
        decoder_.join();
    }
    if (timer_period_) {
        end_timer_period();
        timer_period_ = false;
    }
    own_muted_ = false;
}

platform::Result<void> AudioEngine::start_playback(float volume, bool deafened) {
    output::OutputRequest request;
    request.device_name = output_device_;
    request.decoded = decoded_rx_;
    // The receiver goes to this one output and is not kept, which is why set_output_device makes a
    // new sound channel before it calls here.
    request.sounds = std::move(sound_rx_);
    sound_rx_.reset();
    request.volumes = volumes_;
    request.stats = stats_;
    request.output_volume = volume;
    request.deafened = deafened;
    request.host = host_;
    request.stream_failed = output_failed_;
    output::OutputControls controls{output_volume_, deafened_};
    auto started = output::start_output(std::move(request), controls);
    // Taken back before the error check, so the setters use whatever volume and deafen flags
    // start_output left in controls, even after a failure.
    output_volume_ = controls.output_volume;
    deafened_ = controls.deafened;
    if (!started) {
        return started.error();
    }
    playback_ = std::move(*started);
    return {};
}

platform::Result<void> AudioEngine::start_capture() {
    auto started = input::start_input(input::InputSetup{
        host_, input_device_, frame_tx_, decoded_tx_, controls_, stats_, {}, input_failed_});
    if (!started) {
        return started.error();
    }
    // Replaces the flag of the earlier capture; keeping the old one would leave the engine
    // watching a flag that no worker writes.
    speaking_ = (*started)->speaking_flag();
    capture_ = std::move(*started);
    return {};
}

float AudioEngine::raw_input_level() const {
    // Without an open capture the level reads as silence.
    return capture_ ? capture_->raw_input_level()->load(std::memory_order_relaxed) : 0.0f;
}

// The user's own mute is kept apart from deafening, so lifting one does not cancel the other:
// after mute, deafen and undeafen, own_muted_ is still true and the microphone stays silent.
void AudioEngine::set_muted(bool muted) {
    own_muted_ = muted;
    apply_capture_mute();
}

void AudioEngine::set_deafened(bool deafened) {
    deafened_->store(deafened);
    apply_capture_mute();
}

void AudioEngine::apply_capture_mute() {
    const bool silenced = own_muted_ || deafened_->load();
    controls_->muted.store(silenced);
    if (silenced) {
        // Cleared here at once rather than when the worker next passes its mute check.
        speaking_->store(false);
        // Voice encoded before the mute would otherwise still go out after it.
        (void)encoded_rx_.drain();
    }
}

void AudioEngine::set_mic_test(bool on) {
    controls_->mic_test.store(on);
}

void AudioEngine::set_gate_threshold(float threshold) {
    controls_->gate_threshold->store(
        clamp_setting(threshold, kMinGateThreshold, kMaxGateThreshold));
}

void AudioEngine::set_input_gain(float gain) {
    controls_->gain.store(clamp_setting(gain, 0.0f, kMaxGain));
}

void AudioEngine::set_output_volume(float volume) {
    output_volume_->store(clamp_setting(volume, 0.0f, kMaxGain));
}

platform::Result<void> AudioEngine::set_input_device(std::optional<std::string> name) {
    engine_log().info("set_input_device called with: {}", debug_name(name));
    // The old device is closed before the new one opens. If opening fails, no capture is left, but
    // the new name is kept and is the one that reopen_failed_sides would try. Mute, gain and gate
    // threshold live in controls_ and carry over to the new capture.
    capture_.reset();
    input_device_ = std::move(name);
    // Cleared before the new stream can report; a side that failed stays failed until it opens.
    const bool was_failed = input_failed_->exchange(false);
    auto started = start_capture();
    if (!started) {
        input_failed_->store(was_failed);
        engine_log().error("start_input failed: {}", started.error().message);
        return started.error();
    }
    engine_log().info("Input device changed successfully");
    return {};
}

platform::Result<void> AudioEngine::set_output_device(std::optional<std::string> name) {
    // The user's deafen state and volume carry over: a deafened user must stay deafened.
    float volume = output_volume_->load();
    bool deafened = deafened_->load();
    playback_.reset();
    output_device_ = std::move(name);
    // The old receiver went away with the old playback, so sounds need a new channel; sounds still
    // waiting in the old one are not carried over.
    auto [sound_tx, sound_rx] = make_sound_channel();
    sound_tx_ = std::move(sound_tx);
    sound_rx_ = std::move(sound_rx);
    const bool was_failed = output_failed_->exchange(false);
    auto started = start_playback(volume, deafened);
    if (!started) {
        output_failed_->store(was_failed);
        return started.error();
    }
    engine_log().info("Output device changed");
    return {};
}

// Tries again with the device names already chosen, touching only the sides whose flag is set. The
// results can be ignored because a failed attempt restores its flag, which the return value then
// reads.
bool AudioEngine::reopen_failed_sides() {
    if (output_failed()) {
        (void)set_output_device(output_device_);
    }
    if (input_failed()) {
        (void)set_input_device(input_device_);
    }
    return !output_failed() && !input_failed();
}

void AudioEngine::add_peer(std::uint64_t peer) {
    volumes_->insert_default(peer);
    // Withdraws a removal still waiting from an earlier remove_peer, so a peer that leaves and
    // quickly returns is not treated as gone.
    removed_->take(peer);
    engine_log().info("Peer {} added", peer);
}

void AudioEngine::remove_peer(std::uint64_t peer) {
    removed_->add(peer);
    volumes_->erase(peer);
    engine_log().info("Peer {} removed", peer);
}

void AudioEngine::set_peer_audio(std::uint64_t peer, float volume, bool muted) {
    // Works for a peer that was not added before as well: the table creates the entry.
    volumes_->set(peer, PeerVolume{volume, muted});
}

void AudioEngine::push_packet(VoicePacket packet) {
    // The send does not wait and its result is ignored, so the caller is not told when a packet is
    // not accepted.
    incoming_tx_.try_send(std::move(packet));
}

void AudioEngine::play_sound(Sound sound) {
    sound_tx_.try_send(sound);
}

}  // namespace audio
