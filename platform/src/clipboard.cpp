/*
 * Reads the X11 CLIPBOARD selection in one requested format, over a connection opened for that
 * read alone. The owner is asked to write into a property of a throwaway window; its
 * SelectionNotify answer leads to one read of that property, or to a series of reads when the
 * owner sends the data in parts. One deadline, fixed before the request goes out, covers the
 * answer and the parts together. Empty content means that there is no owner, that it refused or
 * that it sent another type, while a timeout or an oversized value is an error.
 */
#include "platform/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <cstdlib>
#include <memory>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, CloseDisplay>;

struct FreeX {
    void operator()(unsigned char* data) const { XFree(data); }
};

struct Transfer {
    Display* display;
    Window window;
    Atom property;
    Atom target;
    Clock::time_point deadline;
};

using Bytes = std::vector<std::uint8_t>;
using Content = std::optional<Bytes>;

// Reads events until one matches; false when the deadline passes first.
template <class Matches>
bool wait_for(const Transfer& transfer, Matches matches, XEvent& event) {
    for (;;) {
        // The queue is emptied before polling because Xlib may already have read events off the
        // socket, which would then stay silent. XPending also flushes the output buffer, so this
        // is what sends the waiting requests.
        while (XPending(transfer.display) > 0) {
            XNextEvent(transfer.display, &event);
            if (matches(event)) {
                return true;
            }
        }
        // Rounded up, so that 0.4 ms left becomes a 1 ms poll and not an early timeout.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(transfer.deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd readable{ConnectionNumber(transfer.display), POLLIN, 0};
        // The result is not needed: after a timeout or a signal the loop looks at the queue and
        // the clock again.
        poll(&readable, 1, int(left.count()));
    }
}

struct Piece {
    Atom type = None;
    std::unique_ptr<unsigned char, FreeX> data;
    unsigned long bytes = 0;
    bool whole = true;  // false: more than `max_bytes` waited in the property
};

// The property's value, deleted once read whole (which tells an owner to send the next part).
Piece take_property(const Transfer& transfer, std::size_t max_bytes) {
    Piece piece;
    int format = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Lengths are asked for in units of 4 bytes, rounded up: a limit of 10 gives 3 units. The
    // server deletes the property only if nothing remains beyond them.
    const long longs = long((max_bytes + 3) / 4);
    if (XGetWindowProperty(transfer.display, transfer.window, transfer.property, 0, longs, True,
                           AnyPropertyType, &piece.type, &format, &piece.bytes, &after,
                           &data) != Success) {
        piece.type = None;
        return piece;
    }
    piece.data.reset(data);
    // Items of 16 and 32 bits come as longs; only bytes are a picture file.
    if (format != 8) {
        piece.bytes = 0;
    }
    piece.whole = after == 0;
    return piece;
}

Error too_large(std::size_t max_bytes) {
    return fail("the clipboard holds more than " + std::to_string(max_bytes / 1024) + " KB");
}

Error no_answer() {
    return fail("the clipboard's owner did not finish sending in time");
}

Result<Content> read_increments(const Transfer& transfer, std::size_t max_bytes) {
    Bytes out;
    for (;;) {
        XEvent event;
        const bool arrived = wait_for(
            transfer,
            [&](const XEvent& e) {
                // Our own deletions also raise PropertyNotify on this window, so only new values
                // count as parts. The notice for the initial INCR value came before
                // SelectionNotify and was dropped by the wait in read_clipboard.
                return e.type == PropertyNotify && e.xproperty.window == transfer.window &&
                       e.xproperty.atom == transfer.property &&
                       e.xproperty.state == PropertyNewValue;
            },
            event);
        if (!arrived) {
            return no_answer();
        }
        const Piece piece = take_property(transfer, max_bytes - out.size());
        if (!piece.whole) {
            return too_large(max_bytes);
        }
        // An empty part is the owner's sign that the transfer is complete.
        if (piece.bytes == 0) {
            return Content(std::move(out));
        }
        if (piece.type != transfer.target) {
            return Content();
        }
        out.insert(out.end(), piece.data.get(), piece.data.get() + piece.bytes);
    }
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> read_clipboard(std::string_view mime_type,
                                                                const ClipboardRead& how) {
    // Used in the error text only; given null, XOpenDisplay looks up DISPLAY itself.
    const char* name = how.display ? how.display->c_str() : std::getenv("DISPLAY");
    const DisplayHandle display(XOpenDisplay(how.display ? how.display->c_str() : nullptr));
    if (!display) {
        return fail(std::string("cannot open the X display ") + (name ? name : ""));
    }
    Display* x = display.get();
    const Atom clipboard = XInternAtom(x, "CLIPBOARD", False);
    if (XGetSelectionOwner(x, clipboard) == None) {
        return Content();
    }
    // Never mapped, it only carries the property. The server destroys it when the connection
    // closes, on every return path.
    const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    // Selected before the request, or the first parts of an incremental transfer could arrive
    // unnoticed.
    XSelectInput(x, window, PropertyChangeMask);
    const Transfer transfer{x, window, XInternAtom(x, "TAVRUNE_CLIPBOARD", False),
                            XInternAtom(x, std::string(mime_type).c_str(), False),
                            Clock::now() + how.time_limit};
    XConvertSelection(x, clipboard, transfer.target, transfer.property, window, CurrentTime);

    XEvent event;
    const bool answered = wait_for(
        transfer,
        [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window &&
                   e.xselection.selection == clipboard;
        },
        event);
    if (!answered) {
        return no_answer();
    }
    if (event.xselection.property == None) {
        return Content();
    }
    const Piece first = take_property(transfer, how.max_bytes);
    // Tested before size and type, since an INCR value is an announcement and not data. Having
    // been read whole, it is already deleted, which starts the owner sending.
    if (first.type == XInternAtom(x, "INCR", False)) {
        return read_increments(transfer, how.max_bytes);
    }
    if (!first.whole) {
        return too_large(how.max_bytes);
    }
    // Some owners answer every request with what they hold, whatever was asked for.
    if (first.type != transfer.target) {
        return Content();
    }
    const std::uint8_t* bytes = first.data.get();
    return Content(Bytes(bytes, bytes + first.bytes));
}

}  // namespace platform
