#include <FL/Fl.H>

#include <atomic>

#include "desktop/app.hpp"

namespace desktop {
namespace {

// FLTK 1.3 wakes through a pipe; one pending wake at a time keeps the pipe from filling, so a
// wake stays cheap and never blocks while the UI thread is busy.
std::atomic<bool> wake_pending{false};

}  // namespace

void wake_ui() {
    if (!wake_pending.exchange(true, std::memory_order_acq_rel)) {
        Fl::awake(static_cast<void*>(nullptr));
    }
}

void clear_pending_wake() {
    wake_pending.store(false, std::memory_order_release);
}

}  // namespace desktop
