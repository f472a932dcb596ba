/*
 * Finds a program's window by title over Xlib and asks it to close. The search walks the window
 * tree from the root and accepts a window only if it lists WM_DELETE_WINDOW among its protocols.
 * The request is a message the program may handle as it likes, so success means it was sent, not
 * that the window closed.
 */
#include "ui/testing/close_request.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ui::testing {

namespace {

bool takes_close_requests(Display* x, Window window) {
    Atom* protocols = nullptr;
    int count = 0;
    // A window without the WM_PROTOCOLS property fails here and counts as not closable.
    if (!XGetWMProtocols(x, window, &protocols, &count)) {
        return false;
    }
    const Atom delete_window = XInternAtom(x, "WM_DELETE_WINDOW", False);
    bool found = false;
    for (int i = 0; i < count; ++i) {
        found = found || protocols[i] == delete_window;
    }
    XFree(protocols);
    return found;
}

std::optional<Window> find_titled(Display* x, Window window, std::string_view title) {
    char* name = nullptr;
    if (XFetchName(x, window, &name) && name) {
        const bool match = title == name;
        XFree(name);
        // A window with the right title but no close protocol does not end the search; its
        // children are still tried.
        if (match && takes_close_requests(x, window)) {
            return window;
        }
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, window, &root, &parent, &children, &count)) {
        return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        found = find_titled(x, children[i], title);
    }
    if (children) {
        XFree(children);
    }
    return found;
}

}  // namespace

std::optional<unsigned long> find_titled_window(Display* display, std::string_view title) {
    return find_titled(display, DefaultRootWindow(display), title);
}

bool send_close_request(const std::string& display, std::string_view title) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) {
        return false;
    }
    const auto window = find_titled_window(x, title);
    if (window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = *window;
        event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
        // Format 32 makes Xlib read the data as longs, which is why the atom and the time go into
        // data.l.
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask, the X server delivers the event to the client that created the
        // window.
        XSendEvent(x, *window, False, NoEventMask, &event);
        // Waits until the server has processed the event before the connection closes.
        XSync(x, False);
    }
    XCloseDisplay(x);
    return window.has_value();
}

}  // namespace ui::testing
