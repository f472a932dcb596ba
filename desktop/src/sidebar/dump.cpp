/*
 * Adds sidebar details to the widget dump. The hook describe recognises a user row by its type and
 * a popup by its window, and leaves the records of other widgets as they are; install_sidebar_dump
 * registers it.
 */
#include <FL/Fl.H>

#include <cstdio>

#include "desktop/sidebar.hpp"
#include "ui/dump.hpp"
#include "user_popup.hpp"
#include "user_row.hpp"

namespace desktop {
namespace {

std::string colour_text(Fl_Color colour) {
    unsigned char r = 0, g = 0, b = 0;
    Fl::get_color(colour, r, g, b);
    // Exactly enough for '#', six hex digits and the terminator.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", r, g, b);
    return text;
}

// A missing widget or label gives an empty string, so the dump's fields are present either way.
std::string label_of(const Fl_Widget* widget) {
    return widget && widget->label() ? widget->label() : "";
}

void describe(const Fl_Widget& widget, nlohmann::json& record, nlohmann::json&) {
    if (const auto* row = dynamic_cast<const UserRowBox*>(&widget)) {
        // A missing name or marker box is reported with colour index 0, FLTK's foreground colour.
        record["sidebar_row"] = {
            {"user_id", row->id()},
            {"self", row->is_self()},
            {"name", label_of(row->name_box)},
            {"name_color", colour_text(row->name_box ? row->name_box->labelcolor() : 0)},
            {"marker", label_of(row->marker)},
            {"marker_color", colour_text(row->marker ? row->marker->labelcolor() : 0)},
            {"icon", row->icon_kind ? nlohmann::json(row->icon_kind) : nlohmann::json(nullptr)},
            {"badge", label_of(row->badge)},
            {"row_color", colour_text(row->color())},
        };
        return;
    }
    // The popup's window itself is no widget of the dump; its top child carries the fields.
    std::uint64_t id = 0;
    std::string name;
    const Fl_Window* window = widget.window();
    if (window && widget.parent() == window && describe_user_popup(*window, id, name)) {
        record["user_popup"] = {{"user_id", id}, {"name", name}};
    }
}

}  // namespace

void install_sidebar_dump() {
    // The static initialiser runs once, so repeated calls do not add the hook again.
    static const bool installed = [] {
        ui::add_dump_hook(describe);
        return true;
    }();
    (void)installed;
}

}  // namespace desktop
