/*
 * Checks, with one table for three functions, that text shown in FLTK labels, buttons and menus is
 * escaped so that it appears literally.
 */
#include <gtest/gtest.h>

#include "ui/text.hpp"

namespace ui {
namespace {

TEST(TextEscaping, EachKindOfLabelEscapesWhatFltkWouldRead) {
    struct Case {
        const char* text;
        const char* label;
        const char* button;
        const char* menu;
    };
    // Every kind doubles @; buttons and menus also double &; menus put a backslash before slashes,
    // backslashes and a leading underscore, but not a trailing one.
    const Case cases[] = {
        {"plain", "plain", "plain", "plain"},
        {"@home", "@@home", "@@home", "@@home"},
        {"me@host@", "me@@host@@", "me@@host@@", "me@@host@@"},
        {"A&B", "A&B", "A&&B", "A&&B"},
        {"in/out", "in/out", "in/out", "in\\/out"},
        {"C:\\Users", "C:\\Users", "C:\\Users", "C:\\\\Users"},
        {"_divider_", "_divider_", "_divider_", "\\_divider_"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(label_text(c.text), c.label) << c.text;
        EXPECT_EQ(button_text(c.text), c.button) << c.text;
        EXPECT_EQ(menu_text(c.text), c.menu) << c.text;
    }
}

}  // namespace
}  // namespace ui
