/*
 * Draws a path on one line and shortens it with an ellipsis when it is too wide. The full path is
 * kept and fitted again at each draw, so the text follows the widget's width. The last component
 * is given up only after everything before it.
 */
#include "windows/path_line.hpp"

#include <FL/fl_draw.H>

#include <cstddef>
#include <utility>

#include "ui/text.hpp"

namespace desktop {
namespace {

constexpr std::string_view ELLIPSIS = "…";

// UTF-8 continuation bytes look like 10xxxxxx: in "é" (C3 A9), A9 & C0 is 80. A cut in front of
// such a byte would split a character.
bool continues_a_character(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// With every character one unit wide, "/home/docs/a.txt" becomes "/home…/a.txt" at width 12 and
// "….txt" at width 5. If not even one last character fits, the ellipsis is returned alone,
// whatever its width.
std::string fitted_path(std::string_view path, int width,
                        const std::function<int(std::string_view)>& measure) {
    if (path.empty() || measure(path) <= width) {
        return std::string(path);
    }
    const auto slash = path.rfind('/');
    const std::size_t end_start = slash == std::string_view::npos ? 0 : slash;
    const auto joined = [&](std::size_t head, std::size_t tail) {
        std::string text(path.substr(0, head));
        text += ELLIPSIS;
        text += path.substr(tail);
        return text;
    };
    // The longest start that fits before the last component.
    for (std::size_t head = end_start;; --head) {
        if (!continues_a_character(path[head]) && measure(joined(head, end_start)) <= width) {
            return joined(head, end_start);
        }
        if (head == 0) {
            break;
        }
    }
    // Even the last component is too wide: as much of its end as fits.
    for (std::size_t tail = end_start; tail < path.size(); ++tail) {
        if (!continues_a_character(path[tail]) && measure(joined(0, tail)) <= width) {
            return joined(0, tail);
        }
    }
    return std::string(ELLIPSIS);
}

PathLine::PathLine(std::string path) : Fl_Box(0, 0, 0, 0), path_(std::move(path)) {
    copy_label(ui::label_text(path_).c_str());
}

void PathLine::draw() {
    draw_box();
    // fl_measure() uses the current font, so it must be set before the path is fitted.
    fl_font(labelfont(), labelsize());
    const auto measure = [](std::string_view text) {
        const std::string shown = ui::label_text(text);
        // A width of 0 tells fl_measure() not to wrap the text.
        int w = 0;
        int h = 0;
        fl_measure(shown.c_str(), w, h);
        return w;
    };
    const std::string shown = ui::label_text(fitted_path(path_, w(), measure));
    fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
    fl_draw(shown.c_str(), x(), y(), w(), h(), FL_ALIGN_CENTER | FL_ALIGN_CLIP);
}

}  // namespace desktop
