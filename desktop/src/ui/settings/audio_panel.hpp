#pragma once

// The Audio panel of the settings window: the device choices, the live capture and playback
// meters, gain, sensitivity and volume, and the microphone test.

#include <FL/Fl_Window.H>

#include "audio/devices.hpp"
#include "audio/records.hpp"
#include "client/config/settings.hpp"
#include "ui/widgets/flex.hpp"

namespace desktop::settings {

// Built into the current group at (x, y), 530 × 570, hidden. The meters read the two shared
// levels (the App's playback level and processed capture level); their 0.125-s refresh timer
// stops for good once `window` is gone or hidden.
ui::widgets::Flex* build_audio_panel(Fl_Window& window, const client::config::Settings& settings,
                                     const audio::DeviceInfoList& inputs,
                                     const audio::DeviceInfoList& outputs,
                                     audio::SharedF32 output_level, audio::SharedF32 input_level,
                                     int x, int y);

}  // namespace desktop::settings
