/*
 * Turns the live FLTK widget tree into JSON. The walk starts from FLTK's window list, descends
 * through visible groups while carrying the screen position of the enclosing window, and appends
 * one flat record per widget. Registered hooks run on each record just before it is stored, so
 * they have to be added before the dump they should affect. The hook lists have no lock.
 */
#include "ui/dump.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input_.H>
#include <FL/Fl_Valuator.H>
#include <FL/Fl_Window.H>

namespace ui {

namespace {

// A function-local static is built on first use, so a hook can be registered even from another
// file's static initialiser.
std::vector<DumpHook>& hooks() {
    static std::vector<DumpHook> registered;
    return registered;
}

std::vector<WindowDumpHook>& window_hooks() {
    static std::vector<WindowDumpHook> registered;
    return registered;
}

std::string colour_text(Fl_Color colour) {
    unsigned char r = 0, g = 0, b = 0;
    Fl::get_color(colour, r, g, b);
    // Room for '#', six hex digits and the terminating zero.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", r, g, b);
    return text;
}

std::string text_or_empty(const char* text) {
    return text ? text : "";
}

void dump_widget(const Fl_Widget& widget, int origin_x, int origin_y, nlohmann::json& widgets) {
    // The origin is the screen position of the enclosing window, since FLTK places widgets
    // relative to their window and not to their group.
    nlohmann::json record{
        {"type", widget_type(widget)},
        {"label", text_or_empty(widget.label())},
        {"tooltip", text_or_empty(widget.tooltip())},
        {"x", origin_x + widget.x()},
        {"y", origin_y + widget.y()},
        {"w", widget.w()},
        {"h", widget.h()},
        {"color", colour_text(widget.color())},
        {"labelcolor", colour_text(widget.labelcolor())},
        {"active", widget.active_r() != 0},
        {"value", nullptr},
        {"items", nullptr},
    };
    if (const auto* input = dynamic_cast<const Fl_Input_*>(&widget)) {
        record["value"] = text_or_empty(input->value());
    } else if (const auto* choice = dynamic_cast<const Fl_Choice*>(&widget)) {
        const auto* chosen = choice->mvalue();
        record["value"] = chosen ? text_or_empty(chosen->label()) : "";
        auto items = nlohmann::json::array();
        // FLTK's menu size counts the closing terminator item, so three entries report 4 and the
        // loop stops after index 2. A choice without a menu reports 0 and the loop does not run.
        for (int i = 0; i < choice->size() - 1; ++i) {
            const Fl_Menu_Item& item = choice->menu()[i];
            // Items without a label, such as the ends of submenus, are left out, so positions in
            // this list can differ from menu indices.
            if (item.label()) {
                items.push_back(item.label());
            }
        }
        record["items"] = std::move(items);
    } else if (const auto* valuator = dynamic_cast<const Fl_Valuator*>(&widget)) {
        record["value"] = valuator->value();
    }
    // The record is still a local here, so a hook may append to the array without invalidating it.
    // Records a hook appends come before the widget's own.
    for (const auto& hook : hooks()) {
        hook(widget, record, widgets);
    }
    widgets.push_back(std::move(record));
}

void dump_children(const Fl_Group& group, int origin_x, int origin_y, nlohmann::json& widgets) {
    for (int i = 0; i < group.children(); ++i) {
        Fl_Widget* child = group.child(i);
        // Skipping a hidden group also skips everything inside it.
        if (!child->visible()) {
            continue;
        }
        // Has to be tested before as_group(), since a window is a group too and would be walked
        // with the wrong origin. With the outer window at 100,50 and a subwindow at 10,20, the
        // subwindow's children start from 110,70.
        if (const Fl_Window* window = child->as_window()) {
            // A subwindow's children are placed relative to it.
            dump_widget(*child, origin_x, origin_y, widgets);
            dump_children(*window, origin_x + window->x(), origin_y + window->y(), widgets);
            continue;
        }
        dump_widget(*child, origin_x, origin_y, widgets);
        if (const Fl_Group* inner = child->as_group()) {
            dump_children(*inner, origin_x, origin_y, widgets);
        }
    }
}

}  // namespace

void add_dump_hook(DumpHook hook) {
    hooks().push_back(std::move(hook));
}

void add_window_dump_hook(WindowDumpHook hook) {
    window_hooks().push_back(std::move(hook));
}

std::string widget_type(const Fl_Widget& widget) {
    const char* mangled = typeid(widget).name();
    int status = 0;
    // The demangler returns a malloc'ed buffer, hence std::free as the deleter. If it fails, the
    // mangled name is returned instead.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? demangled.get() : mangled;
}

nlohmann::json dump_windows() {
    auto windows = nlohmann::json::array();
    for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window)) {
        // Windows with a parent are recorded as widgets of that parent, so listing them here would
        // repeat them.
        if (!window->shown() || !window->visible() || window->parent() != nullptr) {
            continue;
        }
        auto widgets = nlohmann::json::array();
        dump_children(*window, window->x(), window->y(), widgets);
        nlohmann::json record{{"title", text_or_empty(window->label())},
                              {"x", window->x()},
                              {"y", window->y()},
                              {"w", window->w()},
                              {"h", window->h()},
                              {"widgets", std::move(widgets)}};
        for (const auto& hook : window_hooks()) {
            hook(*window, record);
        }
        windows.push_back(std::move(record));
    }
    return {{"windows", std::move(windows)}};
}

}  // namespace ui
