/*
 * Searches the live FLTK widget tree for tests. Each public search passes a condition to
 * find_if(), which walks the shown top-level windows and collects matches in tree order, parents
 * before their children. The windows themselves are not tested, only what they contain.
 */
#include "ui/testing/find.hpp"

#include <functional>
#include <string>

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Window.H>
#include <gtest/gtest.h>

#include "ui/dump.hpp"

namespace ui::testing {

namespace {

void walk(Fl_Group& group, const std::function<void(Fl_Widget&)>& visit) {
    for (int i = 0; i < group.children(); ++i) {
        Fl_Widget* child = group.child(i);
        // Skipping a hidden group also skips everything inside it, even children whose own flag
        // says visible.
        if (!child->visible()) {
            continue;
        }
        visit(*child);
        if (auto* inner = child->as_group()) {
            walk(*inner, visit);
        }
    }
}

std::vector<Fl_Widget*> find_if(const std::function<bool(Fl_Widget&)>& match) {
    std::vector<Fl_Widget*> found;
    for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window)) {
        // FLTK lists shown subwindows here too; the walk reaches them through their parents, so
        // taking them again would give duplicates.
        if (window->parent() == nullptr && window->shown()) {
            walk(*window, [&](Fl_Widget& widget) {
                if (match(widget)) {
                    found.push_back(&widget);
                }
            });
        }
    }
    return found;
}

}  // namespace

std::vector<Fl_Widget*> find_by_label(std::string_view label) {
    return find_if(
        [&](Fl_Widget& w) { return w.label() != nullptr && std::string_view(w.label()) == label; });
}

std::vector<Fl_Widget*> find_by_type(std::string_view type) {
    return find_if([&](Fl_Widget& w) { return widget_type(w) == type; });
}

Fl_Widget& widget_labelled(std::string_view label) {
    const auto found = find_by_label(label);
    if (found.empty()) {
        ADD_FAILURE() << "no widget labelled \"" << label << "\"";
        // A reference must be returned, so after recording the failure only an exception can leave
        // the function.
        throw std::runtime_error("widget not found");
    }
    return *found.front();
}

}  // namespace ui::testing
