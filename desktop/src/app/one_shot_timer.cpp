/*
 * Builds a timer on FLTK timeouts: the body moves to the heap, and run_body takes it back, runs it
 * once and frees it.
 */
#include "desktop/one_shot_timer.hpp"

#include <FL/Fl.H>

#include <memory>

namespace desktop {
namespace {

void run_body(void* data) {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(data));
    (*body)();
}

}  // namespace

OneShotTimer toolkit_timer() {
    return [](double seconds, std::function<void()> body) {
        Fl::add_timeout(seconds, run_body, new std::function<void()>(std::move(body)));
    };
}

}  // namespace desktop
