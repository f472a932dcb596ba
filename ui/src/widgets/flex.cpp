/*
 * Lays out the visible children of a group in one row or column. Children recorded by fixed() get
 * their exact length along that direction, and the others share what is left after margins and
 * gaps. The setters only store numbers; end() and resize() run layout(), so a setting changed
 * later shows only after another layout() call.
 */
#include "ui/widgets/flex.hpp"

#include <algorithm>

namespace ui::widgets {

Flex::Flex(Direction direction, int x, int y, int w, int h)
    : Fl_Group(x, y, w, h), direction_(direction) {
    // Children are placed by layout(), never scaled by Fl_Group's own resize.
    resizable(nullptr);
    clip_children(0);
}

void Flex::margin(int left, int top, int right, int bottom) {
    left_ = left;
    top_ = top;
    right_ = right;
    bottom_ = bottom;
}

void Flex::gap(int pixels) {
    gap_ = pixels;
}

// The length is a width in a row and a height in a column. A second call for the same child
// replaces its length, so each child has at most one entry.
void Flex::fixed(Fl_Widget* child, int pixels) {
    for (auto& [widget, size] : fixed_) {
        if (widget == child) {
            size = pixels;
            return;
        }
    }
    fixed_.emplace_back(child, pixels);
}

// The pointer leads into fixed_ and may dangle once fixed() adds another entry, so use it at once.
const int* Flex::fixed_size(const Fl_Widget* child) const {
    for (const auto& [widget, size] : fixed_) {
        if (widget == child) {
            return &size;
        }
    }
    return nullptr;
}

void Flex::end() {
    Fl_Group::end();
    layout();
}

void Flex::resize(int x, int y, int w, int h) {
    // Going straight to Fl_Widget skips the group's own scaling. FLTK children hold window
    // coordinates, so a mere move needs layout() too.
    Fl_Widget::resize(x, y, w, h);
    layout();
}

int Flex::natural_length() const {
    const bool row = direction_ == Direction::Row;
    int total = row ? left_ + right_ : top_ + bottom_;
    int shown = 0;
    for (int i = 0; i < children(); ++i) {
        if (!child(i)->visible()) {
            continue;
        }
        if (const int* size = fixed_size(child(i))) {
            total += *size;
        }
        // A flexible child adds no length but still counts for a gap: fixed 24 and 14 plus one
        // flexible child, with gap 8 and no margins, give 38 + 16 = 54.
        ++shown;
    }
    return total + (shown > 0 ? gap_ * (shown - 1) : 0);
}

void Flex::layout() {
    const bool row = direction_ == Direction::Row;
    std::vector<Fl_Widget*> shown;
    for (int i = 0; i < children(); ++i) {
        if (child(i)->visible()) {
            shown.push_back(child(i));
        }
    }
    const int inner_x = x() + left_;
    const int inner_y = y() + top_;
    const int inner_w = std::max(0, w() - left_ - right_);
    const int inner_h = std::max(0, h() - top_ - bottom_);
    const int length = row ? inner_w : inner_h;

    int fixed_total = 0;
    int flexible = 0;
    for (auto* widget : shown) {
        if (const int* size = fixed_size(widget)) {
            fixed_total += *size;
        } else {
            ++flexible;
        }
    }
    const int gaps = shown.empty() ? 0 : gap_ * static_cast<int>(shown.size() - 1);
    // When space runs out, flexible children shrink to 0 while fixed ones keep their length and
    // may pass the edge.
    const int remaining = std::max(0, length - fixed_total - gaps);
    const int share = flexible > 0 ? remaining / flexible : 0;
    // The first flexible children take one spare pixel each, so 100 pixels among three become 34,
    // 33 and 33.
    int leftover = flexible > 0 ? remaining % flexible : 0;

    int pos = row ? inner_x : inner_y;
    for (auto* widget : shown) {
        int size = share;
        if (const int* fixed = fixed_size(widget)) {
            size = *fixed;
        } else if (leftover > 0) {
            ++size;
            --leftover;
        }
        if (row) {
            widget->resize(pos, inner_y, size, inner_h);
        } else {
            widget->resize(inner_x, pos, inner_w, size);
        }
        pos += size + gap_;
    }
    redraw();
}

}  // namespace ui::widgets
