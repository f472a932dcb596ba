#pragma once

// The desktop client's application object: the channel ends to the three workers, the shared
// values, the settings copy, every window slot and the session state the UI thread keeps.
// Touched by the UI thread alone.

#include <FL/Fl_Box.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Window.H>
#include <FL/Fl_Wizard.H>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "audio/devices.hpp"
#include "audio/records.hpp"
#include "client/channels.hpp"
#include "client/config/settings.hpp"
#include "client/stream_stats.hpp"
#include "client/voice_meters.hpp"
#include "client/waker.hpp"
#include "desktop/connect_view.hpp"
#include "desktop/device_poller.hpp"
#include "desktop/hotkeys.hpp"
#include "desktop/latest_sender.hpp"
#include "desktop/one_shot_timer.hpp"
#include "desktop/sidebar.hpp"
#include "desktop/tray.hpp"
#include "desktop/ui/chat.hpp"
#include "desktop/update_download.hpp"
#include "desktop/user_entry.hpp"
#include "desktop/viewer.hpp"
#include "desktop/workers.hpp"
#include "platform/result.hpp"

namespace desktop {

struct App {
    // Takes the App's ends of the channels: the command senders (copies) and event receivers.
    explicit App(client::WorkerChannels& channels);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    std::optional<std::uint64_t> own_id;

    platform::Sender<client::NetCommand> net_tx;
    platform::Receiver<client::NetEvent> net_events;
    std::optional<std::thread> network_thread;

    platform::Sender<client::VoiceCommand> voice_tx;
    // Slider values for the voice thread, coalesced while its channel is full.
    LatestSender<client::VoiceCommand> voice_latest{voice_tx};
    platform::Receiver<client::VoiceEvent> voice_events;
    client::VoiceMeters meters;
    std::optional<std::thread> voice_thread;

    platform::Sender<client::ScreenCommand> screen_tx;
    LatestSender<client::ScreenCommand> screen_latest{screen_tx};
    platform::Receiver<client::ScreenEvent> screen_events;
    client::StreamStats stream_stats;
    std::optional<std::thread> screen_thread;

    // None until run_app starts.
    std::optional<HotkeyRegistry> hotkeys;
    client::config::Settings settings;
    audio::DeviceInfoList input_devices;
    audio::DeviceInfoList output_devices;
    // Lists the devices every 2.5 s, off the UI thread when it can; none until run_app starts it.
    std::unique_ptr<DevicePoller> device_poller;

    // Top-level windows are owned here; the widgets inside them by their parents.
    std::unique_ptr<Fl_Window> splash_window;
    std::unique_ptr<Fl_Window> update_window;
    // The update download of this run, if any, and what it wrote.
    std::optional<UpdateDownload> update_download;
    std::unique_ptr<Fl_Window> main_window;
    Fl_Wizard* content_group = nullptr;
    std::optional<ConnectView> connect_view;
    Fl_Group* session_group = nullptr;
    Fl_Box* error_banner = nullptr;
    // The error banner's twin above the chat, hidden while empty: the session screen covers
    // the connect view's line.
    Fl_Box* session_error_line = nullptr;
    // How many texts the error banner was given; each clear timer knows its own text's number.
    std::uint64_t error_banner_shown = 0;
    Fl_Box* device_warning = nullptr;
    std::unique_ptr<Fl_Window> keep_alive_window;
    // The session screen's left column; dropped before the session group is emptied.
    std::unique_ptr<Sidebar> sidebar;
    // The chat view with its input bar, beside the sidebar.
    std::unique_ptr<chat::ChatInput> chat;
    // The tray icon of the session; a window hidden to it counts as shown for the main loop.
    std::unique_ptr<TrayIcon> tray;
    bool hidden_to_tray = false;

    std::map<std::uint64_t, UserEntry> users;
    audio::SharedFlag mic_test_shared = audio::make_flag(false);
    std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> sharing_peers;
    // Sharers' names taken when the network reports their stop, for the screen thread's later
    // report of it: a sharer who left is no longer in `users` by then.
    std::map<std::uint64_t, std::string> stopped_sharer_names;
    // The open viewers by sharer id; each owns its window.
    std::map<std::uint64_t, ViewerWindow> viewers;
    audio::SharedFlag stats_timer_running = audio::make_flag(false);
    // What the share statistics and error banner timers are armed with, and the frame times
    // are taken from.
    OneShotTimer one_shot_timer = toolkit_timer();
    std::function<client::SteadyInstant()> video_clock = [] {
        return std::chrono::steady_clock::now();
    };
    std::uint64_t coalesced_frames = 0;

    bool connected = false;
    bool muted = false;
    bool deafened = false;
    bool mic_test = false;
    bool settings_open = false;

    // Sends from the UI thread: blocking (after any waiting slider values), and a command whose
    // worker has gone is dropped.
    void send_net(client::NetCommand command);
    void send_voice(client::VoiceCommand command);
    void send_screen(client::ScreenCommand command);
};

// Toolkit lock and theme, channels, the three workers (voice, screen, network), settings and
// locale. An error (toolkit without threads, a worker thread that cannot be created) is fatal.
platform::Result<std::unique_ptr<App>> create_app(const WorkerStarter& workers);

// The UI thread's life: splash and version check, the main loop until no window is shown,
// then the shutdown.
void run_app(App& app);

// The Waker body: wakes the toolkit loop unless a wake is already pending.
void wake_ui();
// The loop clears the pending wake before it drains, so later wakes are never lost.
void clear_pending_wake();

}  // namespace desktop
