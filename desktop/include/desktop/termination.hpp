#pragma once

// SIGTERM, SIGINT and SIGHUP (a logout, kill, Ctrl+C) end the client through its own quit,
// with the shutdown's disconnect and final save, instead of ending the process at once.

namespace desktop {

// While it lives, the first of the three signals posts UiMessage::Quit on the UI thread. Another
// within half a second belongs to the same request (a logout sends SIGTERM and SIGHUP at once)
// and is ignored; a later one, while the quit has still not ended the process, ends it with the
// signal's default action, as a client whose UI thread is stuck must end. Its end puts the
// default actions back.
class TerminationSignals {
  public:
    TerminationSignals();
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // False when the pipe could not be made: the signals keep their default actions.
    bool installed() const { return read_fd_ >= 0; }

  private:
    int read_fd_ = -1;
};

// Test hook: with TAVRUNE_HOLD_UI_LOOP set, never returns, like a UI thread stuck in a blocking
// send to a hung worker.
void hold_if_asked();

}  // namespace desktop
