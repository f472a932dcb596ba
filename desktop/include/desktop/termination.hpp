#pragma once

// SIGTERM, SIGINT and SIGHUP (a logout, kill, Ctrl+C) end the client through its own quit,
// with the shutdown's disconnect and final save, instead of ending the process at once.

namespace desktop {

// While it lives, the first of the three signals posts UiMessage::Quit on the UI thread and
// puts the default actions back, so that a second one ends a client whose UI thread is stuck;
// its end puts the default actions back too.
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
