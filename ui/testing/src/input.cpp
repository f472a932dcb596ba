/*
 * Plays a user at the mouse and keyboard by sending XTest events to whichever display
 * target_display() returns. Mouse calls place the pointer with move_to() and then press and
 * release a button; text goes from UTF-8 bytes to code points, then keysyms, then keycodes. The
 * XTest calls only put requests in Xlib's buffer, so settle() follows a step to send them and, on
 * FLTK's own display, to let this process handle the resulting events before the next step.
 */
#include "ui/testing/input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include "ui/testing/pump.hpp"
#include "ui/testing/target_display.hpp"

namespace ui::testing {

namespace {

Display* display() {
    return target_display();
}

// Another program's display: the server has the input once it answered; that program reacts
// in its own time.
void settle() {
    if (targets_other_display()) {
        // False keeps events already queued on this connection instead of discarding them.
        XSync(display(), False);
        return;
    }
    XFlush(display());
    pump_until_idle();
}

void press_key(KeyCode code, bool down) {
    XTestFakeKeyEvent(display(), code, down, CurrentTime);
}

// The keycode that carries `keysym`, and whether Shift is needed for it; 0 when none does.
std::pair<KeyCode, bool> key_for(KeySym keysym) {
    // Only the plain and Shift levels of the first group are accepted. A keysym that sits on
    // another level, such as one needing AltGr, yields 0, so type_keysym() goes through a spare
    // keycode instead.
    const KeyCode code = XKeysymToKeycode(display(), keysym);
    if (code == 0) {
        return {0, false};
    }
    if (XkbKeycodeToKeysym(display(), code, 0, 0) == keysym) {
        return {code, false};
    }
    if (XkbKeycodeToKeysym(display(), code, 0, 1) == keysym) {
        return {code, true};
    }
    return {0, false};
}

// A keycode with no symbols, borrowed for characters that no key carries.
KeyCode spare_keycode() {
    // The mapping is one flat array with `per` keysyms for each keycode, starting at `min`. With
    // min 8 and per 7, keycode 10 owns entries 14 to 20. The search runs from the highest keycode
    // down and stops at the first empty one; 0 can mean "none" because X keycodes start at 8.
    int min = 0, max = 0;
    XDisplayKeycodes(display(), &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(display(), KeyCode(min), max - min + 1, &per);
    KeyCode spare = 0;
    for (int code = max; code >= min && spare == 0; --code) {
        bool empty = true;
        for (int i = 0; i < per; ++i) {
            empty = empty && map[(code - min) * per + i] == NoSymbol;
        }
        if (empty) {
            spare = KeyCode(code);
        }
    }
    XFree(map);
    return spare;
}

void type_keysym(KeySym keysym) {
    auto [code, shift] = key_for(keysym);
    const KeyCode shift_code = XKeysymToKeycode(display(), XK_Shift_L);
    if (code == 0) {
        static const KeyCode spare = spare_keycode();
        if (spare == 0) {
            return;
        }
        // The same keysym fills the plain and the Shift column, so the key gives this character in
        // either state and no Shift press is needed.
        KeySym both[2] = {keysym, keysym};
        XChangeKeyboardMapping(display(), spare, 2, both, 1);
        XSync(display(), False);
        settle();  // the client reads the MappingNotify before the key
        code = spare;
        shift = false;
    }
    if (shift) {
        press_key(shift_code, true);
    }
    press_key(code, true);
    press_key(code, false);
    if (shift) {
        press_key(shift_code, false);
    }
    settle();
}

// Decodes UTF-8 by taking the sequence length from the lead byte, then adding six bits per
// following byte. For C3 A9 the length is 2, the mask 0x3F >> 1 is 0x1F, the lead gives 3, and (3
// << 6) | 0x29 is 0xE9. The inner bound keeps a sequence cut off at the end of the text from being
// read past it.
std::vector<std::uint32_t> code_points(std::string_view text) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t cp = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (int k = 1; k < length && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

KeySym keysym_of(std::uint32_t cp) {
    if (cp == '\n') {
        return XK_Return;
    }
    if (cp == '\t') {
        return XK_Tab;
    }
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) {
        return cp;  // Latin-1 keysyms equal their code points
    }
    // X reserves this range for Unicode keysyms: U+20AC becomes 0x010020AC.
    return 0x01000000 + cp;
}

KeySym named_keysym(std::string_view name) {
    if (name == "ctrl")
        return XK_Control_L;
    if (name == "shift")
        return XK_Shift_L;
    if (name == "alt")
        return XK_Alt_L;
    if (name == "super")
        return XK_Super_L;
    return XStringToKeysym(std::string(name).c_str());
}

}  // namespace

// Climbs from the widget to its top-level window, adding each window's offset, to get root
// coordinates. A widget at 10,20 sized 80x30 in a window at 100,50 gives 150,85.
Point centre_of(const Fl_Widget& widget) {
    int x = widget.x() + widget.w() / 2;
    int y = widget.y() + widget.h() / 2;
    for (const Fl_Window* window = widget.window() ? widget.window()
                                                   : const_cast<Fl_Widget&>(widget).as_window();
         window; window = window->window()) {
        // A top-level window has no parent, so the loop starts at the window itself. Its own x()
        // and y() are added below, and starting from them as well would count them twice.
        if (window == &widget) {
            x = widget.w() / 2;
            y = widget.h() / 2;
        }
        x += window->x();
        y += window->y();
    }
    return {x, y};
}

void move_to(Point at) {
    XTestFakeMotionEvent(display(), -1, at.x, at.y, CurrentTime);
    settle();
}

void click(Point at, int button) {
    move_to(at);
    XTestFakeButtonEvent(display(), unsigned(button), True, CurrentTime);
    settle();
    XTestFakeButtonEvent(display(), unsigned(button), False, CurrentTime);
    settle();
}

void click(const Fl_Widget& widget, int button) {
    click(centre_of(widget), button);
}
void right_click(Point at) {
    click(at, 3);
}
void right_click(const Fl_Widget& widget) {
    click(centre_of(widget), 3);
}

void drag(Point from, Point to, int button) {
    move_to(from);
    XTestFakeButtonEvent(display(), unsigned(button), True, CurrentTime);
    settle();
    constexpr int STEPS = 8;
    // Several small moves let the target see motion with the button held, not one jump.
    // Multiplying before dividing makes the last step land exactly on `to`: from 0 to 100 the x
    // values are 12, 25, 37, 50, 62, 75, 87, 100.
    for (int i = 1; i <= STEPS; ++i) {
        move_to({from.x + (to.x - from.x) * i / STEPS, from.y + (to.y - from.y) * i / STEPS});
    }
    XTestFakeButtonEvent(display(), unsigned(button), False, CurrentTime);
    settle();
}

void type_text(std::string_view text) {
    for (const auto cp : code_points(text)) {
        type_keysym(keysym_of(cp));
    }
}

void key_combo(std::string_view combo) {
    std::vector<KeyCode> codes;
    while (!combo.empty()) {
        const auto plus = combo.find('+', 1);
        const auto name = combo.substr(0, plus);
        const KeyCode code = XKeysymToKeycode(display(), named_keysym(name));
        if (code != 0) {
            codes.push_back(code);
        }
        combo = plus == std::string_view::npos ? std::string_view{} : combo.substr(plus + 1);
    }
    // Keys go down in the order written and come up in reverse, so in "ctrl+shift+a" both
    // modifiers are held around the letter. Names without a keycode were left out above.
    for (const auto code : codes) {
        press_key(code, true);
    }
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
        press_key(*it, false);
    }
    settle();
}

}  // namespace ui::testing
