/*
 * Wraps one request at a time, out of a closed set of small structs, in a variant, so that a
 * single queue can carry them all. A sender builds a struct, which converts to UiMessage and goes
 * to post_ui_message; the UI thread later collects the batch with take_ui_messages and can tell
 * the entries apart by type or by tag. Each struct's tag repeats its position in the variant, and
 * the compile-time checks after the type hold the two together. Messages posted before a wake
 * function is set are queued without a wake, so they wait until the loop looks by itself.
 */
#pragma once

// The one message type through which windows, timers, the tray and helper threads ask the
// shell to change application or session state, and the unbounded queue that carries it to
// the UI thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "audio/devices.hpp"
#include "client/config/settings.hpp"
#include "client/records.hpp"
#include "video/quality.hpp"

namespace desktop {

// Holds exactly one alternative. There is no default constructor, since the converting one
// suppresses it, so a message cannot exist without a request in it.
struct UiMessage {
    struct Connect {
        // Must equal this struct's position in Payload, counted from 0. Being static, it takes no
        // room in the message and can label a switch case over tag().
        static constexpr std::size_t tag = 0;
        std::string nickname;
        std::string password;
    };
    struct Disconnect {
        static constexpr std::size_t tag = 1;
    };
    struct SetServerAddress {
        static constexpr std::size_t tag = 2;
        std::string address;
    };
    struct SetTokenUrl {
        static constexpr std::size_t tag = 3;
        // Optional, so that no URL at all stays distinct from an empty string.
        std::optional<std::string> url;
    };
    struct SendChat {
        static constexpr std::size_t tag = 4;
        std::string text;
    };
    struct SendImage {
        static constexpr std::size_t tag = 5;
        client::Bytes png;
    };
    struct ToggleMute {
        static constexpr std::size_t tag = 6;
    };
    struct ToggleDeafen {
        static constexpr std::size_t tag = 7;
    };
    struct SetMicTest {
        static constexpr std::size_t tag = 8;
        bool on = false;
    };
    struct SetGateThreshold {
        static constexpr std::size_t tag = 9;
        float threshold = 0.0F;
    };
    struct SetInputGain {
        static constexpr std::size_t tag = 10;
        float gain = 0.0F;
    };
    struct SetOutputVolume {
        static constexpr std::size_t tag = 11;
        float volume = 0.0F;
    };
    struct SetUserMuted {
        static constexpr std::size_t tag = 12;
        // The value comes before the id here and in SetUserVolume, while SetStreamVolume and
        // SetStreamMuted put the id first. Take care with positional braces: a constant 1 fits
        // either slot and compiles in the wrong order.
        bool muted = false;
        std::uint64_t id = 0;
        std::string name;
    };
    struct SetUserVolume {
        static constexpr std::size_t tag = 13;
        // Same scale as UserEntry::volume, 0 to 2 with 1 as unchanged. The message itself does not
        // check the range.
        float volume = 1.0F;
        std::uint64_t id = 0;
        std::string name;
    };
    struct ResetUserAudio {
        static constexpr std::size_t tag = 14;
        std::uint64_t id = 0;
        std::string name;
    };
    struct ToggleScreenShare {
        static constexpr std::size_t tag = 15;
    };
    struct StartShare {
        static constexpr std::size_t tag = 16;
        // A StartShare built without arguments asks for Q1080p30 on monitor 0.
        video::Quality quality = video::Quality::Q1080p30;
        std::size_t monitor = 0;
    };
    struct WatchStream {
        static constexpr std::size_t tag = 17;
        std::uint64_t id = 0;
    };
    struct StopWatching {
        static constexpr std::size_t tag = 18;
        std::uint64_t id = 0;
    };
    struct SetStreamVolume {
        static constexpr std::size_t tag = 19;
        std::uint64_t id = 0;
        float volume = 1.0F;
    };
    struct SetStreamMuted {
        static constexpr std::size_t tag = 20;
        std::uint64_t id = 0;
        bool muted = false;
    };
    struct OpenUserPopup {
        static constexpr std::size_t tag = 21;
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::uint64_t id = 0;
        std::string name;
    };
    struct OpenSettings {
        static constexpr std::size_t tag = 22;
    };
    struct SaveSettings {
        static constexpr std::size_t tag = 23;
    };
    struct ResetSettings {
        static constexpr std::size_t tag = 24;
    };
    struct SettingsClosed {
        static constexpr std::size_t tag = 25;
    };
    struct SetInputDevice {
        static constexpr std::size_t tag = 26;
        std::optional<std::string> device;  // none: the system default
    };
    struct SetOutputDevice {
        static constexpr std::size_t tag = 27;
        std::optional<std::string> device;  // none: the system default
    };
    struct DevicesPolled {
        static constexpr std::size_t tag = 28;
        audio::DeviceInfoList inputs;
        audio::DeviceInfoList outputs;
    };
    struct VersionChecked {
        static constexpr std::size_t tag = 29;
        std::optional<std::string> newer;  // none: up to date or the check failed
    };
    struct SkipUpdate {
        static constexpr std::size_t tag = 30;
    };
    struct DownloadUpdate {
        static constexpr std::size_t tag = 31;
        std::string version;
    };
    struct DownloadFinished {
        static constexpr std::size_t tag = 32;
        std::string zip_path;
    };
    struct DownloadFailed {
        static constexpr std::size_t tag = 33;
        std::string error;
    };
    struct DownloadCancelled {
        static constexpr std::size_t tag = 34;
    };
    struct InstallUpdate {
        static constexpr std::size_t tag = 35;
        std::string zip_path;
    };
    struct StreamStatsTick {
        static constexpr std::size_t tag = 36;
    };
    struct ShowError {
        static constexpr std::size_t tag = 37;
        std::string text;
    };
    struct ClearError {
        static constexpr std::size_t tag = 38;
        // The banner text it was armed for (App::error_banner_shown); a later one stays.
        std::uint64_t shown = 0;
    };
    struct KeybindRecorded {
        static constexpr std::size_t tag = 39;
        // Set this even when clearing a bind: a default-built KeybindRecorded, with its empty
        // bind, reads as clearing ToggleMute.
        client::config::KeybindAction action = client::config::KeybindAction::ToggleMute;
        std::string bind;  // empty: cleared
    };
    struct ShowMainWindow {
        static constexpr std::size_t tag = 40;
    };
    struct TrayQuit {
        static constexpr std::size_t tag = 41;
    };
    struct SetLanguage {
        static constexpr std::size_t tag = 42;
        std::optional<std::string> locale;  // none: the system's languages
    };
    struct MainWindowClosed {
        static constexpr std::size_t tag = 43;
    };
    struct Quit {
        static constexpr std::size_t tag = 44;
    };
    struct StopVoiceIfIdle {
        static constexpr std::size_t tag = 45;
    };

    using Payload = std::variant<
        Connect, Disconnect, SetServerAddress, SetTokenUrl, SendChat, SendImage, ToggleMute,
        ToggleDeafen, SetMicTest, SetGateThreshold, SetInputGain, SetOutputVolume, SetUserMuted,
        SetUserVolume, ResetUserAudio, ToggleScreenShare, StartShare, WatchStream, StopWatching,
        SetStreamVolume, SetStreamMuted, OpenUserPopup, OpenSettings, SaveSettings, ResetSettings,
        SettingsClosed, SetInputDevice, SetOutputDevice, DevicesPolled, VersionChecked, SkipUpdate,
        DownloadUpdate, DownloadFinished, DownloadFailed, DownloadCancelled, InstallUpdate,
        StreamStatsTick, ShowError, ClearError, KeybindRecorded, ShowMainWindow, TrayQuit,
        SetLanguage, MainWindowClosed, Quit, StopVoiceIfIdle>;

    // Deliberately not explicit, so that post_ui_message(UiMessage::Quit{}) compiles. The
    // constraint also keeps this forwarding constructor from taking a non-const UiMessage, which
    // it would otherwise match better than the copy constructor does. Temporaries are moved into
    // the payload and lvalues copied.
    template <typename Alternative>
    requires std::is_constructible_v<Payload, Alternative&&> UiMessage(Alternative&& alternative)
        : payload(std::forward<Alternative>(alternative)) {}

    // The active alternative's own tag, read from the variant's index: a message made from Quit
    // gives 44. Only a payload left valueless by an exception during assignment gives
    // std::variant_npos instead.
    std::size_t tag() const { return payload.index(); }

    // Public and mutable, so a receiver can visit it and move strings or image bytes out.
    Payload payload;
};

// Valid tags run from 0 to 45. A new alternative goes at the end of Payload with tag 46, and this
// becomes 47.
inline constexpr std::size_t UI_MESSAGE_VARIANTS = 46;

namespace ui_message_detail {

// The unnamed parameter only lets the compiler deduce Index as 0, 1, 2 and so on.
template <std::size_t... Index>
constexpr bool indices_match_tags(std::index_sequence<Index...>) {
    // Folds one comparison per index into a single result. If MainWindowClosed and Quit swapped
    // places in Payload, index 43 would meet tag 44 and the whole result would be false.
    return ((std::variant_alternative_t<Index, UiMessage::Payload>::tag == Index) && ...);
}

}  // namespace ui_message_detail

// Catches an alternative added or removed without changing the count. The next check relies on it:
// with too small a count, the last alternatives would go uncompared.
static_assert(std::variant_size_v<UiMessage::Payload> == UI_MESSAGE_VARIANTS);
// Guards code that picks an alternative by number: a reordered Payload or a duplicated tag stops
// the build here instead of sending a message to the wrong handler.
static_assert(
    ui_message_detail::indices_match_tags(std::make_index_sequence<UI_MESSAGE_VARIANTS>{}),
    "every UiMessage alternative sits at the index of its tag");

// Callable from any thread; never blocks and never fails. Appends to the queue and calls the
// wake function set by the UI loop (nothing before one is set).
void post_ui_message(UiMessage message);

// UI thread: everything posted so far, in posting order, the queue left empty.
std::vector<UiMessage> take_ui_messages();
// True while a posted message waits to be taken.
bool ui_messages_pending();

// The function post_ui_message calls after each append; an empty function stops the wakes.
void set_ui_message_wake(std::function<void()> wake);

}  // namespace desktop
