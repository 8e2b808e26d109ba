#include "platform/linux/terminal.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "platform/linux/log_file.h"
#include "platform/linux/write_all.h"

namespace host {

namespace {

// Everything the signal handlers touch is plain data, written before the
// handlers are installed and cleared after they are removed.
struct SavedTerminal {
  int fd = -1;
  termios original{};  // the terminal's own settings, put back on the way out
  termios active{};    // the utility's modes, set again after SIGCONT
};

SavedTerminal g_terminals[2];
volatile sig_atomic_t g_terminal_count = 0;
volatile sig_atomic_t g_active = 0;  // the utility's modes are meant to be in force
bool g_instance = false;

// The utility's title on the output terminal: its whole sequence, written
// with all signals blocked, and whether the terminal's own title is on its
// title stack (so that one push is undone by one pop).
constexpr char kPushTitle[] = "\x1b[22;0t";
constexpr char kPopTitle[] = "\x1b[23;0t";
constexpr std::size_t kTitleMax = 512;  // 26 drives with 11-character labels fit
int g_title_fd = -1;
char g_title[kTitleMax + 8];
volatile sig_atomic_t g_title_length = 0;
volatile sig_atomic_t g_title_pushed = 0;

// Async-signal-safe: saves the terminal's title and sets the utility's.
void ShowTitle() {
  if (g_title_fd < 0 || g_title_length == 0 || g_title_pushed) return;
  WriteAll(g_title_fd, kPushTitle, sizeof kPushTitle - 1);
  g_title_pushed = 1;
  WriteAll(g_title_fd, g_title, static_cast<std::size_t>(g_title_length));
}

// Async-signal-safe: gives the terminal its own title back.
void PutTitleBack() {
  if (g_title_fd < 0 || !g_title_pushed) return;
  WriteAll(g_title_fd, kPopTitle, sizeof kPopTitle - 1);
  g_title_pushed = 0;
}

// Signals that end the process; a process that receives one gets its
// terminals back first.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP,  SIGINT,  SIGQUIT, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL};
constexpr std::size_t kEndingCount = std::size(kEndingSignals);

struct HandledSignal {
  int number = 0;
  bool installed = false;
  struct sigaction previous {};
};

HandledSignal g_ending[kEndingCount];
HandledSignal g_stop;      // SIGTSTP
HandledSignal g_continue;  // SIGCONT
struct sigaction g_stop_action {};

std::terminate_handler g_previous_terminate = nullptr;
bool g_atexit_registered = false;

// Async-signal-safe: write and tcsetattr.
void RestoreAll() {
  PutTitleBack();
  for (int i = g_terminal_count - 1; i >= 0; --i)
    tcsetattr(g_terminals[i].fd, TCSANOW, &g_terminals[i].original);
}

// Async-signal-safe: tcgetpgrp, getpgrp, tcsetattr. A terminal whose
// foreground process group is another one is left alone; one that is not
// the controlling terminal (tcgetpgrp fails) is set.
void ApplyAll() {
  for (int i = 0; i < g_terminal_count; ++i) {
    const pid_t foreground = tcgetpgrp(g_terminals[i].fd);
    if (foreground != -1 && foreground != getpgrp()) continue;
    tcsetattr(g_terminals[i].fd, TCSANOW, &g_terminals[i].active);
  }
  if (g_title_fd >= 0) {
    const pid_t foreground = tcgetpgrp(g_title_fd);
    if (foreground == -1 || foreground == getpgrp()) ShowTitle();
  }
}

void OnEndingSignal(int number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  RestoreAll();
  WriteEndingRecord(number);
  for (HandledSignal& s : g_ending) {
    if (s.number != number) continue;
    sigaction(number, &s.previous, nullptr);
    break;
  }
  // The signal is raised again and arrives, with the old disposition, as
  // soon as this handler returns: so do those sent by a process (kill,
  // abort) and those the kernel sends for the terminal (Ctrl-C, hang-up).
  // A fault of the processor would recur anyway when the instruction runs
  // again; the pending signal ends the process first.
  (void)info;
  raise(number);
  errno = saved_errno;
}

void OnStop(int) {
  const int saved_errno = errno;
  RestoreAll();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGTSTP, &default_action, nullptr);
  raise(SIGTSTP);
  sigset_t stop_only, old_mask;
  sigemptyset(&stop_only);
  sigaddset(&stop_only, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop_only, &old_mask);  // the process stops here
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);     // ... and goes on after SIGCONT
  sigaction(SIGTSTP, &g_stop_action, nullptr);
  if (g_active) ApplyAll();
  errno = saved_errno;
}

void OnContinue(int) {
  const int saved_errno = errno;
  if (g_active) ApplyAll();
  errno = saved_errno;
}

void AtExit() {
  if (g_active) RestoreAll();
}

[[noreturn]] void OnTerminate() {
  RestoreAll();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// Installs action for number unless the signal is ignored.
void Install(HandledSignal& s, int number, const struct sigaction& action) {
  s.number = number;
  s.installed = false;
  if (sigaction(number, nullptr, &s.previous) != 0) return;
  if ((s.previous.sa_flags & SA_SIGINFO) == 0 && s.previous.sa_handler == SIG_IGN) return;
  s.installed = sigaction(number, &action, nullptr) == 0;
}

void Uninstall(HandledSignal& s) {
  if (s.installed) sigaction(s.number, &s.previous, nullptr);
  s.installed = false;
}

// Raw input, but for Ctrl-C and the break key, which the terminal turns
// into SIGINT: they end the run as an interrupt from outside does. Every
// other signal key (Ctrl-\, Ctrl-Z) is a plain key.
void MakeRawInput(termios& t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_iflag |= BRKINT;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  t.c_lflag |= ISIG;
  t.c_cc[VINTR] = 3;  // Ctrl-C
  t.c_cc[VQUIT] = _POSIX_VDISABLE;
  t.c_cc[VSUSP] = _POSIX_VDISABLE;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

void MakeRawOutput(termios& t) { t.c_oflag &= ~static_cast<tcflag_t>(OPOST); }

bool IsTerminal(int fd, termios& settings) {
  return fd >= 0 && isatty(fd) == 1 && tcgetattr(fd, &settings) == 0;
}

bool SameDevice(int a, int b) {
  struct stat sa {
  }, sb{};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_rdev == sb.st_rdev;
}

}  // namespace

TerminalModes::TerminalModes(int input_fd, int output_fd) {
  if (g_instance) throw std::logic_error("TerminalModes: only one instance at a time");
  g_instance = true;

  termios input_original{}, output_original{};
  input_terminal_ = IsTerminal(input_fd, input_original);
  output_terminal_ = IsTerminal(output_fd, output_original);
  const bool same = input_terminal_ && output_terminal_ &&
                    (input_fd == output_fd || SameDevice(input_fd, output_fd));

  // The handlers first: from here on every way out puts back what is saved.
  struct sigaction ending {};
  ending.sa_sigaction = OnEndingSignal;
  ending.sa_flags = SA_SIGINFO;
  sigfillset(&ending.sa_mask);
  for (std::size_t i = 0; i < kEndingCount; ++i) Install(g_ending[i], kEndingSignals[i], ending);
  g_stop_action = {};
  g_stop_action.sa_handler = OnStop;
  g_stop_action.sa_flags = SA_RESTART;
  sigfillset(&g_stop_action.sa_mask);
  Install(g_stop, SIGTSTP, g_stop_action);
  struct sigaction resume {};
  resume.sa_handler = OnContinue;
  resume.sa_flags = SA_RESTART;
  sigfillset(&resume.sa_mask);
  Install(g_continue, SIGCONT, resume);
  if (!g_atexit_registered) g_atexit_registered = std::atexit(AtExit) == 0;
  g_previous_terminate = std::set_terminate(OnTerminate);

  // Each terminal is saved before it is changed and published before the
  // change, so that a signal in between puts back the right settings. The
  // output terminal's modes are taken after the input's are set, so that
  // they hold both when the two are one terminal under different names.
  if (input_terminal_) {
    SavedTerminal& t = g_terminals[g_terminal_count];
    t.fd = input_fd;
    t.original = input_original;
    t.active = input_original;
    MakeRawInput(t.active);
    if (same) MakeRawOutput(t.active);
    g_terminal_count = g_terminal_count + 1;
    tcsetattr(t.fd, TCSANOW, &t.active);
  }
  if (output_terminal_ && !same) {
    SavedTerminal& t = g_terminals[g_terminal_count];
    t.fd = output_fd;
    t.original = output_original;
    if (tcgetattr(output_fd, &t.active) != 0) t.active = output_original;
    MakeRawOutput(t.active);
    g_terminal_count = g_terminal_count + 1;
    tcsetattr(t.fd, TCSANOW, &t.active);
  }
  if (output_terminal_) g_title_fd = output_fd;
  g_active = 1;
}

TerminalModes::~TerminalModes() {
  g_active = 0;
  RestoreAll();
  g_title_fd = -1;
  g_title_length = 0;
  for (HandledSignal& s : g_ending) Uninstall(s);
  Uninstall(g_stop);
  Uninstall(g_continue);
  std::set_terminate(g_previous_terminate);
  g_previous_terminate = nullptr;
  g_terminal_count = 0;
  g_instance = false;
}

void SetTerminalTitle(std::string_view title) {
  if (!g_active || g_title_fd < 0) return;
  // The handlers read the sequence: none runs while it changes.
  sigset_t all, old_mask;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old_mask);
  std::size_t length = 0;
  const auto put = [&length](char c) {
    if (length < sizeof g_title) g_title[length++] = c;
  };
  for (const char c : std::string_view("\x1b]0;")) put(c);
  for (const char c : title.substr(0, kTitleMax)) put(c >= 32 && c < 127 ? c : '?');
  put('\a');
  g_title_length = static_cast<sig_atomic_t>(length);
  if (g_title_pushed) {
    WriteAll(g_title_fd, g_title, length);
  } else {
    ShowTitle();
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace host
