// The utility's modes on the terminals of its console, held for the whole
// run and undone on every way out.
//
// - Input terminal: raw mode. No echo, no line buffering, no flow control
//   keys (Ctrl-S, Ctrl-Q), no CR/LF translation. Ctrl-C and the break key
//   are the terminal's interrupt (SIGINT, which ends the run as below);
//   the other signal keys (Ctrl-Z, Ctrl-\) are plain keys.
// - Output terminal: no output post-processing (a bare line feed moves down
//   without returning the carriage).
//
// Both are set at construction and the terminals' own settings are put back
// at destruction, at exit() (atexit), when std::terminate runs (an uncaught
// exception), and by an async-signal-safe handler on the signals that end
// the process: SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2
// (the settings are put back, then the signal is raised again with the
// disposition it had before, so the process ends as it would have) and
// SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL (the same, so a crash also
// leaves a usable terminal). A signal that was ignored at start stays
// ignored (nohup keeps working). SIGTSTP from outside puts the settings back
// and stops the process; after SIGCONT the utility's modes are set again,
// unless the process is then in the background of its controlling terminal
// (it would otherwise change the shell's terminal; the next SIGCONT, at fg,
// sets them).
//
// The output terminal's title, once SetTerminalTitle sets it, is put back
// on the same ways out: the title the terminal had is saved on its title
// stack (the xterm sequence CSI 22;0t) before the first one is set, and
// taken back from it (CSI 23;0t) at destruction, at exit(), when
// std::terminate runs, on each of the signals above and on SIGTSTP; after
// SIGCONT the utility's title is saved over it and set again, as the modes
// are. A terminal without a title stack ignores both sequences and keeps
// the utility's title; SIGKILL leaves it too.
//
// One instance at a time per process (the signal handlers need global
// state); a second one throws std::logic_error.
#pragma once

#include <string_view>

namespace host {

class TerminalModes {
 public:
  // Either descriptor may be a terminal or not; both may be the same one.
  TerminalModes(int input_fd, int output_fd);
  ~TerminalModes();
  TerminalModes(const TerminalModes&) = delete;
  TerminalModes& operator=(const TerminalModes&) = delete;

  bool input_is_terminal() const { return input_terminal_; }
  bool output_is_terminal() const { return output_terminal_; }

 private:
  bool input_terminal_ = false;
  bool output_terminal_ = false;
};

// Sets the title of the output terminal of the TerminalModes in force (the
// xterm title sequence OSC 0, its characters outside printable ASCII shown
// as "?"); nothing when there is none or its output is no terminal.
void SetTerminalTitle(std::string_view title);

}  // namespace host
