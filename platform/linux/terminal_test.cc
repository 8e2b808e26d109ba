// The terminal modes and the title, and the signals that must restore them,
// on real pseudo-terminals; and the console keyboard on one, which must know it for
// a terminal and take a hang-up for the end of the input. (The decoding of
// the keys is tested without a terminal, in keyboard_test.cc.)
#include "platform/linux/terminal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/code_page.h"
#include "platform/linux/keyboard.h"

namespace host {
namespace {

using std::chrono::milliseconds;

// Repeats after short writes. A failed ASSERT leaves this helper but not the test that called it.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Compares field by field, since a memcmp of the whole structure would also take in any padding.
bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Raw mode, but for the interrupt: Ctrl-C (and the break key) alone
// signal, the other signal keys being plain keys.
bool IsRaw(const termios& t) {
  return (t.c_lflag & (ECHO | ICANON | IEXTEN)) == 0 && (t.c_lflag & ISIG) != 0 &&
         (t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IGNBRK | PARMRK)) == 0 &&
         (t.c_iflag & BRKINT) != 0 && t.c_cc[VINTR] == 3 && t.c_cc[VQUIT] == _POSIX_VDISABLE &&
         t.c_cc[VSUSP] == _POSIX_VDISABLE && (t.c_oflag & OPOST) == 0 && t.c_cc[VMIN] == 1 &&
         t.c_cc[VTIME] == 0;
}

// A pseudo-terminal pair in the ordinary cooked settings. Every test has a
// watchdog: a keyboard that waits for a key that never comes ends the test
// by SIGALRM instead of hanging it.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before anything that could block. A forked child does not inherit the alarm; if it
    // hangs, the parent's waitpid is what gets cut short.
    alarm(20);
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave_, &cooked_), 0);
  }
  void TearDown() override {
    // A test that closes the master itself sets master_ to -1, so that the number is not closed
    // twice.
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    alarm(0);
  }
  termios Settings() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }

  int master_ = -1;
  int slave_ = -1;
  termios cooked_{};
};

// A keyboard on the slave side in raw mode.
class TerminalKeyboardTest : public PtyTest {
 protected:
  void SetUp() override {
    PtyTest::SetUp();
    // The modes come first so that the keyboard starts on a raw terminal.
    modes_ = std::make_unique<TerminalModes>(slave_, slave_);
    keyboard_ = std::make_unique<ConsoleKeyboard>(
        slave_, [this] { ++media_changes_; }, &table_);
  }
  void TearDown() override {
    // Reverse order of SetUp: the modes must go while slave_ is still open, because their
    // destructor puts the settings back through it.
    keyboard_.reset();
    modes_.reset();
    PtyTest::TearDown();
  }
  CodePageTable table_{437, "UTF-8"};
  std::unique_ptr<TerminalModes> modes_;
  std::unique_ptr<ConsoleKeyboard> keyboard_;
  int media_changes_ = 0;
};

TEST_F(PtyTest, ModesAreRawWhileHeldAndRestoredAfter) {
  {
    TerminalModes modes(slave_, slave_);
    EXPECT_TRUE(modes.input_is_terminal());
    EXPECT_TRUE(modes.output_is_terminal());
    const termios t = Settings();
    EXPECT_TRUE(IsRaw(t));
    // What raw mode leaves alone.
    EXPECT_EQ(t.c_cflag, cooked_.c_cflag);
  }
  EXPECT_TRUE(SameSettings(Settings(), cooked_));
}

TEST_F(PtyTest, OnlyATerminalOutputLosesPostProcessingOnly) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  {
    TerminalModes modes(pipe_fds[0], slave_);
    EXPECT_FALSE(modes.input_is_terminal());
    EXPECT_TRUE(modes.output_is_terminal());
    termios expected = cooked_;
    expected.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    EXPECT_TRUE(SameSettings(Settings(), expected));
  }
  EXPECT_TRUE(SameSettings(Settings(), cooked_));
  {
    TerminalModes modes(slave_, pipe_fds[1]);
    EXPECT_TRUE(modes.input_is_terminal());
    EXPECT_FALSE(modes.output_is_terminal());
    const termios t = Settings();
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);
    EXPECT_EQ(t.c_cc[VQUIT], _POSIX_VDISABLE);
    EXPECT_EQ(t.c_oflag, cooked_.c_oflag);
  }
  EXPECT_TRUE(SameSettings(Settings(), cooked_));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(PtyTest, SecondInstanceIsRefused) {
  TerminalModes modes(slave_, slave_);
  // The constructor throws before it touches the terminal or the handlers, and no destructor runs
  // for the failed object, so the first instance stays in force.
  EXPECT_THROW(TerminalModes(slave_, slave_), std::logic_error);
}

// Runs body in a child process in its own process group that holds the
// terminal modes on the slave; returns the child's pid.
template <typename Body>
pid_t SpawnHolder(int slave, Body body) {
  // Output still buffered at the fork would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The parent is then in another group of the same session, so the child's group is not
    // orphaned; in an orphaned group the default action of SIGTSTP would not stop the process.
    setpgid(0, 0);
    TerminalModes modes(slave, slave);
    body();
    // Skips destructors and atexit handlers, which here include those of the test program itself.
    _exit(0);
  }
  return pid;
}

// Waits until the slave's settings are raw (or not), up to two seconds.
bool WaitForRaw(int fd, bool raw) {
  for (int i = 0; i < 200; ++i) {
    termios t{};
    if (tcgetattr(fd, &t) == 0 && IsRaw(t) == raw) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST_F(PtyTest, SignalsFromOutsideRestoreTheTerminalAndEndTheProcess) {
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1}) {
    const pid_t pid = SpawnHolder(slave_, [] {
      for (;;) pause();
    });
    ASSERT_GT(pid, 0);
    // The handlers are installed before the settings change, so raw settings show that they are in
    // place. A signal sent earlier could end the child by default action and leave the handler
    // untested.
    ASSERT_TRUE(WaitForRaw(slave_, true)) << signal_number;
    ASSERT_EQ(kill(pid, signal_number), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << signal_number;
    if (WIFSIGNALED(status)) {
      // The same number shows that the handler raised the signal again under its old disposition
      // instead of exiting.
      EXPECT_EQ(WTERMSIG(status), signal_number);
    }
    // The parent's own slave descriptor keeps the terminal, and with it the settings, alive after
    // the child ends.
    EXPECT_TRUE(SameSettings(Settings(), cooked_)) << "signal " << signal_number;
  }
}

TEST_F(PtyTest, AnAbortRestoresTheTerminal) {
  // No wait for raw mode is needed: the child aborts after its modes are set, and waitpid returns
  // once it is gone.
  const pid_t pid = SpawnHolder(slave_, [] { std::abort(); });
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(SameSettings(Settings(), cooked_));
}

[[gnu::noinline]] void ThrowSomething() { throw std::runtime_error("nobody catches this"); }
// The exception must stop at noexcept and reach std::terminate. Left to travel on, it could be
// caught by the test framework, whose frames the forked child shares.
void LetNothingEscape() noexcept { ThrowSomething(); }

TEST_F(PtyTest, AnUncaughtExceptionRestoresTheTerminal) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // Set before the modes are taken, so this is the disposition that the SIGABRT handler puts
    // back and that ends the child.
    signal(SIGABRT, SIG_DFL);
    TerminalModes modes(slave_, slave_);
    LetNothingEscape();  // std::terminate
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(SameSettings(Settings(), cooked_));
}

TEST_F(PtyTest, ExitWithoutDestructorsRestoresTheTerminal) {
  // std::exit does not destroy local objects, so the destructor of the modes never runs and the
  // atexit handler has to restore the settings.
  const pid_t pid = SpawnHolder(slave_, [] { std::exit(0); });
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(SameSettings(Settings(), cooked_));
}

TEST_F(PtyTest, StopRestoresAndContinueSetsRawAgain) {
  const pid_t pid = SpawnHolder(slave_, [] {
    for (;;) pause();
  });
  ASSERT_TRUE(WaitForRaw(slave_, true));
  ASSERT_EQ(kill(pid, SIGTSTP), 0);
  int status = 0;
  // WUNTRACED makes waitpid report a stop as well as an end. The handler restores the settings
  // before it stops the process, so they can be checked right away.
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(SameSettings(Settings(), cooked_));
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_TRUE(WaitForRaw(slave_, true));
  // SIGSTOP cannot be caught; SIGCONT alone sets raw mode again.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  // SIGSTOP left the terminal raw. Without this reset the next wait would succeed even if SIGCONT
  // did nothing.
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &cooked_), 0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_TRUE(WaitForRaw(slave_, true));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(SameSettings(Settings(), cooked_));
}

TEST_F(PtyTest, AnIgnoredSignalStaysIgnored) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // Must precede the modes, which look up each signal's disposition at construction and install
    // no handler where it is ignored.
    signal(SIGHUP, SIG_IGN);
    TerminalModes modes(slave_, slave_);
    for (;;) pause();
  }
  ASSERT_TRUE(WaitForRaw(slave_, true));
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  // Gives a wrongly handled SIGHUP time to end the child; waitpid with WNOHANG then returns 0 if
  // it is still running.
  std::this_thread::sleep_for(milliseconds(100));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "SIGHUP ended the process";
  EXPECT_TRUE(IsRaw(Settings()));
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(SameSettings(Settings(), cooked_));
}

// The title on the output terminal: saved on its title stack before the
// first title, each title set, and the saved one taken back on the way out.
constexpr char kSaveTitle[] = "\x1b[22;0t";
constexpr char kTitles[] =
    "\x1b]0;qelutil  A: DISK1\a"
    "\x1b]0;qelutil  A: DISK2 ??\a";
constexpr char kTitleBack[] = "\x1b[23;0t";

// Reads the master side into got until got holds text, or the writers are
// gone (the read fails) or five seconds pass; returns got.
const std::string& ReadUntil(int master, std::string& got, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Runs way_out in a child in its own process group that holds the terminal
// modes on the slave and has set two titles (the second with a control
// character and a non-ASCII letter, shown as "?"); returns the child's pid.
pid_t SpawnTitled(int slave, void (*way_out)()) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    signal(SIGABRT, SIG_DFL);
    {
      TerminalModes modes(slave, slave);
      SetTerminalTitle("qelutil  A: DISK1");
      SetTerminalTitle("qelutil  A: DISK2 \x01\xe9");
      way_out();
    }
    _exit(0);
  }
  return pid;
}

void WaitForever() {
  for (;;) pause();
}

TEST_F(PtyTest, TheTitleIsPutBackOnEveryWayOut) {
  struct WayOut {
    const char* name;
    void (*run)();
    int signal_number;  // sent once the titles are set; 0 for none
  } const ways[] = {
      {"the end of the modes", [] {}, 0},   {"exit()", [] { std::exit(0); }, 0},
      {"abort()", [] { std::abort(); }, 0}, {"an uncaught exception", LetNothingEscape, 0},
      {"SIGTERM", WaitForever, SIGTERM},    {"SIGHUP", WaitForever, SIGHUP},
      {"SIGINT", WaitForever, SIGINT},      {"SIGQUIT", WaitForever, SIGQUIT},
      {"SIGUSR1", WaitForever, SIGUSR1},
  };
  for (const WayOut& way : ways) {
    SCOPED_TRACE(way.name);
    const pid_t pid = SpawnTitled(slave_, way.run);
    ASSERT_GT(pid, 0);
    std::string got;
    ReadUntil(master_, got, std::string(kSaveTitle) + kTitles);
    if (way.signal_number != 0) {
      ASSERT_EQ(kill(pid, way.signal_number), 0);
    }
    ReadUntil(master_, got, std::string(kSaveTitle) + kTitles + kTitleBack);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(got, std::string(kSaveTitle) + kTitles + kTitleBack);
    EXPECT_TRUE(SameSettings(Settings(), cooked_));
  }
}

TEST_F(PtyTest, AStopPutsTheTitleBackAndContinueSetsItAgain) {
  const pid_t pid = SpawnTitled(slave_, WaitForever);
  ASSERT_GT(pid, 0);
  std::string got;
  const std::string set = std::string(kSaveTitle) + kTitles;
  EXPECT_EQ(ReadUntil(master_, got, set), set);
  ASSERT_EQ(kill(pid, SIGTSTP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  EXPECT_TRUE(WIFSTOPPED(status));
  const std::string stopped = set + kTitleBack;
  EXPECT_EQ(ReadUntil(master_, got, stopped), stopped);
  // After SIGCONT the terminal's title is saved again and the last title
  // set shown.
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  const std::string continued = stopped + kSaveTitle + "\x1b]0;qelutil  A: DISK2 ??\a";
  EXPECT_EQ(ReadUntil(master_, got, continued), continued);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(ReadUntil(master_, got, continued + kTitleBack), continued + kTitleBack);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

TEST_F(PtyTest, NoTitleGoesToAnOutputThatIsNoTerminal) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  {
    TerminalModes modes(slave_, pipe_fds[1]);
    SetTerminalTitle("qelutil  A: DISK1");
  }
  SetTerminalTitle("qelutil  A: DISK1");  // no modes in force
  close(pipe_fds[1]);
  char byte = 0;
  EXPECT_EQ(read(pipe_fds[0], &byte, 1), 0);
  close(pipe_fds[0]);
}

TEST_F(TerminalKeyboardTest, IsATerminal) { EXPECT_TRUE(keyboard_->is_terminal()); }

TEST_F(TerminalKeyboardTest, HangUpGivesEscForEver) {
  // A key without a newline is read at once, which shows that the keyboard works before the
  // hang-up.
  WriteAll(master_, "k");
  EXPECT_EQ(keyboard_->ReadKeyByte(), 'k');
  close(master_);
  master_ = -1;
  // 27 is Esc. Repeated reads check that the end of input persists and does not block; a blocked
  // read would run into the alarm.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(keyboard_->ReadKeyByte(), 27);
}

}  // namespace
}  // namespace host
