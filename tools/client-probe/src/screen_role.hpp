#pragma once

// With --screen: the real screen thread, fed by the network thread, and the App's part for
// it: its events printed, a share stopped when the server denies it or the session drops,
// the watched user subscribed when that user's share starts, share figures every second.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/net_messages.hpp"
#include "client/screen.hpp"
#include "event_log.hpp"
#include "screen_stamp/stamp.hpp"
#include "users.hpp"

namespace client_probe {

struct StampReading {
    screen_stamp::Layout layout;
    std::uint32_t screen_width = 0;
    std::uint32_t screen_height = 0;
};

struct ScreenOptions {
    bool enabled = false;
    std::optional<std::string> watch;        // USER, subscribed once that user shares
    std::optional<StampReading> read_stamp;  // where the sharer's screen shows the stamp
    std::optional<std::string> dump_last;    // PNG of the newest decoded picture, at exit
};

// "X,Y,BLOCK,SCREEN_WIDTH,SCREEN_HEIGHT".
std::optional<StampReading> parse_stamp_reading(const std::string& text);

class ScreenRole {
  public:
    ScreenRole(const ScreenOptions& options, client::ScreenThreadInputs inputs,
               platform::Receiver<client::ScreenEvent> events,
               platform::Sender<client::ScreenCommand> commands,
               platform::Sender<client::NetCommand> net, EventLog& log, Users& users);
    ~ScreenRole();
    ScreenRole(const ScreenRole&) = delete;
    ScreenRole& operator=(const ScreenRole&) = delete;

    // Before the App's own handling of a network event.
    void on_net_event(const client::NetEvent& event);
    // Prints every waiting screen event; share figures once a second while sharing.
    void drain();
    // Ends the thread (taking its events meanwhile), writes the last picture and the stamp
    // summary.
    void finish();

  private:
    void handle(client::ScreenEvent event);
    void frame(client::ViewerFrame frame);
    void print_share_stats();

    ScreenOptions options_;
    platform::Receiver<client::ScreenEvent> events_;
    platform::Sender<client::ScreenCommand> commands_;
    platform::Sender<client::NetCommand> net_;
    EventLog& log_;
    Users& users_;
    client::StreamStats stats_;
    std::atomic<bool> thread_done_{false};
    std::jthread thread_;
    bool sharing_ = false;
    bool finished_ = false;
    std::chrono::steady_clock::time_point next_stats_{};
    // The newest decoded picture.
    std::vector<std::uint8_t> last_rgba_;
    std::uint32_t last_width_ = 0;
    std::uint32_t last_height_ = 0;
    std::vector<double> glass_ms_;
    std::size_t unreadable_ = 0;
};

}  // namespace client_probe
