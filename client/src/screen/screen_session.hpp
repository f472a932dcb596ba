#pragma once

// Everything the screen thread owns: the own share and the streams of the watched sharers.
// Each handler takes its instants from the services' clock, so tests drive it step by step.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "audio/records.hpp"
#include "audio/stream/input.hpp"
#include "audio/stream/output.hpp"
#include "client/capture_rate.hpp"
#include "client/frame_ticket.hpp"
#include "client/net_messages.hpp"
#include "client/screen_messages.hpp"
#include "client/screen_services.hpp"
#include "client/stream_stats.hpp"
#include "client/waker.hpp"
#include "platform/channel.hpp"
#include "video/buffer/jitter_buffer.hpp"
#include "video/capture/capturer.hpp"

namespace client {

// Pictures of one sharer that may wait for the UI thread at once.
inline constexpr std::size_t FRAMES_IN_FLIGHT = 2;
// The largest frame the network thread can cut into chunks.
inline constexpr std::size_t MAX_SENDABLE_FRAME_BYTES = 275'400;
// Decoding time one sharer gets per pass.
inline constexpr std::chrono::milliseconds SHARER_PASS_BUDGET{24};
// Wait after a stream-sound device failed to open before the next attempt.
inline constexpr std::chrono::seconds STREAM_OUTPUT_RETRY{2};

struct ShareState {
    ShareState(SteadyInstant started, video::capture::Capturer capturer, video::Quality quality,
               std::unique_ptr<video::codec::VideoEncoder> encoder)
        : started_at(started),
          capturer(std::move(capturer)),
          quality(quality),
          rate(started),
          encoder(std::move(encoder)) {}

    // None when the computer's sound could not be captured.
    std::unique_ptr<audio::stream::SystemAudioCapture> system_audio;
    SteadyInstant started_at;
    video::capture::Capturer capturer;
    video::Quality quality;
    // level, last_rate_change, calm_since, burst_reduction_at, loss_streak and the keyframe
    // request times.
    RateState rate;
    std::unique_ptr<video::codec::VideoEncoder> encoder;
    std::uint32_t next_seq = 0;
};

// One watched sharer.
struct PeerStream {
    explicit PeerStream(std::unique_ptr<video::codec::VideoDecoder> decoder)
        : decoder(std::move(decoder)) {}

    // None until the first sound packet opened it.
    std::optional<audio::stream::StreamDecoder> stream_audio;
    video::buffer::VideoJitterBuffer buffer;
    std::unique_ptr<video::codec::VideoDecoder> decoder;
    FramePlaces frames_in_flight{FRAMES_IN_FLIGHT};
    // After a failed open, when the stream-sound device may be tried again.
    std::optional<SteadyInstant> next_output_attempt;
};

class ScreenSession {
  public:
    ScreenSession(platform::Sender<ScreenEvent> events, platform::Sender<NetCommand> net,
                  StreamStats stats, audio::SharedF32 output_level, Waker waker,
                  ScreenServices services);
    ScreenSession(const ScreenSession&) = delete;
    ScreenSession& operator=(const ScreenSession&) = delete;
    // Releases the share and every stream without a message to the server or the App.
    ~ScreenSession();

    void handle(ScreenCommand command);
    void run_viewing_pass();
    // Captures, encodes and hands on one picture when the deadline has passed.
    void run_capture_step_if_due();

    bool running() const { return running_; }
    bool sharing() const { return share_.has_value(); }
    // How long the loop may wait for a command.
    std::chrono::nanoseconds wait_budget() const;

    // For tests: what the session holds.
    const std::optional<ShareState>& share() const { return share_; }
    const std::map<std::uint64_t, PeerStream>& peers() const { return peers_; }
    const std::set<std::uint64_t>& failed_decoders() const { return failed_decoders_; }
    std::uint64_t pictures_dropped_for_slow_ui() const { return pictures_dropped_; }
    SteadyInstant next_capture_deadline() const { return next_deadline_; }

  private:
    void start_share(const ScreenCommand::StartShare& command);
    void stop_share();
    void restart_system_audio();
    void capture_step();
    void send_encoded(video::codec::EncodedPacket& packet);
    void drain_system_audio();
    void reset_share_stats();

    void incoming_frame(ScreenCommand::IncomingFrame frame);
    void incoming_system_audio(ScreenCommand::IncomingSystemAudio packet);
    void peer_share_started(const ScreenCommand::PeerShareStarted& started);
    void peer_share_stopped(const ScreenCommand::PeerShareStopped& stopped);
    void keyframe_requested();
    void stream_feedback(const ScreenCommand::StreamFeedback& feedback);
    void session_ended();
    void view_sharer(std::uint64_t sharer, PeerStream& stream);
    void deliver_picture(std::uint64_t sharer, PeerStream& stream,
                         const video::buffer::BufferedFrame& frame, std::size_t encoded_bytes,
                         video::codec::DecodedImage picture, SteadyInstant decoded_at);

    void send_event(ScreenEvent event);
    SteadyInstant now() const { return services_.now(); }

    platform::Sender<ScreenEvent> events_;
    platform::Sender<NetCommand> net_;
    StreamStats stats_;
    audio::SharedF32 output_level_;
    Waker waker_;
    ScreenServices services_;

    std::optional<ShareState> share_;
    SteadyInstant next_deadline_;
    bool running_ = true;
    std::map<std::uint64_t, PeerStream> peers_;
    std::set<std::uint64_t> failed_decoders_;
    // Sharers whose share stopped and has not started again.
    std::set<std::uint64_t> stopped_sharers_;
    std::uint64_t pictures_dropped_ = 0;
};

}  // namespace client
