/*
 * Compares each new poll of the audio devices with the last one and acts on the difference.
 * device_changes works out the chat notices and which side to reopen without touching the App;
 * apply_device_poll carries that out and then stores the new lists as the base for the next poll.
 * The rest builds the warning about missing saved devices and switches the microphone test.
 * Devices are told apart by name alone, and a saved device of nullopt means the system default.
 */
#include <set>

#include "desktop/main_window.hpp"
#include "desktop/session_screen.hpp"
#include "i18n/i18n.hpp"
#include "ui/text.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop {
namespace {

using Names = std::set<std::string>;

// Devices that share a name collapse into one entry, so a second one coming or going is not seen
// as a change.
Names names_of(const audio::DeviceInfoList& list) {
    Names names;
    for (const audio::DeviceInfo& device : list) {
        names.insert(device.name);
    }
    return names;
}

// The first device flagged as default wins; nullopt when none is, as with an empty list.
std::optional<std::string> default_of(const audio::DeviceInfoList& list) {
    for (const audio::DeviceInfo& device : list) {
        if (device.is_default) {
            return device.name;
        }
    }
    return std::nullopt;
}

// Adds a notice for each name that is in the first set but not in the second, so swapping the sets
// turns "connected" into "disconnected". Old {A, B} and new {B, C} give C as connected and A as
// disconnected.
void notice_each(std::vector<std::string>& notices, const Names& in, const Names& not_in,
                 const char* key) {
    for (const std::string& name : in) {
        if (!not_in.count(name)) {
            notices.push_back(i18n::tr(key, {{"name", name}}));
        }
    }
}

// The input or the output side of one comparison, so that fall_back can serve both. It holds
// references only and must not outlive the locals of device_changes.
struct Side {
    const Names& old_names;
    const Names& new_names;
    const std::optional<std::string>& old_default;
    const std::optional<std::string>& new_default;
    const std::optional<std::string>& saved;
    const char* default_changed_key;
    const char* lost_key;
};

// True when the engine must reopen the side: on the system default, or on the saved device
// that has just come (back), which a session that found no device at all is waiting for.
bool fall_back(const Side& side, std::vector<std::string>& notices, bool& clear_saved) {
    if (!side.saved) {
        // Without a saved device only the default counts: a move from A to B gives a notice naming
        // B and a reopen, while other devices coming or going leave the side alone.
        if (side.old_default == side.new_default) {
            return false;
        }
        const std::string name = side.new_default ? *side.new_default : i18n::tr("unknown-device");
        notices.push_back(i18n::tr(side.default_changed_key, {{"name", name}}));
        return true;
    }
    // The saved device is there now, so a reopen is needed only if the old list lacked it.
    if (side.new_names.count(*side.saved)) {
        return !side.old_names.count(*side.saved);
    }
    notices.push_back(i18n::tr(side.lost_key));
    // Only a request: apply_device_poll clears the setting, so that the reopen goes to the system
    // default.
    clear_saved = true;
    return true;
}

// No saved device means the system default is in use, which does not count as missing.
bool missing(const std::optional<std::string>& saved, const audio::DeviceInfoList& list) {
    return saved && !names_of(list).count(*saved);
}

}  // namespace

DeviceChanges device_changes(const audio::DeviceInfoList& old_inputs,
                             const audio::DeviceInfoList& new_inputs,
                             const audio::DeviceInfoList& old_outputs,
                             const audio::DeviceInfoList& new_outputs,
                             const std::optional<std::string>& saved_input,
                             const std::optional<std::string>& saved_output) {
    const Names old_in = names_of(old_inputs);
    const Names new_in = names_of(new_inputs);
    const Names old_out = names_of(old_outputs);
    const Names new_out = names_of(new_outputs);
    const auto old_in_default = default_of(old_inputs);
    const auto new_in_default = default_of(new_inputs);
    const auto old_out_default = default_of(old_outputs);
    const auto new_out_default = default_of(new_outputs);

    DeviceChanges changes;
    // Names are compared as sets, so a list that merely comes back in another order is no change.
    if (old_in == new_in && old_out == new_out && old_in_default == new_in_default &&
        old_out_default == new_out_default) {
        return changes;
    }
    changes.changed = true;
    notice_each(changes.notices, new_in, old_in, "chat-mic-connected");
    notice_each(changes.notices, old_in, new_in, "chat-mic-disconnected");
    notice_each(changes.notices, new_out, old_out, "chat-speaker-connected");
    notice_each(changes.notices, old_out, new_out, "chat-speaker-disconnected");
    changes.reopen_input = fall_back({old_in, new_in, old_in_default, new_in_default, saved_input,
                                      "chat-input-default-changed", "chat-input-lost"},
                                     changes.notices, changes.clear_saved_input);
    changes.reopen_output =
        fall_back({old_out, new_out, old_out_default, new_out_default, saved_output,
                   "chat-output-default-changed", "chat-output-lost"},
                  changes.notices, changes.clear_saved_output);
    return changes;
}

void apply_device_poll(App& app, audio::DeviceInfoList inputs, audio::DeviceInfoList outputs) {
    client::config::AudioSettings& audio = app.settings.audio;
    const DeviceChanges changes = device_changes(app.input_devices, inputs, app.output_devices,
                                                 outputs, audio.input.device, audio.output.device);
    if (!changes.changed) {
        return;
    }
    for (const std::string& notice : changes.notices) {
        append_chat_line(app, notice);
    }
    // Cleared before the command below is built, so that it carries nullopt and not the name of
    // the lost device.
    if (changes.clear_saved_input) {
        audio.input.device.reset();
    }
    if (changes.reopen_input) {
        app.send_voice(client::VoiceCommand::SetInputDevice{audio.input.device});
    }
    if (changes.clear_saved_output) {
        audio.output.device.reset();
    }
    if (changes.reopen_output) {
        app.send_voice(client::VoiceCommand::SetOutputDevice{audio.output.device});
        // The share's system sound follows the default output device.
        if (!audio.output.device && app.stream_stats.sharing->load()) {
            app.send_screen(client::ScreenCommand::RestartSystemAudio{});
        }
    }
    // Stored only now, because device_changes needed the old lists; the warning below then reads
    // the new ones.
    app.input_devices = std::move(inputs);
    app.output_devices = std::move(outputs);
    update_device_warning(app);
}

// Gives an empty string when nothing is missing. With both sides missing, the two parts are joined
// by the translated "list-and" into one phrase, which is put into the warning, and the hint
// follows on a second line.
std::string device_warning_text(const std::optional<std::string>& saved_input,
                                const std::optional<std::string>& saved_output,
                                const audio::DeviceInfoList& inputs,
                                const audio::DeviceInfoList& outputs) {
    std::vector<std::string> parts;
    if (missing(saved_input, inputs)) {
        parts.push_back(i18n::tr("device-missing-mic", {{"name", *saved_input}}));
    }
    if (missing(saved_output, outputs)) {
        parts.push_back(i18n::tr("device-missing-output", {{"name", *saved_output}}));
    }
    if (parts.empty()) {
        return {};
    }
    std::string joined = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        joined.append(" ").append(i18n::tr("list-and")).append(" ").append(parts[i]);
    }
    return i18n::tr("device-warning", {{"devices", joined}}) + "\n" +
           i18n::tr("device-warning-hint");
}

void update_device_warning(App& app) {
    if (!app.device_warning) {
        return;
    }
    const client::config::AudioSettings& audio = app.settings.audio;
    // An empty text is set as well, which blanks a warning that no longer applies.
    const std::string text = device_warning_text(audio.input.device, audio.output.device,
                                                 app.input_devices, app.output_devices);
    // Device names show literally.
    app.device_warning->copy_label(ui::label_text(text).c_str());
    app.device_warning->labelcolor(ui::widgets::palette::WARNING_AMBER);
    app.device_warning->redraw_label();
    // An FLTK label drawn without a box does not erase its old text, so the parent has to be
    // redrawn too.
    if (app.device_warning->parent()) {
        app.device_warning->parent()->redraw();
    }
}

// During a session the voice engine is left running and just told about the test. Without one, the
// test starts the engine itself and stops it again at the end.
void set_mic_test(App& app, bool on) {
    const bool was_running = app.mic_test;
    app.mic_test = on;
    app.mic_test_shared->store(on);
    if (app.connected) {
        app.send_voice(client::VoiceCommand::SetMicTest{on});
        return;
    }
    if (on) {
        // A repeated "on" must not send Start a second time; was_running was read before the flag
        // was overwritten.
        if (!was_running) {
            app.send_voice(client::VoiceCommand::Start{app.settings, 0});
        }
        app.send_voice(client::VoiceCommand::SetMicTest{true});
    } else {
        app.send_voice(client::VoiceCommand::SetMicTest{false});
        app.send_voice(client::VoiceCommand::Stop{});
    }
}

}  // namespace desktop
