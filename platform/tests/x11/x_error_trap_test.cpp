/*
 * Runs the trap against a private X server and counts the errors that reach an ordinary Xlib
 * handler. The first test nests two traps on one connection while a second connection fails
 * alongside, then checks that the handler is back once both traps are gone. The second replaces
 * the handler during a trap's life. Xlib's handler is process-wide, so each test puts the old one
 * back at its end.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "platform/x_error_trap.hpp"
#include "ui/testing/x_server.hpp"

namespace platform {
namespace {

int errors_passed_on = 0;
int count_error(Display*, XErrorEvent*) {
    ++errors_passed_on;
    return 0;
}

// A request that fails: drawing into a window that does not exist.
void bad_request(Display* display) {
    // Xlib only queues this request; the error arrives with a later round trip, so a count is read
    // only after XSync.
    XClearWindow(display, static_cast<Window>(0x7fffff));
}

// Not copyable, because a copy would close the same display twice.
struct Connection {
    explicit Connection(const std::string& name) : display(XOpenDisplay(name.c_str())) {}
    ~Connection() { XCloseDisplay(display); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* display;
};

TEST(XErrorTrap, CatchesItsOwnConnectionsErrorsAndPassesOthersOn) {
    ui::testing::XServer server({.width = 320, .height = 240});
    Connection ours(server.display());
    Connection theirs(server.display());
    ASSERT_NE(ours.display, nullptr);
    ASSERT_NE(theirs.display, nullptr);

    const XErrorHandler before = XSetErrorHandler(count_error);
    errors_passed_on = 0;
    {
        XErrorTrap outer(ours.display);
        EXPECT_EQ(outer.take(), std::nullopt);
        bad_request(ours.display);
        {
            XErrorTrap nested(ours.display);
            bad_request(ours.display);
            const auto caught = nested.take();
            ASSERT_TRUE(caught.has_value());
            EXPECT_EQ(caught->code, BadWindow);
            EXPECT_NE(caught->describe().find("BadWindow"), std::string::npos)
                << caught->describe();
        }
        EXPECT_EQ(outer.take(), std::nullopt) << "taken once, by whoever asked first";

        // The count going from 0 to 1 also shows that neither earlier error on our connection
        // leaked to count_error.
        bad_request(theirs.display);
        XSync(theirs.display, False);
        EXPECT_EQ(errors_passed_on, 1) << "another connection's error reaches its handler";
        EXPECT_EQ(outer.take(), std::nullopt);
    }
    // With no trap left the previous handler is back.
    bad_request(ours.display);
    XSync(ours.display, False);
    EXPECT_EQ(errors_passed_on, 2);
    EXPECT_EQ(XSetErrorHandler(before), count_error);
}

TEST(XErrorTrap, KeepsAHandlerSetWhileItLived) {
    ui::testing::XServer server({.width = 320, .height = 240});
    Connection ours(server.display());
    // Xlib has no getter, so the current handler is read by swapping in the default and back.
    const XErrorHandler before = XSetErrorHandler(nullptr);
    XSetErrorHandler(before);
    {
        XErrorTrap trap(ours.display);
        XSetErrorHandler(count_error);  // someone else's, set meanwhile
    }
    EXPECT_EQ(XSetErrorHandler(before), count_error);
}

}  // namespace
}  // namespace platform
