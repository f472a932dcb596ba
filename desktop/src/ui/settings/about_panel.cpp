/*
 * Builds the About column from top to bottom: version and site link, the running executable and
 * settings file, a button for the executable's folder, then a table of credits. Widgets join
 * whichever FLTK group is current, so the column must stay open until its last row is made. Its
 * height is set only after that, from the rows it holds.
 */
#include "ui/settings/about_panel.hpp"

#include <FL/Fl_Box.H>

#include <string>
#include <system_error>

#include "client/config/settings_file.hpp"
#include "desktop/version.hpp"
#include "i18n/i18n.hpp"
#include "ui/settings/rows.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::settings {

namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

namespace {

// The key is looked up in the translations for the label; the address serves as both the link's
// text and its target.
struct Credit {
    const char* key;
    const char* address;
};

constexpr Credit BUILT_WITH[] = {
    {"about-tech-language", "https://isocpp.org"},
    {"about-tech-ui", "https://www.fltk.org"},
    {"about-tech-network", "https://github.com/networkprotocol/netcode"},
    {"about-tech-video", "https://ffmpeg.org"},
    {"about-tech-capture", "https://www.x.org"},
    {"about-tech-audio-io", "https://www.freedesktop.org/wiki/Software/PulseAudio/"},
    {"about-tech-codec", "https://opus-codec.org"},
    {"about-tech-noise", "https://webrtc.googlesource.com/src/"},
    {"about-tech-resampling", PRODUCT_SITE},
};

// The box joins the current group on construction, so the panel passed in must be that group for
// fixed to apply to its own child. Left without a label, the box serves as a spacer.
Fl_Box* fixed_box(Flex& panel, int height) {
    auto* box = new Fl_Box(0, 0, 0, 0);
    panel.fixed(box, height);
    return box;
}

// An unreadable executable path gives an empty string, which is then what the folder button is
// built with.
std::string folder_of_executable() {
    const auto executable = executable_path();
    return executable ? executable->parent_path().string() : std::string();
}

}  // namespace

std::optional<std::filesystem::path> executable_path() {
    std::error_code error;
    // The error_code form reports failure without throwing. Linux appends " (deleted)" to the
    // link's target once the running file has been removed or replaced, so the path need not name
    // an existing file.
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) {
        return std::nullopt;
    }
    return path;
}

Flex* build_about_panel(int x, int y) {
    auto* panel = new Flex(Flex::Direction::Column, x, y, 530, 700);
    panel->gap(4);
    ui::widgets::section_header(*panel, ">", i18n::tr("about-header"));

    auto* version = fixed_box(*panel, 24);
    // copy_label makes the widget keep its own copy; the joined string is a temporary that dies at
    // the end of this statement.
    version->copy_label(("tavrune v" + std::string(built_in_version())).c_str());
    version->align(ui::widgets::ALIGN_INSIDE_LEFT);
    version->labelsize(16);
    version->labelcolor(palette::ACCENT_BLUE);
    link_row(*panel, PRODUCT_SITE, PRODUCT_SITE);
    fixed_box(*panel, 4);

    const auto executable = executable_path();
    about_row(*panel, i18n::tr("about-running-from"),
              executable ? executable->string() : i18n::tr("unknown"));
    // The file the client actually reads and writes, so that a user can find it.
    about_row(*panel, i18n::tr("about-config-file"), client::config::settings_path().string());

    auto* open_folder = new OpenerButton(folder_of_executable());
    open_folder->copy_label(i18n::tr("about-open-folder").c_str());
    open_folder->box(FL_FLAT_BOX);
    open_folder->color(palette::BUTTON);
    open_folder->labelcolor(palette::WHITE);
    open_folder->labelsize(11);
    panel->fixed(open_folder, 26);

    // A flat box one pixel high, filled with the button colour, draws the dividing line.
    auto* rule = fixed_box(*panel, 1);
    rule->box(FL_FLAT_BOX);
    rule->color(palette::BUTTON);
    fixed_box(*panel, 4);

    ui::widgets::section_header(*panel, ">", i18n::tr("about-built-with"));
    for (const Credit& credit : BUILT_WITH) {
        auto* label = fixed_box(*panel, 18);
        label->copy_label(i18n::tr(credit.key).c_str());
        label->align(ui::widgets::ALIGN_INSIDE_LEFT);
        label->labelsize(12);
        label->labelcolor(palette::TEXT);
        link_row(*panel, credit.address, credit.address);
    }
    // Closes the group, so that widgets made later by the caller do not land in this panel.
    panel->end();
    // As tall as its rows, so that the settings area scrolls to the last one and no further.
    panel->size(panel->w(), panel->natural_length());
    panel->hide();
    return panel;
}

}  // namespace desktop::settings
