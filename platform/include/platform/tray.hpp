#pragma once

// A system-tray icon for X11 desktops: an XEmbed client that asks the owner of the
// _NET_SYSTEM_TRAY_S<screen> selection to dock a small icon window. The window is never
// mapped by us, so it appears only inside a tray host. When the host goes away the icon
// counts as undocked; when a new host announces itself it docks again.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

struct _XDisplay;
union _XEvent;

namespace platform::tray {

// Straight-alpha RGBA, rows top to bottom.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

struct Click {
    enum class Button { Left, Right };
    Button button = Button::Left;
    int x_root = 0;
    int y_root = 0;
};

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;  // screen pixels
};

struct Options {
    std::string tooltip;
    // The picture for a square of the given side.
    std::function<Picture(int side)> picture;
    // A left click (not the second of a double click) or a right click.
    std::function<void(const Click&)> on_click;
    std::function<void(bool docked)> on_dock_change;
};

class TrayIcon {
  public:
    // Uses the given display (not owned); its events must be passed to handle_event.
    static Result<std::unique_ptr<TrayIcon>> create(_XDisplay* display, Options options);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // True when the event belonged to the icon (its window, its host or a new host).
    bool handle_event(const _XEvent& event);
    bool docked() const { return docked_; }
    Geometry geometry() const;
    unsigned long window() const { return window_; }

  private:
    TrayIcon(_XDisplay* display, Options options);
    void request_dock();
    void set_docked(bool docked);
    void draw();
    void watch_manager();

    _XDisplay* display_;
    Options options_;
    int screen_ = 0;
    unsigned long root_ = 0;
    unsigned long window_ = 0;
    unsigned long manager_ = 0;
    unsigned long selection_atom_ = 0;
    unsigned long opcode_atom_ = 0;
    unsigned long xembed_atom_ = 0;
    unsigned long manager_atom_ = 0;
    bool argb_ = false;
    int depth_ = 0;
    void* visual_ = nullptr;
    unsigned long colormap_ = 0;
    bool docked_ = false;
    int side_ = 0;
    unsigned long last_left_press_ = 0;
};

}  // namespace platform::tray
