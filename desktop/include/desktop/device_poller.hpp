#pragma once

// The audio device poll on a thread of its own: listing devices can take tens of
// milliseconds, or never return from a PulseAudio daemon that stopped answering, and the UI
// thread only takes the lists it posts. Without that thread, the UI thread lists them itself,
// as it does once at start-up.

#include <chrono>
#include <functional>
#include <thread>

#include "desktop/ui_message.hpp"

namespace desktop {

class DevicePoller {
  public:
    using Lister = std::function<UiMessage::DevicesPolled()>;

    // Every `interval`, lists the devices with `list` and posts the result. Made on the UI
    // thread, whose timer polls when no thread can be started.
    DevicePoller(std::chrono::milliseconds interval, Lister list);
    ~DevicePoller();
    DevicePoller(const DevicePoller&) = delete;
    DevicePoller& operator=(const DevicePoller&) = delete;

  private:
    static void poll_on_ui_thread(void* data);

    std::chrono::milliseconds interval_;
    Lister list_;
    // Joined when the poller goes; a listing that hangs is never waited for, since the App
    // holding the poller is not dropped before the process ends.
    std::jthread thread_;
};

// Both lists of the audio subsystem; a failed listing gives an empty list.
UiMessage::DevicesPolled list_audio_devices();

}  // namespace desktop
