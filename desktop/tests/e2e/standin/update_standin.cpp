// Stands in for a new client version in the update test: it writes how it was started (its
// arguments and working folder) and whether it could grab F7 on the root window at once to
// the file that UPDATE_STANDIN_RECORD names, then ends.

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

bool grab_refused = false;

int on_x_error(Display*, XErrorEvent* error) {
    grab_refused = grab_refused || error->error_code == BadAccess;
    return 0;
}

const char* grab_f7() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return "no display";
    }
    XSetErrorHandler(on_x_error);
    const KeyCode code = XKeysymToKeycode(display, XK_F7);
    XGrabKey(display, code, 0, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    XCloseDisplay(display);
    return grab_refused ? "refused" : "ok";
}

}  // namespace

int main(int argc, char**) {
    const char* record = std::getenv("UPDATE_STANDIN_RECORD");
    if (record == nullptr) {
        return 2;
    }
    const char* grab = grab_f7();
    std::ofstream out(std::string(record) + ".tmp");
    out << "arguments " << argc - 1 << "\n"
        << "cwd " << std::filesystem::current_path().string() << "\n"
        << "grab " << grab << "\n";
    out.close();
    std::filesystem::rename(std::string(record) + ".tmp", record);
    return 0;
}
