/*
 * Keeps an icon in the desktop's system tray over X11, draws it and reports clicks. Creation looks
 * up the tray host, which owns a per-screen selection, then builds a window and asks the host to
 * embed it. From then on handle_event drives everything and must be fed the connection's events:
 * it follows docking, redraws, and docks again with a new window when another host announces
 * itself. manager_ and window_ are 0 while there is no host or no window, and the other methods
 * rely on that.
 */
#include "platform/tray.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/x_error_trap.hpp"

namespace platform::tray {
namespace {

constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
constexpr long XEMBED_EMBEDDED_NOTIFY = 0;
constexpr long XEMBED_VERSION = 0;
// Published in _XEMBED_INFO to ask the host to map the window; this code does not map it itself.
constexpr long XEMBED_MAPPED = 1;
// Compared with the server's event times, which are in milliseconds.
constexpr unsigned long DOUBLE_CLICK_MS = 400;
// The size until the host resizes the window.
constexpr int FIRST_SIDE = 24;

int shift_of(unsigned long mask) {
    int shift = 0;
    // Counts the zero bits below the mask: 0xff0000 gives 16. A zero mask gives 0 and does not
    // loop forever.
    while (mask && !(mask & 1UL)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

unsigned blend(unsigned over, unsigned under, unsigned alpha) {
    // Adding 127 rounds to the nearest value: 200 over 100 at alpha 128 is (25600 + 12700 + 127) /
    // 255 = 150. Alpha 255 gives exactly `over` and alpha 0 exactly `under`.
    return (over * alpha + under * (255 - alpha) + 127) / 255;
}

}  // namespace

// The display is borrowed: the destructor removes the window but leaves the connection open.
TrayIcon::TrayIcon(_XDisplay* display, Options options)
    : display_(display), options_(std::move(options)) {}

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(_XDisplay* display, Options options) {
    if (!display) {
        return fail("no X display for the tray icon");
    }
    std::unique_ptr<TrayIcon> icon(new TrayIcon(display, std::move(options)));
    Display* d = display;
    icon->screen_ = DefaultScreen(d);
    icon->root_ = RootWindow(d, icon->screen_);
    // Each screen has its own tray selection, such as _NET_SYSTEM_TRAY_S0 for screen 0.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(icon->screen_);
    icon->selection_atom_ = XInternAtom(d, selection.c_str(), False);
    icon->opcode_atom_ = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    icon->xembed_atom_ = XInternAtom(d, "_XEMBED", False);
    icon->manager_atom_ = XInternAtom(d, "MANAGER", False);

    // New hosts announce themselves on the root window; keep the mask others selected there.
    XWindowAttributes root_attributes{};
    XGetWindowAttributes(d, icon->root_, &root_attributes);
    XSelectInput(d, icon->root_, root_attributes.your_event_mask | StructureNotifyMask);

    // Asked only after selecting root events, so a host that starts in between is still noticed.
    // With no host this is 0, and creation succeeds all the same: the icon docks once a host
    // announces itself.
    icon->manager_ = XGetSelectionOwner(d, icon->selection_atom_);
    icon->request_dock();
    return icon;
}

TrayIcon::~TrayIcon() {
    if (!window_) {
        return;
    }
    // The host may have destroyed the window already, and the requests below would then raise
    // errors.
    XErrorTrap trap(display_);
    // Undock first, so the host lets go of the window before it is destroyed.
    XUnmapWindow(display_, window_);
    XReparentWindow(display_, window_, root_, 0, 0);
    XDestroyWindow(display_, window_);
    XFlush(display_);
}

void TrayIcon::watch_manager() {
    XErrorTrap trap(display_);
    XSelectInput(display_, manager_, StructureNotifyMask);
    if (trap.take().has_value()) {
        manager_ = 0;
    }
}

void TrayIcon::request_dock() {
    Display* d = display_;
    XErrorTrap trap(d);
    // The window is built anew for each request, because its depth and visual are fixed at
    // creation and another host may offer different ones. The old window's DestroyNotify no longer
    // matches window_, so handle_event does not take it for the loss of the new one.
    if (window_) {
        XDestroyWindow(d, window_);
        window_ = 0;
    }
    set_docked(false);

    // The host's ARGB visual when it offers one; else our default visual drawn over the
    // parent's background.
    argb_ = false;
    Visual* visual = DefaultVisual(d, screen_);
    int depth = DefaultDepth(d, screen_);
    if (manager_) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom visual_atom = XInternAtom(d, "_NET_SYSTEM_TRAY_VISUAL", False);
        if (XGetWindowProperty(d, manager_, visual_atom, 0, 1, False, XA_VISUALID, &type, &format,
                               &count, &after, &data) == Success &&
            data && count == 1 && format == 32) {
            XVisualInfo wanted{};
            // Xlib returns 32-bit property items as longs, also where a long has 64 bits, hence
            // the cast.
            wanted.visualid = *reinterpret_cast<unsigned long*>(data);
            int found = 0;
            XVisualInfo* info = XGetVisualInfo(d, VisualIDMask, &wanted, &found);
            // Only a 32-bit visual leaves room for an alpha byte, which draw() writes at bit 24.
            if (info && found > 0 && info->depth == 32) {
                visual = info->visual;
                depth = 32;
                argb_ = true;
            }
            if (info) {
                XFree(info);
            }
        }
        if (data) {
            XFree(data);
        }
    }
    XSetWindowAttributes attributes{};
    unsigned long mask = CWEventMask;
    attributes.event_mask =
        StructureNotifyMask | ExposureMask | ButtonPressMask | ButtonReleaseMask;
    if (argb_) {
        // Left from an earlier docking, whose window was destroyed above.
        if (colormap_) {
            XFreeColormap(d, colormap_);
        }
        colormap_ = XCreateColormap(d, root_, visual, AllocNone);
        attributes.colormap = colormap_;
        attributes.background_pixel = 0;
        // A window whose depth differs from its parent's needs its own border pixel and colormap;
        // the inherited defaults would make the server refuse it with BadMatch.
        attributes.border_pixel = 0;
        mask |= CWColormap | CWBackPixel | CWBorderPixel;
    } else {
        // Clearing the window then paints the parent's background, which draw() reads back and
        // blends over. This setting requires the same depth as the parent.
        attributes.background_pixmap = ParentRelative;
        mask |= CWBackPixmap;
    }
    window_ = XCreateWindow(d, root_, 0, 0, FIRST_SIDE, FIRST_SIDE, 0, depth, InputOutput, visual,
                            mask, &attributes);
    visual_ = visual;
    depth_ = depth;
    // No real side is 0, so the first ConfigureNotify counts as a change of size.
    side_ = 0;

    XStoreName(d, window_, options_.tooltip.c_str());
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(options_.tooltip.data()),
                    static_cast<int>(options_.tooltip.size()));
    XClassHint hint{};
    std::string name = options_.tooltip;
    hint.res_name = name.data();
    hint.res_class = name.data();
    XSetClassHint(d, window_, &hint);
    // GTK-based hosts (trayer among them) size an embedded icon from these hints alone, and
    // give an icon without them a 1-px-wide slot.
    XSizeHints size{};
    size.flags = PMinSize | PBaseSize;
    size.min_width = size.min_height = size.base_width = size.base_height = FIRST_SIDE;
    XSetWMNormalHints(d, window_, &size);
    // Items of format 32 are passed as longs, whatever the size of a long.
    const long info[2] = {XEMBED_VERSION, XEMBED_MAPPED};
    const Atom info_atom = XInternAtom(d, "_XEMBED_INFO", False);
    XChangeProperty(d, window_, info_atom, info_atom, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);

    // Without a host the window stays unmapped on the root, until a host's announcement leads to a
    // fresh one.
    if (!manager_) {
        return;
    }
    // Lets handle_event learn from DestroyNotify that the host has gone.
    XSelectInput(d, manager_, StructureNotifyMask);
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = manager_;
    message.xclient.message_type = opcode_atom_;
    message.xclient.format = 32;
    message.xclient.data.l[0] = CurrentTime;
    message.xclient.data.l[1] = SYSTEM_TRAY_REQUEST_DOCK;
    message.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(d, manager_, False, NoEventMask, &message);
    if (trap.take().has_value()) {
        manager_ = 0;  // the host went away while we asked
    }
}

void TrayIcon::set_docked(bool docked) {
    // ReparentNotify and the XEMBED message can both report the same docking, and the callback
    // hears of real changes only. docked_ is updated first, so a repeated call from inside the
    // callback does nothing.
    if (docked == docked_) {
        return;
    }
    docked_ = docked;
    if (options_.on_dock_change) {
        options_.on_dock_change(docked);
    }
}

bool TrayIcon::handle_event(const _XEvent& any) {
    const XEvent& event = any;
    if (window_ && event.xany.window == window_) {
        switch (event.type) {
            case Expose:
                // The count says how many Expose events still follow, so a run of them causes one
                // drawing.
                if (event.xexpose.count == 0) {
                    draw();
                }
                break;
            case ConfigureNotify:
                // The picture is square to the shorter edge: 22 by 30 gives 22. Before docking the
                // size is only noted.
                if (std::min(event.xconfigure.width, event.xconfigure.height) != side_) {
                    side_ = std::min(event.xconfigure.width, event.xconfigure.height);
                    if (docked_) {
                        draw();
                    }
                }
                break;
            case ReparentNotify:
                if (event.xreparent.parent == root_) {
                    // Let go by a host that quit: never show as a window of our own.
                    XUnmapWindow(display_, window_);
                    set_docked(false);
                } else {
                    set_docked(true);
                }
                break;
            case DestroyNotify:
                // Destroying a host's window takes the embedded one with it. The id is cleared so
                // that no later request uses it.
                window_ = 0;
                set_docked(false);
                break;
            case ClientMessage:
                if (event.xclient.message_type == xembed_atom_ &&
                    event.xclient.data.l[1] == XEMBED_EMBEDDED_NOTIFY) {
                    set_docked(true);
                }
                break;
            case ButtonPress:
                if (event.xbutton.button == Button1) {
                    const unsigned long time = event.xbutton.time;
                    // Presses at 1000 and 1300 ms make one click, because the second falls within
                    // 400 ms. It also resets the memory, so a third at 1500 counts as a new click.
                    if (last_left_press_ && time - last_left_press_ < DOUBLE_CLICK_MS) {
                        last_left_press_ = 0;  // the second click of a double click
                    } else {
                        // 0 stands for no earlier press, so a server time of 0 is stored as 1.
                        last_left_press_ = time ? time : 1;
                        if (options_.on_click) {
                            options_.on_click(
                                {Click::Button::Left, event.xbutton.x_root, event.xbutton.y_root});
                        }
                    }
                } else if (event.xbutton.button == Button3 && options_.on_click) {
                    options_.on_click(
                        {Click::Button::Right, event.xbutton.x_root, event.xbutton.y_root});
                }
                break;
            default:
                break;
        }
        return true;
    }
    // The window itself is kept here; request_dock replaces it when the next host appears.
    if (manager_ && event.type == DestroyNotify && event.xdestroywindow.window == manager_) {
        manager_ = 0;
        set_docked(false);
        return true;
    }
    // A new selection owner announces itself to the root window with the selection in l[1] and its
    // own window in l[2]. Managers of other selections are passed by.
    if (event.type == ClientMessage && event.xclient.window == root_ &&
        event.xclient.message_type == manager_atom_ &&
        static_cast<unsigned long>(event.xclient.data.l[1]) == selection_atom_) {
        manager_ = static_cast<unsigned long>(event.xclient.data.l[2]);
        request_dock();
        return true;
    }
    return false;
}

void TrayIcon::draw() {
    if (!window_ || !options_.picture) {
        return;
    }
    Display* d = display_;
    XErrorTrap trap(d);
    XWindowAttributes attributes{};
    // XGetImage fails on a window that is not viewable. The Expose that follows mapping brings the
    // drawing later.
    if (!XGetWindowAttributes(d, window_, &attributes) || attributes.map_state != IsViewable) {
        return;
    }
    const int w = attributes.width;
    const int h = attributes.height;
    const int side = std::min(w, h);
    if (side <= 0) {
        return;
    }
    const Picture picture = options_.picture(side);
    // Cleared before it is read back, or translucent pixels would be blended over the previous
    // picture and grow denser with each drawing.
    XClearWindow(d, window_);
    XImage* image = XGetImage(d, window_, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                              AllPlanes, ZPixmap);
    if (!image) {
        return;
    }
    const int rs = shift_of(image->red_mask);
    const int gs = shift_of(image->green_mask);
    const int bs = shift_of(image->blue_mask);
    // Centres the picture: 24 pixels in a width of 30 leave 3 on the left. If the picture is
    // larger the offset is negative, as with 24 in 16, which gives -4, and the bounds check below
    // crops both sides.
    const int left = (w - picture.width) / 2;
    const int top = (h - picture.height) / 2;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const int px = left + x;
            const int py = top + y;
            if (px < 0 || py < 0 || px >= w || py >= h) {
                continue;
            }
            // Rows follow each other without padding, 4 bytes per pixel: at width 24, x = 2 and y
            // = 1 start at byte (24 + 2) * 4 = 104.
            const std::uint8_t* p =
                &picture.rgba[(static_cast<std::size_t>(y) * picture.width + x) * 4];
            const unsigned a = p[3];
            const unsigned long under = XGetPixel(image, px, py);
            unsigned r = 0, g = 0, b = 0;
            unsigned long pixel = 0;
            if (argb_) {
                // Premultiplied over a transparent background.
                r = p[0] * a / 255;
                g = p[1] * a / 255;
                b = p[2] * a / 255;
                pixel = (static_cast<unsigned long>(a) << 24);
            } else {
                r = blend(p[0], (under & image->red_mask) >> rs, a);
                g = blend(p[1], (under & image->green_mask) >> gs, a);
                b = blend(p[2], (under & image->blue_mask) >> bs, a);
            }
            pixel |= (static_cast<unsigned long>(r) << rs) | (static_cast<unsigned long>(g) << gs) |
                     (static_cast<unsigned long>(b) << bs);
            XPutPixel(image, px, py, pixel);
        }
    }
    GC gc = XCreateGC(d, window_, 0, nullptr);
    // The whole image goes back, so pixels outside the picture keep the background just read.
    XPutImage(d, window_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    XFreeGC(d, gc);
    XDestroyImage(image);
    XFlush(d);
}

Geometry TrayIcon::geometry() const {
    Geometry geometry;
    if (!window_) {
        return geometry;
    }
    XErrorTrap trap(display_);
    Window child = 0;
    // The window sits inside the host's, so its corner has to be translated to root coordinates.
    XTranslateCoordinates(display_, window_, root_, 0, 0, &geometry.x, &geometry.y, &child);
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    // x and y are relative to the parent here and are not used. If the window has gone, the size
    // keeps its initial values.
    if (XGetGeometry(display_, window_, &root, &x, &y, &w, &h, &border, &depth)) {
        geometry.w = static_cast<int>(w);
        geometry.h = static_cast<int>(h);
    }
    return geometry;
}

}  // namespace platform::tray
