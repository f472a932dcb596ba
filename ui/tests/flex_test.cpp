/*
 * Checks where the Flex container puts its children, by comparing their rectangles with positions
 * worked out by hand. One table covers single rows and columns; two further tests cover nesting,
 * resizing and a full form. Widgets attach themselves to the FLTK group that is open when they are
 * created, so the order of new and end() calls builds the tree. The outer window owns the widgets
 * and deletes them when it goes out of scope.
 */
#include <memory>
#include <vector>

#include <FL/Fl_Box.H>
#include <FL/Fl_Window.H>
#include <gtest/gtest.h>

#include "ui/widgets/flex.hpp"

namespace ui::widgets {
namespace {

struct Rect {
    int x, y, w, h;
    bool operator==(const Rect&) const = default;
};

// Lets gtest print readable rectangles when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << "(" << r.x << "," << r.y << " " << r.w << "x" << r.h << ")";
}

Rect rect_of(const Fl_Widget* w) {
    return {w->x(), w->y(), w->w(), w->h()};
}

// A child: fixed pixels, or -1 for flexible; hidden children take no room.
struct Child {
    int fixed = -1;
    bool hidden = false;
};

TEST(Flex, LaysOutFixedFlexibleAndHiddenChildren) {
    struct Case {
        const char* name;
        Flex::Direction direction;
        Rect area;
        // Left, top, right, bottom. In the case with {5, 4, 7, 6}, an area at 10,20 sized 200x40
        // puts the first child at 15,24 with height 40 - 4 - 6 = 30. The flexible child gets 200 -
        // 12 - 6 for two gaps - 70 fixed = 112.
        std::array<int, 4> margins;
        int gap;
        std::vector<Child> children;
        // A hidden child still needs an entry, usually {}, to keep the indexes in step with
        // `children`.
        std::vector<Rect> expected;  // hidden children are not checked
    };
    using D = Flex::Direction;
    const Case cases[] = {
        {"column of flexibles shares equally",
         D::Column,
         {0, 0, 100, 90},
         {0, 0, 0, 0},
         0,
         {{}, {}, {}},
         {{0, 0, 100, 30}, {0, 30, 100, 30}, {0, 60, 100, 30}}},
        {"leftover pixels go to the first flexibles",
         D::Row,
         {0, 0, 101, 20},
         {0, 0, 0, 0},
         0,
         {{}, {}, {}},
         {{0, 0, 34, 20}, {34, 0, 34, 20}, {68, 0, 33, 20}}},
        {"fixed and flexible mix with margins and gap",
         D::Row,
         {10, 20, 200, 40},
         {5, 4, 7, 6},
         3,
         {{50}, {}, {20}},
         {{15, 24, 50, 30}, {68, 24, 112, 30}, {183, 24, 20, 30}}},
        {"hidden child takes no room and no gap",
         D::Column,
         {0, 0, 50, 100},
         {0, 0, 0, 0},
         10,
         {{}, {40, true}, {}},
         {{0, 0, 50, 45}, {}, {0, 55, 50, 45}}},
        {"child fixed at 0",
         D::Column,
         {0, 0, 50, 100},
         {0, 0, 0, 0},
         0,
         {{0}, {}},
         {{0, 0, 50, 0}, {0, 0, 50, 100}}},
        {"fixed children longer than the group leave flexibles at 0",
         D::Row,
         {0, 0, 50, 10},
         {0, 0, 0, 0},
         0,
         {{40}, {}, {30}},
         {{0, 0, 40, 10}, {40, 0, 0, 10}, {40, 0, 30, 10}}},
        {"only fixed children leave the rest empty",
         D::Row,
         {0, 0, 100, 10},
         {0, 0, 0, 0},
         2,
         {{10}, {20}},
         {{0, 0, 10, 10}, {12, 0, 20, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fl_Window window(0, 0, 400, 400);
        auto* flex = new Flex(c.direction, c.area.x, c.area.y, c.area.w, c.area.h);
        flex->margin(c.margins[0], c.margins[1], c.margins[2], c.margins[3]);
        flex->gap(c.gap);
        std::vector<Fl_Box*> boxes;
        for (const auto& child : c.children) {
            auto* box = new Fl_Box(0, 0, 0, 0);
            // 0 is a real fixed size and differs from -1: the child stays visible with no length,
            // while a flexible one would share the free space.
            if (child.fixed >= 0) {
                flex->fixed(box, child.fixed);
            }
            if (child.hidden) {
                box->hide();
            }
            boxes.push_back(box);
        }
        // Closing the groups is enough for the children to be placed; the table cases make no
        // layout() call.
        flex->end();
        window.end();
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            if (!c.children[i].hidden) {
                EXPECT_EQ(rect_of(boxes[i]), c.expected[i]) << "child " << i;
            }
        }
    }
}

TEST(Flex, NestedRowsFollowTheirColumnOnResizeAndRelayout) {
    Fl_Window window(0, 0, 300, 200);
    auto* column = new Flex(Flex::Direction::Column, 0, 0, 300, 200);
    column->margin(10);
    column->gap(5);
    auto* header = new Fl_Box(0, 0, 0, 0);
    column->fixed(header, 30);
    auto* row = new Flex(Flex::Direction::Row);
    row->gap(4);
    auto* left = new Fl_Box(0, 0, 0, 0);
    row->fixed(left, 80);
    auto* right = new Fl_Box(0, 0, 0, 0);
    row->end();
    auto* footer = new Fl_Box(0, 0, 0, 0);
    column->fixed(footer, 20);
    column->end();
    window.end();

    // Inside the margins are 280x180 px. The row gets 180 - 30 - 20 - two gaps of 5 = 120 and
    // starts at 10 + 30 + 5 = 45. Within it, `right` starts at 10 + 80 + 4 = 94.
    EXPECT_EQ(rect_of(row), (Rect{10, 45, 280, 120}));
    EXPECT_EQ(rect_of(left), (Rect{10, 45, 80, 120}));
    EXPECT_EQ(rect_of(right), (Rect{94, 45, 196, 120}));
    EXPECT_EQ(rect_of(footer), (Rect{10, 170, 280, 20}));

    // Resizing the column alone must also move the nested row's children. The free height is now
    // 280 - 50 - 10 = 220, while the fixed sizes stay as they were.
    column->resize(0, 0, 400, 300);
    EXPECT_EQ(rect_of(row), (Rect{10, 45, 380, 220}));
    EXPECT_EQ(rect_of(right), (Rect{94, 45, 296, 220}));
    EXPECT_EQ(rect_of(footer), (Rect{10, 270, 380, 20}));

    header->hide();
    // The test asks for a new layout after hide() and, further down, after fixed(). Without the
    // header its 30 px and one gap go to the row: 280 - 20 - 5 = 255.
    column->layout();
    EXPECT_EQ(rect_of(row), (Rect{10, 10, 380, 255}));
    EXPECT_EQ(rect_of(left), (Rect{10, 10, 80, 255}));

    column->fixed(footer, 0);
    column->layout();
    // A footer fixed at 0 is still visible, so its gap remains: 280 - 0 - 5 = 275, not 280.
    EXPECT_EQ(rect_of(row), (Rect{10, 10, 380, 275}));
}

// The connect form's column: eleven fixed children and ten 15-px gaps adding up to 475 px,
// centred by flexible spacers in a row inside a column.
TEST(Flex, ConnectFormColumnPlacesElevenChildren) {
    const int heights[] = {50, 20, 25, 20, 35, 20, 35, 20, 40, 30, 30};
    Fl_Window window(0, 0, 800, 600);
    auto* outer = new Flex(Flex::Direction::Column, 0, 0, 800, 600);
    // An unnamed box is a flexible spacer. It joins the innermost group not yet ended, so moving
    // one across an end() call would put it in another container.
    new Fl_Box(0, 0, 0, 0);
    auto* row = new Flex(Flex::Direction::Row);
    outer->fixed(row, 475);
    new Fl_Box(0, 0, 0, 0);
    auto* column = new Flex(Flex::Direction::Column);
    row->fixed(column, 380);
    column->gap(15);
    std::vector<Fl_Box*> boxes;
    for (int h : heights) {
        boxes.push_back(new Fl_Box(0, 0, 0, 0));
        column->fixed(boxes.back(), h);
    }
    column->end();
    new Fl_Box(0, 0, 0, 0);
    row->end();
    new Fl_Box(0, 0, 0, 0);
    outer->end();
    window.end();

    // Across, 800 - 380 leaves 420, so 210 on either side. Down, 600 - 475 leaves 125, which
    // splits into 63 and 62.
    EXPECT_EQ(rect_of(column), (Rect{210, 63, 380, 475}));  // the first spacer takes the odd pixel
    int y = 63;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(rect_of(boxes[i]), (Rect{210, y, 380, heights[i]})) << i;
        y += heights[i] + 15;
    }
    // The last child must end exactly at the column's lower edge: the heights add up to 325 and
    // the ten gaps to 150.
    EXPECT_EQ(boxes.back()->y() + boxes.back()->h(), 63 + 475);
}

}  // namespace
}  // namespace ui::widgets
