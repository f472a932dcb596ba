/*
 * Does one round of UI work: waiting slider values first, then UI messages, hotkeys, and the
 * network, voice and screen events. Each event channel has a limit per pass, so a busy worker
 * cannot hold the UI; more_pending tells the caller to come back for the rest. Decoded frames are
 * held until the screen channel is drained, and then only the newest of each sharer is handed on.
 */
#include <FL/Fl.H>

#include <map>

#include "desktop/loop.hpp"
#include "log.hpp"

namespace desktop {
namespace {

// Sets more but never clears it, so one flag serves all three channels. With a limit of 4 and 3
// events queued, the fourth try_recv finds nothing and 3 is returned; with 4 queued, more is set
// even if nothing is left, which costs just one extra pass.
template <typename Event>
std::size_t drain(platform::Receiver<Event>& events, std::size_t limit, bool& more,
                  const std::function<void(Event)>& handle) {
    std::size_t handled = 0;
    while (handled < limit) {
        auto received = events.try_recv();
        if (!received) {
            return handled;
        }
        handle(std::move(*received));
        ++handled;
    }
    more = true;
    return handled;
}

void redraw_shown_windows() {
    for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window)) {
        window->redraw();
    }
}

}  // namespace

PassResult run_pass(App& app) {
    PassResult result;
    // Slider values that found the channel full go before anything this pass sends.
    app.voice_latest.flush();
    app.screen_latest.flush();
    // Handling a message may post another, so batches are taken until one comes back empty.
    for (;;) {
        std::vector<UiMessage> messages = take_ui_messages();
        if (messages.empty()) {
            break;
        }
        for (UiMessage& message : messages) {
            handle_ui_message(app, std::move(message));
            ++result.messages;
        }
    }

    if (app.hotkeys) {
        // Taken in every pass; acted on only while connected, so nothing is replayed later.
        const auto actions = app.hotkeys->take_pressed_actions();
        if (app.connected) {
            for (const client::config::KeybindAction action : actions) {
                handle_hotkey_action(app, action);
            }
        }
    }

    result.net_events = drain<client::NetEvent>(
        app.net_events, NET_EVENTS_PER_PASS, result.more_pending,
        [&](client::NetEvent event) { handle_net_event(app, std::move(event)); });
    result.voice_events = drain<client::VoiceEvent>(
        app.voice_events, VOICE_EVENTS_PER_PASS, result.more_pending,
        [&](client::VoiceEvent event) { handle_voice_event(app, std::move(event)); });

    // Only the newest decoded frame of each sharer is worth converting and drawing.
    std::map<std::uint64_t, client::ScreenEvent> newest_frames;
    result.screen_events = drain<client::ScreenEvent>(
        app.screen_events, SCREEN_EVENTS_PER_PASS, result.more_pending,
        [&](client::ScreenEvent event) {
            auto* frame = std::get_if<client::ScreenEvent::Frame>(&event.payload);
            if (!frame) {
                handle_video_event(app, std::move(event));
                return;
            }
            // Read before the event is moved, since frame points into it.
            const std::uint64_t sharer = frame->frame.peer;
            // try_emplace leaves the event untouched when the sharer already has a slot, so it can
            // still be moved in below. Three frames of one sharer raise coalesced_frames by 2, and
            // the third is shown.
            const auto [slot, inserted] = newest_frames.try_emplace(sharer, std::move(event));
            if (!inserted) {
                slot->second = std::move(event);
                ++app.coalesced_frames;
                if (app.coalesced_frames % 60 == 0) {
                    log::app().warn(
                        "📊 UI coalescing has skipped {} frames — main thread slower than stream",
                        app.coalesced_frames);
                }
            }
        });
    // Runs after the other screen events, so a share's start or stop drained in this pass is
    // handled before its frame.
    for (auto& [sharer, event] : newest_frames) {
        handle_video_event(app, std::move(event));
        ++result.frames_handed_on;
    }

    if (result.worker_events()) {
        redraw_shown_windows();
    }
    return result;
}

}  // namespace desktop
