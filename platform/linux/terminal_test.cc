// The console keyboard and the terminal modes on real pseudo-terminals and
// pipes: the bytes a terminal sends go into the master side, the keyboard
// reads the slave side.
#include "platform/linux/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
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

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string Read(Keyboard& keyboard, std::size_t count) {
  std::string keys;
  for (std::size_t i = 0; i < count; ++i) keys += static_cast<char>(keyboard.ReadKeyByte());
  return keys;
}

// Readable form of key bytes for failure messages.
std::string Show(const std::string& keys) {
  std::string out;
  for (unsigned char c : keys) out += std::to_string(c) + " ";
  return out;
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

bool IsRaw(const termios& t) {
  return (t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) == 0 &&
         (t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | BRKINT)) == 0 && (t.c_oflag & OPOST) == 0 &&
         t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0;
}

// A pseudo-terminal pair in the ordinary cooked settings. Every test has a
// watchdog: a keyboard that waits for a key that never comes ends the test
// by SIGALRM instead of hanging it.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(20);
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave_, &cooked_), 0);
  }
  void TearDown() override {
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
    modes_ = std::make_unique<TerminalModes>(slave_, slave_);
    keyboard_ = std::make_unique<ConsoleKeyboard>(
        slave_, [this] { ++media_changes_; }, &table_);
  }
  void TearDown() override {
    keyboard_.reset();
    modes_.reset();
    PtyTest::TearDown();
  }
  // Sends bytes as the terminal does and reads count keys, then checks
  // that the next key is the one sent after them (nothing stays behind).
  std::string Keys(std::string_view sent, std::size_t count) {
    WriteAll(master_, sent);
    std::string keys = Read(*keyboard_, count);
    WriteAll(master_, "z");
    EXPECT_EQ(keyboard_->ReadKeyByte(), 'z') << "after " << Show(std::string(sent));
    return keys;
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
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_oflag, cooked_.c_oflag);
  }
  EXPECT_TRUE(SameSettings(Settings(), cooked_));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(PtyTest, SecondInstanceIsRefused) {
  TerminalModes modes(slave_, slave_);
  EXPECT_THROW(TerminalModes(slave_, slave_), std::logic_error);
}

// Runs body in a child process in its own process group that holds the
// terminal modes on the slave; returns the child's pid.
template <typename Body>
pid_t SpawnHolder(int slave, Body body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    TerminalModes modes(slave, slave);
    body();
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
    ASSERT_TRUE(WaitForRaw(slave_, true)) << signal_number;
    ASSERT_EQ(kill(pid, signal_number), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << signal_number;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal_number);
    }
    EXPECT_TRUE(SameSettings(Settings(), cooked_)) << "signal " << signal_number;
  }
}

TEST_F(PtyTest, AnAbortRestoresTheTerminal) {
  const pid_t pid = SpawnHolder(slave_, [] { std::abort(); });
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(SameSettings(Settings(), cooked_));
}

[[gnu::noinline]] void ThrowSomething() { throw std::runtime_error("nobody catches this"); }
void LetNothingEscape() noexcept { ThrowSomething(); }

TEST_F(PtyTest, AnUncaughtExceptionRestoresTheTerminal) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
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
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(SameSettings(Settings(), cooked_));
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_TRUE(WaitForRaw(slave_, true));
  // SIGSTOP cannot be caught; SIGCONT alone sets raw mode again.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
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
    signal(SIGHUP, SIG_IGN);
    TerminalModes modes(slave_, slave_);
    for (;;) pause();
  }
  ASSERT_TRUE(WaitForRaw(slave_, true));
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  std::this_thread::sleep_for(milliseconds(100));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "SIGHUP ended the process";
  EXPECT_TRUE(IsRaw(Settings()));
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(SameSettings(Settings(), cooked_));
}

TEST_F(TerminalKeyboardTest, IsATerminal) { EXPECT_TRUE(keyboard_->is_terminal()); }

TEST_F(TerminalKeyboardTest, PlainKeysAndControlBytes) {
  EXPECT_EQ(Keys("aZ5 ", 4), "aZ5 ");
  EXPECT_EQ(Keys("\r", 1), "\r");                // Enter: no CR translation
  EXPECT_EQ(Keys("\n", 1), "\n");                // Ctrl-J
  EXPECT_EQ(Keys(Bytes({127}), 1), Bytes({8}));  // Backspace as DEL
  EXPECT_EQ(Keys(Bytes({8}), 1), Bytes({8}));    // Backspace as BS
  EXPECT_EQ(Keys(Bytes({3, 26, 28, 19, 17}), 5),
            Bytes({3, 26, 28, 19, 17}));  // no signals, no flow control
  EXPECT_EQ(Keys("\t", 1), "\t");
  EXPECT_EQ(Keys(Bytes({0}), 2), Bytes({0, 3}));  // Ctrl-@
}

TEST_F(TerminalKeyboardTest, ArrowsInCsiAndSs3Forms) {
  EXPECT_EQ(Keys("\x1b[A\x1b[B\x1b[C\x1b[D", 8), Bytes({0, 72, 0, 80, 0, 77, 0, 75}));
  EXPECT_EQ(Keys("\x1bOA\x1bOB\x1bOC\x1bOD", 8), Bytes({0, 72, 0, 80, 0, 77, 0, 75}));
}

TEST_F(TerminalKeyboardTest, F1InEveryForm) {
  for (const char* f1 : {"\x1bOP", "\x1b[11~", "\x1b[[A", "\x1b[1P"})
    EXPECT_EQ(Keys(f1, 2), Bytes({0, 59})) << Show(f1);
}

TEST_F(TerminalKeyboardTest, FunctionKeys) {
  EXPECT_EQ(Keys("\x1bOP\x1bOQ\x1bOR\x1bOS", 8), Bytes({0, 59, 0, 60, 0, 61, 0, 62}));
  EXPECT_EQ(Keys("\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~", 10),
            Bytes({0, 59, 0, 60, 0, 61, 0, 62, 0, 63}));
  EXPECT_EQ(Keys("\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", 10),
            Bytes({0, 59, 0, 60, 0, 61, 0, 62, 0, 63}));
  EXPECT_EQ(Keys("\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", 10),
            Bytes({0, 64, 0, 65, 0, 66, 0, 67, 0, 68}));
  EXPECT_EQ(Keys("\x1b[23~", 2), Bytes({0, 133}));  // F11
}

TEST_F(TerminalKeyboardTest, EditingKeys) {
  // Linux console and xterm: ESC [ n ~
  EXPECT_EQ(Keys("\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~", 12),
            Bytes({0, 71, 0, 82, 0, 83, 0, 79, 0, 73, 0, 81}));
  // rxvt's Home and End, xterm's CSI and SS3 Home and End
  EXPECT_EQ(Keys("\x1b[7~\x1b[8~\x1b[H\x1b[F\x1bOH\x1bOF", 12),
            Bytes({0, 71, 0, 79, 0, 71, 0, 79, 0, 71, 0, 79}));
}

TEST_F(TerminalKeyboardTest, ModifiedKeysGiveThePcKeyboardsCodes) {
  EXPECT_EQ(Keys("\x1b[1;2A", 2), Bytes({0, 72}));    // Shift-Up: Up
  EXPECT_EQ(Keys("\x1b[1;5D", 2), Bytes({0, 115}));   // Ctrl-Left
  EXPECT_EQ(Keys("\x1b[1;5C", 2), Bytes({0, 116}));   // Ctrl-Right
  EXPECT_EQ(Keys("\x1b[1;5H", 2), Bytes({0, 119}));   // Ctrl-Home
  EXPECT_EQ(Keys("\x1b[5;5~", 2), Bytes({0, 132}));   // Ctrl-PgUp
  EXPECT_EQ(Keys("\x1b[1;3A", 2), Bytes({0, 152}));   // Alt-Up
  EXPECT_EQ(Keys("\x1b[1;2P", 2), Bytes({0, 84}));    // Shift-F1
  EXPECT_EQ(Keys("\x1b[21;5~", 2), Bytes({0, 103}));  // Ctrl-F10
  EXPECT_EQ(Keys("\x1b[15;3~", 2), Bytes({0, 108}));  // Alt-F5
  EXPECT_EQ(Keys("\x1b[15;7~", 2), Bytes({0, 108}));  // Ctrl-Alt-F5: Alt wins
  EXPECT_EQ(Keys("\x1bO5P", 2), Bytes({0, 94}));      // Ctrl-F1, old SS3 form
  EXPECT_EQ(Keys("\x1b[11^", 2), Bytes({0, 94}));     // Ctrl-F1, rxvt
  EXPECT_EQ(Keys("\x1b[11$", 2), Bytes({0, 84}));     // Shift-F1, rxvt
  EXPECT_EQ(Keys("\x1bOd", 2), Bytes({0, 115}));      // Ctrl-Left, rxvt
  EXPECT_EQ(Keys("\x1b[Z", 2), Bytes({0, 15}));       // Shift-Tab
}

TEST_F(TerminalKeyboardTest, KeypadInApplicationMode) {
  EXPECT_EQ(Keys("\x1bOM\x1bOp\x1bOy\x1bOk", 4), "\r09+");
}

TEST_F(TerminalKeyboardTest, LoneEscIsDecidedAfterAPause) {
  WriteAll(master_, "\x1b");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(keyboard_->ReadKeyByte(), 27);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(40));
  EXPECT_LT(waited, milliseconds(1000));
  // A key typed after the pause is a key of its own.
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(Keys("[A", 2), "[A");
}

TEST_F(TerminalKeyboardTest, EscThenALetterInTimeGivesBoth) {
  EXPECT_EQ(Keys("\x1bx", 2), "\x1bx");
  EXPECT_EQ(Keys("\x1b\x1b", 2), "\x1b\x1b");
  EXPECT_EQ(Keys("\x1b\r", 2), "\x1b\r");
  EXPECT_EQ(Keys("\x1b\x1b[A", 3), Bytes({27, 0, 72}));
}

TEST_F(TerminalKeyboardTest, UnknownSequencesAreSwallowed) {
  // F13, bracketed paste markers, a private CSI, a mouse-like report,
  // xterm's keypad 5, an unknown SS3 key, F20 with a modifier.
  EXPECT_EQ(Keys("\x1b[25~\x1b[200~a\x1b[201~\x1b[?1;2c\x1b[E\x1bOz\x1b[34;2~\x1b[1;5:3A", 1), "a");
}

TEST_F(TerminalKeyboardTest, AControlByteCutsASequenceShortAndIsAKey) {
  EXPECT_EQ(Keys("\x1b[1\r", 1), "\r");
  EXPECT_EQ(Keys("\x1bO\x7f", 1), Bytes({8}));
}

TEST_F(TerminalKeyboardTest, ASequenceCutShortByThePauseIsSwallowed) {
  for (const char* start : {"\x1b[1", "\x1b[", "\x1bO", "\x1b[[", "\xe2\x95"}) {
    WriteAll(master_, start);
    std::string key;
    std::thread reader([&] { key = Read(*keyboard_, 1); });
    // Once the keyboard has taken the bytes, the pause runs out.
    int pending = 1;
    while (ioctl(slave_, FIONREAD, &pending) == 0 && pending > 0)
      std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(150));
    WriteAll(master_, "5");
    reader.join();
    EXPECT_EQ(key, "5") << Show(start);
  }
}

TEST_F(TerminalKeyboardTest, F12ChangesMediaAndDeliversNothing) {
  EXPECT_EQ(Keys("\x1b[24~q", 1), "q");
  EXPECT_EQ(media_changes_, 1);
  EXPECT_EQ(Keys("\x1b[24;2~\x1b[24~r", 1), "r");
  EXPECT_EQ(media_changes_, 3);
}

TEST_F(TerminalKeyboardTest, TypedCharactersBecomeCodePageBytes) {
  // é, Ä, ░ and ═ in UTF-8 are 82h, 8Eh, B0h and CDh in code page 437.
  EXPECT_EQ(Keys("\xc3\xa9\xc3\x84\xe2\x96\x91\xe2\x95\x90", 4), Bytes({0x82, 0x8e, 0xb0, 0xcd}));
  // The euro sign is not in code page 437; a stray continuation byte is nothing.
  EXPECT_EQ(Keys("\xe2\x82\xac\x80x", 1), "x");
  // A character cut short by a plain key: the key stays.
  EXPECT_EQ(Keys("\xc3y", 1), "y");
}

TEST_F(TerminalKeyboardTest, HangUpGivesEscForEver) {
  WriteAll(master_, "k");
  EXPECT_EQ(keyboard_->ReadKeyByte(), 'k');
  close(master_);
  master_ = -1;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(keyboard_->ReadKeyByte(), 27);
}

TEST_F(PtyTest, WithoutACodePageTypedBytesPassUnchanged) {
  TerminalModes modes(slave_, slave_);
  ConsoleKeyboard keyboard(slave_, nullptr);
  WriteAll(master_, "\xc3\xa9\x1b[24~!");
  EXPECT_EQ(Read(keyboard, 3), "\xc3\xa9!");  // F12 without a callback: still nothing
}

class PipeKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(20);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
    keyboard_ = std::make_unique<ConsoleKeyboard>(read_, [this] { ++media_changes_; });
  }
  void TearDown() override {
    keyboard_.reset();
    close(read_);
    if (write_ >= 0) close(write_);
    alarm(0);
  }
  void EndInput() {
    close(write_);
    write_ = -1;
  }
  int read_ = -1;
  int write_ = -1;
  std::unique_ptr<ConsoleKeyboard> keyboard_;
  int media_changes_ = 0;
};

TEST_F(PipeKeyboardTest, EveryByteIsAKeyByte) {
  EXPECT_FALSE(keyboard_->is_terminal());
  std::string all;
  for (int b = 0; b < 256; ++b)
    if (b != 0) all += static_cast<char>(b);
  // Bytes a terminal would translate pass unchanged: ESC sequences, DEL,
  // CR, bytes from 128 up.
  all += "\x1b[A\x1bOP";
  WriteAll(write_, all);
  EndInput();
  EXPECT_EQ(Show(Read(*keyboard_, all.size())), Show(all));
  EXPECT_EQ(keyboard_->ReadKeyByte(), 27);
}

TEST_F(PipeKeyboardTest, ExtendedKeysPassAsPairs) {
  WriteAll(write_, Bytes({0, 59, 0, 72, 0, 0, 0, 27, 'x'}));
  EXPECT_EQ(Read(*keyboard_, 9), Bytes({0, 59, 0, 72, 0, 0, 0, 27, 'x'}));
  EXPECT_EQ(media_changes_, 0);
}

TEST_F(PipeKeyboardTest, ZeroThen134ChangesMediaAndDeliversNothing) {
  WriteAll(write_, Bytes({'1', 0, 134, '2', 0, 0, 0, 134, 134, 0}));
  EndInput();
  EXPECT_EQ(Read(*keyboard_, 5), Bytes({'1', '2', 0, 0, 134}));
  EXPECT_EQ(media_changes_, 2);
  // A lone 0 at the end of the input is delivered; then Esc.
  EXPECT_EQ(Read(*keyboard_, 3), Bytes({0, 27, 27}));
}

TEST_F(PipeKeyboardTest, EndOfInputGivesEscForEver) {
  WriteAll(write_, "ab");
  EndInput();
  EXPECT_EQ(Read(*keyboard_, 2), "ab");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(keyboard_->ReadKeyByte(), 27);
}

TEST_F(PipeKeyboardTest, KeysArriveAsTheyAreWritten) {
  std::thread writer([this] {
    for (char c : std::string("slow")) {
      std::this_thread::sleep_for(milliseconds(20));
      WriteAll(write_, std::string(1, c));
    }
  });
  EXPECT_EQ(Read(*keyboard_, 4), "slow");
  writer.join();
}

TEST(FileKeyboard, AFileIsReadLikeAPipe) {
  char name[] = "/tmp/qelkeys-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  WriteAll(fd, Bytes({'\r', 0, 134, 0x1b}));
  lseek(fd, 0, SEEK_SET);
  int changes = 0;
  ConsoleKeyboard keyboard(fd, [&changes] { ++changes; });
  EXPECT_EQ(Read(keyboard, 4), Bytes({'\r', 27, 27, 27}));
  EXPECT_EQ(changes, 1);
  close(fd);
}

}  // namespace
}  // namespace host
