#include "desktop/termination.hpp"

#include <FL/Fl.H>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "desktop/ui_message.hpp"
#include "log.hpp"

namespace desktop {
namespace {

constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
// A logout's SIGTERM and the SIGHUP right behind it are one request to quit.
constexpr std::int64_t SAME_REQUEST_NS = 500'000'000;

// Written by the handler, which may run on any thread; only a write to a pipe is safe there.
volatile std::sig_atomic_t signal_write_fd = -1;
// When the first signal came (CLOCK_MONOTONIC, never 0 once set); 0 before it.
std::atomic<std::int64_t> first_signal_ns{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "read in a signal handler");

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::max<std::int64_t>(1, std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
}

void end_with_default_action(int number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(number, &default_action, nullptr);
    // Blocked until this handler returns, then delivered with the default action.
    ::raise(number);
}

void on_signal(int number) {
    const int saved = errno;
    const std::int64_t now = monotonic_ns();
    std::int64_t first = 0;
    if (first_signal_ns.compare_exchange_strong(first, now)) {
        const auto byte = static_cast<unsigned char>(number);
        // A full pipe already holds a quit.
        [[maybe_unused]] const ssize_t written = ::write(signal_write_fd, &byte, 1);
    } else if (now - first >= SAME_REQUEST_NS) {
        // The quit the first one asked for has not come: the UI thread may be stuck.
        end_with_default_action(number);
    }
    errno = saved;
}

void on_signal_pipe(int fd, void*) {
    unsigned char numbers[16];
    const ssize_t got = ::read(fd, numbers, sizeof numbers);
    if (got <= 0) {
        return;
    }
    log::app().info("{} received, quitting", ::strsignal(numbers[0]));
    post_ui_message(UiMessage::Quit{});
}

}  // namespace

void hold_if_asked() {
    if (std::getenv("TAVRUNE_HOLD_UI_LOOP") == nullptr) {
        return;
    }
    log::app().warn("The UI thread is held by TAVRUNE_HOLD_UI_LOOP");
    log::app().flush();
    for (;;) {
        ::pause();
    }
}

TerminationSignals::TerminationSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        log::app().warn("Termination signals end the client at once: no pipe ({})",
                        std::strerror(errno));
        return;
    }
    read_fd_ = fds[0];
    signal_write_fd = fds[1];
    Fl::add_fd(read_fd_, FL_READ, on_signal_pipe);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : SIGNALS) {
        sigaction(number, &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals() {
    if (read_fd_ < 0) {
        return;
    }
    for (const int number : SIGNALS) {
        std::signal(number, SIG_DFL);
    }
    Fl::remove_fd(read_fd_);
    // Cleared before the close, so that a handler still running on another thread cannot
    // write into a descriptor reused meanwhile.
    const int write_fd = signal_write_fd;
    signal_write_fd = -1;
    ::close(write_fd);
    ::close(read_fd_);
}

}  // namespace desktop
