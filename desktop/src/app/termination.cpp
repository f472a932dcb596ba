#include "desktop/termination.hpp"

#include <FL/Fl.H>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "desktop/ui_message.hpp"
#include "log.hpp"

namespace desktop {
namespace {

constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, which may run on any thread; only a write to a pipe is safe there.
volatile std::sig_atomic_t signal_write_fd = -1;

void on_signal(int number) {
    const int saved = errno;
    // The quit waits for the UI thread; one that is stuck must still end on the next signal.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (const int each : SIGNALS) {
        sigaction(each, &default_action, nullptr);
    }
    const auto byte = static_cast<unsigned char>(number);
    // A full pipe already holds a quit.
    [[maybe_unused]] const ssize_t written = ::write(signal_write_fd, &byte, 1);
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
    ::close(signal_write_fd);
    signal_write_fd = -1;
    ::close(read_fd_);
}

}  // namespace desktop
