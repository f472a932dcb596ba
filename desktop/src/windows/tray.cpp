#include "desktop/tray.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Window.H>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "desktop/app.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "log.hpp"
#include "platform/tray.hpp"
#include "ui/assets.hpp"
#include "ui/png.hpp"
#include "ui/text.hpp"

// Last: the Xlib macros would clash with the names above.
#include <FL/x.H>

namespace desktop {
namespace {

constexpr int TRAY_SIZES[] = {16, 24, 32, 48, 64, 96, 128, 256};

TrayIcon* current_icon = nullptr;

// The embedded picture of the size nearest to the side, scaled to the side.
platform::tray::Picture tray_picture(int side) {
    int nearest = TRAY_SIZES[0];
    for (const int size : TRAY_SIZES) {
        if (std::abs(size - side) < std::abs(nearest - side)) {
            nearest = size;
        }
    }
    auto decoded = ui::decode_png(ui::assets::tray_icon_png(nearest));
    if (!decoded) {
        return {};
    }
    ui::RgbaImage scaled = ui::scale_bilinear(*decoded, side, side);
    return {scaled.width, scaled.height, std::move(scaled.pixels)};
}

}  // namespace

TrayIcon::TrayIcon(App& app)
    : app_(app),
      show_text_(ui::menu_text(i18n::tr("tray-show"))),
      quit_text_(ui::menu_text(i18n::tr("tray-quit"))) {}

std::unique_ptr<TrayIcon> TrayIcon::create(App& app) {
    fl_open_display();
    std::unique_ptr<TrayIcon> tray(new TrayIcon(app));
    TrayIcon* self = tray.get();
    platform::tray::Options options;
    options.tooltip = "tavrune";
    options.picture = tray_picture;
    options.on_click = [self](const platform::tray::Click& click) {
        if (click.button == platform::tray::Click::Button::Left) {
            post_ui_message(UiMessage::ShowMainWindow{});
            return;
        }
        // The menu runs its own loop: open it outside the X event dispatch.
        self->menu_x_ = click.x_root;
        self->menu_y_ = click.y_root;
        Fl::add_timeout(0.0, show_menu, self);
    };
    options.on_dock_change = [self](bool docked) { self->dock_changed(docked); };
    auto icon = platform::tray::TrayIcon::create(fl_display, std::move(options));
    if (!icon) {
        log::app().warn("No tray icon: {}", icon.error().message);
        return nullptr;
    }
    tray->icon_ = std::move(icon).value();
    Fl::add_system_handler(on_system_event, self);
    current_icon = self;
    return tray;
}

TrayIcon::~TrayIcon() {
    Fl::remove_system_handler(on_system_event);
    Fl::remove_timeout(show_menu, this);
    if (current_icon == this) {
        current_icon = nullptr;
    }
}

int TrayIcon::on_system_event(void* event, void* data) {
    auto* self = static_cast<TrayIcon*>(data);
    return self->icon_ && self->icon_->handle_event(*static_cast<const XEvent*>(event)) ? 1 : 0;
}

void TrayIcon::show_menu(void* data) {
    auto* self = static_cast<TrayIcon*>(data);
    const Fl_Menu_Item items[] = {
        {self->show_text_.c_str(), 0, nullptr, nullptr, 0, 0, 0, 0, 0},
        {self->quit_text_.c_str(), 0, nullptr, nullptr, 0, 0, 0, 0, 0},
        {nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0},
    };
    // The toolkit's menu takes the pointer through a shown window: hidden to the tray, the
    // client has none, so a 1 x 1 one at the icon stands in while the menu is open.
    std::unique_ptr<Fl_Window> host;
    if (!Fl::first_window()) {
        host = std::make_unique<Fl_Window>(self->menu_x_, self->menu_y_, 1, 1);
        host->set_override();
        host->show();
    }
    // The toolkit adds the offset of the window of its last event to the position; the click
    // came to the icon's own window, so that offset is taken off the screen position first.
    const int offset_x = Fl::event_x_root() - Fl::event_x();
    const int offset_y = Fl::event_y_root() - Fl::event_y();
    // Near the bottom edge the menu opens above the pointer: the toolkit moves a title-less
    // popup up by less than its height. Two items, their leading and the frame, generously.
    int item_height = 0;
    items[0].measure(&item_height, nullptr);
    const int menu_height = 2 * (item_height + 8) + 12;
    int sx = 0, sy = 0, sw = 0, sh = 0;
    Fl::screen_work_area(sx, sy, sw, sh, self->menu_x_, self->menu_y_);
    const int menu_y = std::min(self->menu_y_, sy + sh - menu_height);
    const Fl_Menu_Item* chosen = items->popup(self->menu_x_ - offset_x, menu_y - offset_y);
    if (chosen == &items[0]) {
        post_ui_message(UiMessage::ShowMainWindow{});
    } else if (chosen == &items[1]) {
        post_ui_message(UiMessage::TrayQuit{});
    }
}

void TrayIcon::dock_changed(bool docked) {
    log::app().info(docked ? "Tray icon docked" : "Tray icon not docked");
    // Without a host there is no way back to a hidden window.
    if (!docked && app_.hidden_to_tray) {
        post_ui_message(UiMessage::ShowMainWindow{});
    }
}

bool TrayIcon::docked() const {
    return icon_ && icon_->docked();
}

TrayGeometry TrayIcon::geometry() const {
    TrayGeometry geometry;
    if (!icon_) {
        return geometry;
    }
    const platform::tray::Geometry at = icon_->geometry();
    return {icon_->docked(), at.x, at.y, at.w, at.h};
}

void replace_tray_icon(App& app) {
    app.tray.reset();
    app.tray = TrayIcon::create(app);
}

void remove_tray_icon(App& app) {
    app.tray.reset();
}

bool tray_docked(const App& app) {
    return app.tray && app.tray->docked();
}

std::optional<TrayGeometry> current_tray_geometry() {
    if (!current_icon) {
        return std::nullopt;
    }
    return current_icon->geometry();
}

}  // namespace desktop
