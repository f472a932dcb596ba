#pragma once

// SIGTERM, SIGINT and SIGHUP (a logout, kill, Ctrl+C) end the client through its own quit,
// with the shutdown's disconnect and final save, instead of ending the process at once.

namespace desktop {

// While it lives, each of the three signals posts UiMessage::Quit on the UI thread; its end
// puts the default actions back.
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

}  // namespace desktop
