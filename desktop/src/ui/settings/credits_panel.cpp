/*
 * Builds the Credits column: one highlighted name, then the other testers sorted and laid out two
 * to a row. The names are constants, sorted anew on each build through a lower-case copy used only
 * for comparing. Each row is a group of its own, opened and closed within the column so that its
 * labels land in it.
 */
#include "ui/settings/credits_panel.hpp"

#include <FL/Fl_Box.H>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.hpp"
#include "ui/text.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::settings {

namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

namespace {

constexpr std::string_view SUPER_TESTER = "Maren Lindqvist";
// The size must match the list: a larger number would add empty names, which sort first, and a
// smaller one would not compile.
constexpr std::array<std::string_view, 13> BETA_TESTERS = {
    "tobi_k",   "Ilse",      "quentin", "Arda Demir", "noor",   "Birgit", "zeph",
    "Callum R", "ana lucía", "Pawel",   "Yuki",       "dmitri", "Oskar",
};

// Adds the label to the current group and leaves its size to the caller or the enclosing row.
Fl_Box* name_label(const std::string& name, Fl_Color colour) {
    auto* label = new Fl_Box(0, 0, 0, 0);
    label->copy_label(ui::label_text(name).c_str());
    label->align(ui::widgets::ALIGN_INSIDE_LEFT);
    label->labelsize(12);
    label->labelcolor(colour);
    return label;
}

// Changes only A to Z and leaves the bytes of UTF-8 letters alone, so accented capitals are not
// folded. Such bytes compare above ASCII letters in a std::string.
std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return lower;
}

// By their ASCII lower-case form; names equal that way keep their order.
std::vector<std::string> sorted_names(std::vector<std::string> names) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return lower_ascii(a) < lower_ascii(b);
    });
    return names;
}

}  // namespace

Flex* build_credits_panel(int x, int y) {
    auto* panel = new Flex(Flex::Direction::Column, x, y, 530, 500);
    panel->gap(4);
    ui::widgets::section_header(*panel, "ℹ", i18n::tr("credits-header"));

    auto* super_title = new Fl_Box(0, 0, 0, 0);
    super_title->copy_label((">  " + i18n::tr("credits-super-testers")).c_str());
    super_title->align(ui::widgets::ALIGN_INSIDE_LEFT);
    super_title->labelsize(13);
    panel->fixed(super_title, 24);
    panel->fixed(name_label(std::string(SUPER_TESTER), palette::GOLDENROD), 20);
    panel->fixed(new Fl_Box(0, 0, 0, 0), 4);

    ui::widgets::section_header(*panel, ">", i18n::tr("credits-beta-testers"));
    const std::vector<std::string> names =
        sorted_names(std::vector<std::string>(BETA_TESTERS.begin(), BETA_TESTERS.end()));
    // Steps by two: 13 names make seven rows, and the last holds one name.
    for (std::size_t first = 0; first < names.size(); first += 2) {
        auto* row = new Flex(Flex::Direction::Row);
        row->gap(10);
        // The min keeps an odd last row from reading past the end.
        for (std::size_t i = first; i < std::min(first + 2, names.size()); ++i) {
            name_label(names[i], palette::TEXT);
        }
        // Makes the column current again; otherwise the next row would nest inside this one.
        row->end();
        panel->fixed(row, 20);
    }
    new Fl_Box(0, 0, 0, 0);  // the rest of the height
    panel->end();
    panel->hide();
    return panel;
}

}  // namespace desktop::settings
