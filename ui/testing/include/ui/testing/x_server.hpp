#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/testing/process.hpp"

namespace ui::testing {

// A private Xvfb on a display number it picks itself (-displayfd), for tests of whole
// programs. Optionally a tray host (trayer) or a window manager (openbox) on it; without a
// window manager, windows sit exactly where their program puts them.
class XServer {
  public:
    struct Options {
        int width = 1280;
        int height = 1024;
        bool tray_host = false;
        // Where the tray host's panel sits: trayer's --edge (top, bottom) and --align (left,
        // right), and its width in pixels.
        std::string tray_edge = "top";
        std::string tray_align = "right";
        int tray_width = 120;
        bool window_manager = false;
        // Off: the server runs without the MIT-SHM extension.
        bool shared_memory = true;
    };

    explicit XServer(Options options);
    XServer() : XServer(Options{}) {}

    // ":N", for the DISPLAY of the programs started on it.
    const std::string& display() const { return display_; }

  private:
    std::optional<Process> server_;
    std::optional<Process> window_manager_;
    std::optional<Process> tray_host_;
    std::string display_;
};

}  // namespace ui::testing
