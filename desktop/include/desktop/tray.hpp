#pragma once

// The session's tray icon: a left click shows the main window, a right click opens the menu
// with "tray-show" and "tray-quit". With no tray host docking it, the client behaves as if
// there were no tray.

#include <memory>
#include <optional>
#include <string>

namespace platform::tray {
class TrayIcon;
}

namespace desktop {

struct App;

struct TrayGeometry {
    bool docked = false;
    int x = 0, y = 0, w = 0, h = 0;  // screen pixels
};

class TrayIcon {
  public:
    // Null when the icon cannot be made (no X display); the session goes on without it.
    static std::unique_ptr<TrayIcon> create(App& app);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    bool docked() const;
    TrayGeometry geometry() const;

  private:
    explicit TrayIcon(App& app);
    static int on_system_event(void* event, void* data);
    static void show_menu(void* data);
    void dock_changed(bool docked);

    App& app_;
    std::string show_text_;
    std::string quit_text_;
    int menu_x_ = 0, menu_y_ = 0;
    std::unique_ptr<platform::tray::TrayIcon> icon_;
};

// The welcome's new icon in place of the old one.
void replace_tray_icon(App& app);
// Undocked and destroyed, at shutdown.
void remove_tray_icon(App& app);
bool tray_docked(const App& app);
// The dump's view of the current icon; none without one.
std::optional<TrayGeometry> current_tray_geometry();

}  // namespace desktop
