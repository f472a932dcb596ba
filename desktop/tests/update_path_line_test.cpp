// The ready dialog's path line when the path is wider than its box: the file name stays whole
// and the middle gives way.

#include <gtest/gtest.h>

#include <string>

#include "windows/path_line.hpp"

namespace {

using desktop::fitted_path;

// One unit per character (a UTF-8 sequence counts once).
int characters(std::string_view text) {
    int count = 0;
    for (const char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

TEST(PathLine, AWidePathKeepsItsFileNameAndLosesItsMiddle) {
    struct Case {
        const char* path;
        int width;
        const char* shown;
    };
    const Case cases[] = {
        {"/opt/tavrune/tavrune-v0.1.37-linux-x64.zip", 60,
         "/opt/tavrune/tavrune-v0.1.37-linux-x64.zip"},
        {"/home/maria/Descargas/tavrune/.tavrune-update-download/tavrune-v0.1.37-linux-x64.zip", 60,
         "/home/maria/Descargas/tavrune…/tavrune-v0.1.37-linux-x64.zip"},
        {"/home/maria/Descargas/tavrune/.tavrune-update-download/tavrune-v0.1.37-linux-x64.zip", 31,
         "…/tavrune-v0.1.37-linux-x64.zip"},
        // Too narrow even for the file name: as much of its end as fits.
        {"/opt/tavrune-v0.1.37-linux-x64.zip", 12, "…nux-x64.zip"},
        // A character is never cut in two.
        {"/home/joão/áéíóú/ção/x.zip", 16, "/home/joã…/x.zip"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string shown = fitted_path(c.path, c.width, characters);
        EXPECT_EQ(shown, c.shown);
        EXPECT_LE(characters(shown), c.width);
    }
}

}  // namespace
