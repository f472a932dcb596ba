#include "desktop/device_poller.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "audio/devices.hpp"

namespace desktop {
namespace {

audio::DeviceInfoList listed(platform::Result<audio::DeviceInfoList> devices) {
    return devices ? std::move(devices).value() : audio::DeviceInfoList{};
}

}  // namespace

DevicePoller::DevicePoller(std::chrono::milliseconds interval, Lister list)
    : thread_([interval, list = std::move(list)](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any stopped;
          std::unique_lock lock(mutex);
          while (
              !stopped.wait_for(lock, stop, interval, [&stop] { return stop.stop_requested(); })) {
              post_ui_message(list());
          }
      }) {}

UiMessage::DevicesPolled list_audio_devices() {
    return UiMessage::DevicesPolled{listed(audio::list_input_devices()),
                                    listed(audio::list_output_devices())};
}

}  // namespace desktop
