#pragma once

#include <utility>
#include <vector>

#include <FL/Fl_Group.H>

namespace ui::widgets {

// A row or column that lays its visible children out along its direction: fixed children get
// their pixels, the rest share what remains equally (leftover pixels go one each to the first
// flexible children), the cross axis is filled. Hidden children take no room.
// Lays out on end(), on resize and on layout(); flex groups nest.
class Flex : public Fl_Group {
  public:
    enum class Direction { Row, Column };

    explicit Flex(Direction direction, int x = 0, int y = 0, int w = 0, int h = 0);

    void margin(int left, int top, int right, int bottom);
    void margin(int all) { margin(all, all, all, all); }
    void gap(int pixels);
    // The child gets exactly `pixels` along the direction (0 included).
    void fixed(Fl_Widget* child, int pixels);

    void end();
    void layout();
    // The length along the direction that the shown fixed children, the gaps between the
    // shown children and the margins take: the least that holds them, flexible ones at 0.
    int natural_length() const;
    void resize(int x, int y, int w, int h) override;

    Direction direction() const { return direction_; }

  private:
    const int* fixed_size(const Fl_Widget* child) const;

    Direction direction_;
    int left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;
    int gap_ = 0;
    std::vector<std::pair<const Fl_Widget*, int>> fixed_;
};

}  // namespace ui::widgets
