/*
 * Covers the screen session's lifetime, its command dispatch and its pacing. Commands enter
 * through handle(), which picks a handler by payload type at compile time, and results leave as
 * events together with the waker. Between commands the calling loop asks wait_budget() how long it
 * may sleep, which depends on whether a share runs or peers are being watched.
 */
#include <algorithm>
#include <type_traits>
#include <utility>

#include "log.hpp"
#include "screen/screen_session.hpp"

namespace client {
namespace {

spdlog::logger& log() {
    return logger("client::screen");
}

}  // namespace

// The deadline is read from the services_ member because the parameter has been moved from by
// then, so services_ must be declared before next_deadline_ in the class. A deadline set at
// construction makes the first capture due at once.
ScreenSession::ScreenSession(platform::Sender<ScreenEvent> events, platform::Sender<NetCommand> net,
                             StreamStats stats, audio::SharedF32 output_level, Waker waker,
                             ScreenServices services)
    : events_(std::move(events)),
      net_(std::move(net)),
      stats_(std::move(stats)),
      output_level_(std::move(output_level)),
      waker_(std::move(waker)),
      services_(std::move(services)),
      next_deadline_(services_.now()) {}

// Releases the share and the peer streams without sending WithdrawShare or ShareStopped, which
// stop_share() does.
ScreenSession::~ScreenSession() {
    stats_.sharing->store(false);
    log().info("📺 Screen thread stopped");
    share_.reset();
    peers_.clear();
}

void ScreenSession::handle(ScreenCommand command) {
    std::visit(
        [this](auto&& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ScreenCommand::StartShare>) {
                start_share(c);
            } else if constexpr (std::is_same_v<C, ScreenCommand::StopShare>) {
                stop_share();
            } else if constexpr (std::is_same_v<C, ScreenCommand::IncomingFrame>) {
                incoming_frame(std::move(c));
            } else if constexpr (std::is_same_v<C, ScreenCommand::PeerShareStarted>) {
                peer_share_started(c);
            } else if constexpr (std::is_same_v<C, ScreenCommand::PeerShareStopped>) {
                peer_share_stopped(c);
            } else if constexpr (std::is_same_v<C, ScreenCommand::IncomingSystemAudio>) {
                incoming_system_audio(std::move(c));
            } else if constexpr (std::is_same_v<C, ScreenCommand::SetStreamVolume>) {
                const auto found = peers_.find(c.peer);
                if (found != peers_.end() && found->second.stream_audio) {
                    // The volume is limited to double loudness at most: 2.5 becomes 2.0 and -1
                    // becomes 0.
                    found->second.stream_audio->set_volume(std::clamp(c.volume, 0.0F, 2.0F));
                }
            } else if constexpr (std::is_same_v<C, ScreenCommand::SetStreamMuted>) {
                const auto found = peers_.find(c.peer);
                if (found != peers_.end() && found->second.stream_audio) {
                    found->second.stream_audio->set_muted(c.muted);
                }
            } else if constexpr (std::is_same_v<C, ScreenCommand::RestartSystemAudio>) {
                restart_system_audio();
            } else if constexpr (std::is_same_v<C, ScreenCommand::KeyframeRequested>) {
                keyframe_requested();
            } else if constexpr (std::is_same_v<C, ScreenCommand::StreamFeedback>) {
                stream_feedback(c);
            } else if constexpr (std::is_same_v<C, ScreenCommand::Shutdown>) {
                // Only lowers the flag; the thread loop sees it through running() and leaves, and
                // the destructor then does the releasing.
                running_ = false;
            } else if constexpr (std::is_same_v<C, ScreenCommand::SessionEnded>) {
                session_ended();
            } else {
                // The condition depends on C, so it is evaluated only if this branch is
                // instantiated: a new payload type without a branch above stops the build.
                static_assert(!sizeof(C), "every screen command is handled");
            }
        },
        std::move(command.payload));
}

std::chrono::nanoseconds ScreenSession::wait_budget() const {
    if (share_) {
        // A deadline 3 ms ahead gives 3 ms; one already 2 ms past gives zero instead of a negative
        // wait.
        return std::max(
            std::chrono::nanoseconds::zero(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(next_deadline_ - now()));
    }
    if (!peers_.empty()) {
        // Buffered frames fall due without any command arriving, so the loop has to wake often
        // enough to play them.
        return std::chrono::milliseconds(4);
    }
    return std::chrono::milliseconds(100);
}

void ScreenSession::send_event(ScreenEvent event) {
    client::send_event(events_, std::move(event), waker_);
}

}  // namespace client
