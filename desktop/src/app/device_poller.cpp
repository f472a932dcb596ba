/*
 * Lists the audio devices at a fixed interval and posts each result to the UI as a message. A
 * thread of its own does this; if it cannot be started, an FLTK timer runs the same listing on the
 * UI thread. Either way the first listing comes one interval after construction.
 */
#include "desktop/device_poller.hpp"

#include <FL/Fl.H>

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "audio/devices.hpp"
#include "desktop/thread_start.hpp"
#include "log.hpp"

namespace desktop {
namespace {

// An error becomes an empty list, the same as having no devices.
audio::DeviceInfoList listed(platform::Result<audio::DeviceInfoList> devices) {
    return devices ? std::move(devices).value() : audio::DeviceInfoList{};
}

double seconds(std::chrono::milliseconds interval) {
    return std::chrono::duration<double>(interval).count();
}

}  // namespace

DevicePoller::DevicePoller(std::chrono::milliseconds interval, Lister list)
    : interval_(interval), list_(std::move(list)) {
    auto thread = start_thread<std::jthread>("device-poll", [this](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        // A stop request ends the wait early and makes it return true, which leaves the loop; a
        // plain timeout returns false and lists again.
        while (
            !stopped.wait_for(lock, stop, interval_, [&stop] { return stop.stop_requested(); })) {
            post_ui_message(list_());
        }
    });
    if (!thread) {
        log::app().warn("{}; the devices are listed on the UI thread", thread.error().message);
        Fl::add_timeout(seconds(interval_), poll_on_ui_thread, this);
        return;
    }
    thread_ = std::move(thread).value();
}

DevicePoller::~DevicePoller() {
    // A timer left behind would fire with a pointer to a destroyed poller.
    Fl::remove_timeout(poll_on_ui_thread, this);
}

void DevicePoller::poll_on_ui_thread(void* data) {
    auto& poller = *static_cast<DevicePoller*>(data);
    post_ui_message(poller.list_());
    Fl::repeat_timeout(seconds(poller.interval_), poll_on_ui_thread, data);
}

UiMessage::DevicesPolled list_audio_devices() {
    return UiMessage::DevicesPolled{listed(audio::list_input_devices()),
                                    listed(audio::list_output_devices())};
}

}  // namespace desktop
