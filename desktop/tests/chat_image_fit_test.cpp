/*
 * Checks the sizing and naming rules for pictures shown in the chat: how large one is drawn in its
 * row, how large its own window opens, and which file name is offered for saving it. Plain values
 * go in and come out, so no window is opened and no file is written.
 */
#include <gtest/gtest.h>

#include "desktop/ui/image_fit.hpp"

namespace desktop::chat {
namespace {

TEST(ImageRowFit, BoundsPicturesBy360x280AndTheRowWithoutEnlarging) {
    struct Case {
        PixelSize picture;
        int row_width;
        PixelSize shown;
    };
    // A row gives up 20 pixels: at 200 the limit is 180, and 100 * 180 / 4000 truncates to 4. The
    // limit does not fall below 40, so a row of 30 still shows 40 x 40, and no side drops below 1.
    const Case cases[] = {
        {{4000, 100}, 380, {360, 9}}, {{4000, 100}, 1000, {360, 9}}, {{100, 2000}, 380, {14, 280}},
        {{10, 10}, 380, {10, 10}},    {{4000, 100}, 200, {180, 4}},  {{1280, 720}, 600, {360, 202}},
        {{4000, 1}, 380, {360, 1}},   {{100, 100}, 30, {40, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.picture.width << "x" << c.picture.height << " in " << c.row_width);
        EXPECT_EQ(image_row_fit(c.picture, c.row_width), c.shown);
    }
}

TEST(ImageWindowSize, FitsTheWorkAreaLess120WithinMinimums) {
    struct Case {
        PixelSize picture;
        PixelSize work_area;
        PixelSize window;
    };
    // 1280 x 1024 leaves 1160 x 904, and 3000 * 1160 / 4000 is 870. In the 200 x 200 area the
    // minimum wins, so the window is larger than the area.
    const Case cases[] = {
        {{4000, 3000}, {1280, 1024}, {1160, 870}},
        {{640, 480}, {1280, 1024}, {640, 480}},
        {{50, 20}, {1280, 1024}, {120, 90}},
        {{4000, 3000}, {200, 200}, {320, 240}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image_window_size(c.picture, c.work_area), c.window);
    }
}

TEST(SuggestedSaveName, KeepsAPeersNameFromSteeringThePath) {
    struct Case {
        std::string sender;
        const char* name;
    };
    // Separators and control characters become underscores and leading dots go; a name with
    // nothing left falls back to "image".
    const Case cases[] = {
        {"alice", "alice.png"},
        {"../../x", "_.._x.png"},
        {"../../.bashrc", "_.._.bashrc.png"},
        {"a/b", "a_b.png"},
        {"a\\b", "a_b.png"},
        {".hidden", "hidden.png"},
        {std::string("\x01"), "_.png"},
        {"", "image.png"},
        {"...", "image.png"},
        {"Zoë 😀", "Zoë 😀.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        EXPECT_EQ(suggested_save_name(c.sender), c.name);
    }
}

TEST(WithPngExtension, AddsItOnlyWhenThereIsNone) {
    EXPECT_EQ(with_png_extension("/tmp/shot"), "/tmp/shot.png");
    EXPECT_EQ(with_png_extension("/tmp/shot.png"), "/tmp/shot.png");
    EXPECT_EQ(with_png_extension("/tmp/shot.jpeg"), "/tmp/shot.jpeg");
    // The dot belongs to the folder, so the file itself still counts as having no extension.
    EXPECT_EQ(with_png_extension("/tmp/a.b/shot"), "/tmp/a.b/shot.png");
}

}  // namespace
}  // namespace desktop::chat
