#pragma once

#include <functional>
#include <string>

#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>
#include <nlohmann/json.hpp>

namespace ui {

// Adds fields to one widget's record, or more records beside it (chat rows, sidebar rows).
using DumpHook =
    std::function<void(const Fl_Widget& widget, nlohmann::json& record, nlohmann::json& widgets)>;
void add_dump_hook(DumpHook hook);
// Adds fields to a top-level window's record.
using WindowDumpHook = std::function<void(const Fl_Window& window, nlohmann::json& record)>;
void add_window_dump_hook(WindowDumpHook hook);

// {"windows": [...]}: every shown top-level window with its title, screen rectangle and the
// flat list of its visible widgets (type, raw label, tooltip, screen rectangle, colours as
// "#rrggbb", active flag, value of inputs, choices and sliders, items of choices).
nlohmann::json dump_windows();

// The class name of the widget, e.g. "Fl_Button" or "ui::widgets::Flex".
std::string widget_type(const Fl_Widget& widget);

}  // namespace ui
