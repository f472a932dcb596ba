#pragma once

// The session screen's parts the shell's handlers call: the user list, the sidebar's
// status lines, the device rules, the device warning and the microphone test.

#include <optional>
#include <string>
#include <vector>

#include "audio/devices.hpp"
#include "desktop/app.hpp"

namespace desktop {

// The sidebar's rows from the App's users (nothing without a sidebar).
void rebuild_user_list(App& app);
// The sidebar's sharing set from sharing_peers, then the rows.
void sync_sharing_peers(App& app);
// The status and latency lines after a disconnect.
void show_disconnected_status(App& app);

// What a device poll changes, worked out apart from the App.
struct DeviceChanges {
    bool changed = false;  // false: nothing at all happens, the lists stay
    std::vector<std::string> notices;
    bool reopen_input = false;  // SetInputDevice(the saved device, or none)
    bool reopen_output = false;
    bool clear_saved_input = false;
    bool clear_saved_output = false;
};
DeviceChanges device_changes(const audio::DeviceInfoList& old_inputs,
                             const audio::DeviceInfoList& new_inputs,
                             const audio::DeviceInfoList& old_outputs,
                             const audio::DeviceInfoList& new_outputs,
                             const std::optional<std::string>& saved_input,
                             const std::optional<std::string>& saved_output);
// The notices in the chat, the fallbacks sent, the lists replaced and the warning rewritten.
void apply_device_poll(App& app, audio::DeviceInfoList inputs, audio::DeviceInfoList outputs);

// The warning for saved devices that are not in the lists; empty when none is missing.
std::string device_warning_text(const std::optional<std::string>& saved_input,
                                const std::optional<std::string>& saved_output,
                                const audio::DeviceInfoList& inputs,
                                const audio::DeviceInfoList& outputs);
void update_device_warning(App& app);

void set_mic_test(App& app, bool on);

}  // namespace desktop
