// End-to-end tests of the built program on a pseudo-terminal: it runs as
// the session leader of its own controlling terminal, as under a terminal
// emulator. The terminal's settings must be the same after the program
// ended, however it ended, as before it started; while it runs, the
// terminal is in raw mode without output post-processing.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/demo_distribution.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

extern char** environ;

namespace qel::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::string Flags(const termios& t) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "iflag %o oflag %o cflag %o lflag %o", t.c_iflag, t.c_oflag,
                t.c_cflag, t.c_lflag);
  return buffer;
}

// qelutil on a fresh pseudo-terminal in its own session.
class PtySession {
 public:
  // keys_from_pipe: standard input is a pipe that stays open and silent,
  // the terminal is standard output (and error) only.
  PtySession(const std::vector<std::string>& args, const std::string& working_dir,
             bool keys_from_pipe = false) {
    winsize size{25, 80, 0, 0};
    int keys[2] = {-1, -1};
    if (keys_from_pipe && pipe(keys) != 0) return;
    keys_ = keys[1];
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
    ioctl(master_, FIOCLEX);
    tcgetattr(slave_, &before_);

    std::vector<std::string> argv_strings{QELUTIL_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The terminal shows UTF-8.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("LC_", 0) == 0 || entry.rfind("LANG=", 0) == 0) continue;
      env_strings.push_back(entry);
    }
    env_strings.push_back("LC_ALL=C.UTF-8");
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int slave = dup(slave_);
      if (login_tty(slave) != 0 || chdir(working_dir.c_str()) != 0) _exit(126);
      if (keys[0] >= 0 && (dup2(keys[0], 0) != 0 || close(keys[0]) != 0 || close(keys[1]) != 0)) {
        _exit(126);
      }
      signal(SIGPIPE, SIG_DFL);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (keys[0] >= 0) close(keys[0]);
  }

  ~PtySession() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    if (keys_ >= 0) close(keys_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const termios& before() const { return before_; }
  termios Now() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  bool Set(const termios& t) { return tcsetattr(slave_, TCSANOW, &t) == 0; }
  const std::string& output() const { return output_; }

  void Send(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = write(master_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Collects output until it ends with text (or holds it, when anywhere is
  // set); false after the timeout.
  bool WaitFor(const std::string& text, milliseconds timeout = milliseconds(10000)) {
    const auto deadline = Clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      Pump(20);
    }
    return true;
  }

  // Waits for the end of the process, collecting output; the status as
  // waitpid gives it, or -1 after the timeout.
  int WaitForEnd(milliseconds timeout = milliseconds(10000)) {
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) return -1;
      Pump(20);
    }
    ended_ = true;
    while (Pump(100)) {
    }
    return status;
  }

  // Stays a while, collecting output.
  void Idle(milliseconds duration) {
    const auto until = Clock::now() + duration;
    while (Clock::now() < until) Pump(10);
  }

 private:
  // Reads what the program wrote; false when nothing came within timeout.
  bool Pump(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0 || (p.revents & POLLIN) == 0) return false;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  int keys_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  termios before_{};
  std::string output_;
};

// Raw mode, but for Ctrl-C, which the terminal turns into SIGINT.
bool IsRaw(const termios& t) {
  return (t.c_lflag & (ECHO | ICANON | IEXTEN)) == 0 && (t.c_lflag & ISIG) != 0 &&
         t.c_cc[VINTR] == 3 && t.c_cc[VQUIT] == _POSIX_VDISABLE &&
         t.c_cc[VSUSP] == _POSIX_VDISABLE && (t.c_iflag & (ICRNL | IXON)) == 0 &&
         (t.c_oflag & OPOST) == 0;
}

class TerminalSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Box-drawing bytes of code page 437 in the banner.
    messages_[99] = "\xc9\xcd\xbb QEL \xd5";
    WriteHostFile(dir_.path() / "QELMSG.MSG", BuildMessageFile(messages_));
  }

  // The menu as a UTF-8 terminal shows it: code page 437 converted.
  std::string Menu(const char* banner = "\u2554\u2550\u2557 QEL \u2552") {
    std::array<std::string, 104> shown = messages_;
    shown[99] = banner;
    Expect e(shown);
    e.Clear().Header().Nl();
    for (int m = 92; m <= 96; ++m) e.M(m).Nl();
    e.Nl().Nl().Nl().M(97).Nl().M(98);
    return e.str();
  }

  // Starts the program and waits for its menu prompt; checks raw mode.
  void StartAtMenu(PtySession& session) {
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.WaitFor(messages_[98])) << Visible(session.output());
    EXPECT_TRUE(IsRaw(session.Now())) << Flags(session.Now());
  }

  void ExpectRestored(const PtySession& session) {
    EXPECT_TRUE(SameSettings(session.Now(), session.before()))
        << "after: " << Flags(session.Now()) << "\nbefore: " << Flags(session.before());
  }

  TempDir dir_;
  std::array<std::string, 104> messages_ = DefaultMessages();
};

TEST_F(TerminalSessionTest, EscAtTheMenu) {
  PtySession session({}, dir_.path().string());
  StartAtMenu(session);
  session.Send("\x1b");
  const int status = session.WaitForEnd();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectRestored(session);
  // Bare line feeds stay bare: no carriage return is added to them.
  const std::string expected = Menu() + Expect(messages_).Nl().Clear().str();
  EXPECT_EQ(session.output(), expected) << Visible(session.output()) << "\nexpected:\n"
                                        << Visible(expected);
}

TEST_F(TerminalSessionTest, ChoiceFive) {
  PtySession session({}, dir_.path().string());
  StartAtMenu(session);
  session.Send("5\r");
  const int status = session.WaitForEnd();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectRestored(session);
  const std::string expected = Menu() + Expect(messages_).T("5").Nl().Clear().Clear().str();
  EXPECT_EQ(session.output(), expected) << Visible(session.output());
}

TEST_F(TerminalSessionTest, AnotherCodePage) {
  PtySession session({"--codepage", "850"}, dir_.path().string());
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.WaitFor(messages_[98])) << Visible(session.output());
  session.Send("\x1b");
  ASSERT_NE(session.WaitForEnd(), -1);
  // C9 CD BB are box drawing in 850 too; D5 is a dotless i there.
  EXPECT_EQ(session.output(),
            Menu("\u2554\u2550\u2557 QEL \u0131") + Expect(messages_).Nl().Clear().str())
      << Visible(session.output());
  ExpectRestored(session);
}

TEST_F(TerminalSessionTest, KeysOfTheTerminal) {
  PtySession session({}, dir_.path().string());
  StartAtMenu(session);
  // Ctrl-Z and Ctrl-\ are plain keys (each a bell at the menu); an arrow
  // key is two refused key bytes; F12 is no key at all.
  session.Send("\x1a");
  ASSERT_TRUE(session.WaitFor(messages_[98] + "\a"));
  session.Send("\x1c");
  ASSERT_TRUE(session.WaitFor(messages_[98] + "\a\a"));
  session.Send("\x1b[A");
  ASSERT_TRUE(session.WaitFor(messages_[98] + "\a\a\a\a"));
  session.Send("\x1b[24~");
  session.Idle(milliseconds(200));
  // Backspace as DEL erases the pending digit; Enter as CR confirms.
  session.Send(
      "3\x7f"
      "5\r");
  const int status = session.WaitForEnd();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectRestored(session);
  const std::string expected =
      Menu() +
      Expect(messages_).Bell().Bell().Bell().Bell().T("3\b \b5").Nl().Clear().Clear().str();
  EXPECT_EQ(session.output(), expected) << Visible(session.output());
}

// F12 on a changer: the screen stays as it is, and the terminal's title
// (the xterm title sequence) names the media now in the drives. The title
// the terminal had is saved on its title stack first and taken back at the
// end.
TEST_F(TerminalSessionTest, AMediumChangeNamesTheMediaInTheTitle) {
  const std::filesystem::path one = dir_.path() / "one";
  const std::filesystem::path two = dir_.path() / "two";
  std::filesystem::create_directories(one);
  std::filesystem::create_directories(two);
  WriteHostFile(one / "QELMSG.MSG", BuildMessageFile(messages_));
  WriteHostFile(two / ".volume-label", "SECOND\n");
  PtySession session(
      {"--drive", "A=" + one.string(), "--label", "A=FIRST", "--drive", "A=" + two.string(),
       "--drive", "C=" + (dir_.path() / "none").string(), "--start", "A"},
      dir_.path().string());
  StartAtMenu(session);
  const std::string title = "\x1b[22;0t\x1b]0;qelutil  A: SECOND  C: (not ready)\a";
  session.Send("\x1b[24~");
  ASSERT_TRUE(session.WaitFor(title)) << Visible(session.output());
  session.Send("5\r");
  const int status = session.WaitForEnd();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ExpectRestored(session);
  const std::string expected =
      Menu() + title + Expect(messages_).T("5").Nl().Clear().Clear().str() + "\x1b[23;0t" +
      "qelutil: warning: --drive C=" + (dir_.path() / "none").string() +
      ": No such file or directory; drive C is not ready until it is there\r\n";
  EXPECT_EQ(session.output(), expected) << Visible(session.output());
}

// A signal that ends the utility also gives the terminal its own title
// back.
TEST_F(TerminalSessionTest, ASignalPutsTheTitleBack) {
  const std::filesystem::path one = dir_.path() / "one";
  std::filesystem::create_directories(one);
  WriteHostFile(one / "QELMSG.MSG", BuildMessageFile(messages_));
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_number);
    PtySession session({"--drive", "A=" + one.string(), "--label", "A=FIRST", "--drive",
                        "A=" + one.string(), "--label", "A=SECOND", "--start", "A"},
                       dir_.path().string());
    StartAtMenu(session);
    const std::string title = "\x1b[22;0t\x1b]0;qelutil  A: SECOND\a";
    session.Send("\x1b[24~");
    ASSERT_TRUE(session.WaitFor(title)) << Visible(session.output());
    ASSERT_EQ(kill(session.pid(), signal_number), 0);
    const int status = session.WaitForEnd();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ExpectRestored(session);
    EXPECT_EQ(session.output(), Menu() + title + "\x1b[23;0t") << Visible(session.output());
  }
}

TEST_F(TerminalSessionTest, SignalsWhileWaitingAtTheMenu) {
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    PtySession session({}, dir_.path().string());
    StartAtMenu(session);
    ASSERT_EQ(kill(session.pid(), signal_number), 0);
    const int status = session.WaitForEnd();
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << signal_number << " status " << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    ExpectRestored(session);
  }
}

// The log's last line names the signal that ended the run, its exit
// status as the shell gives it (128 + the signal's number) and the counts
// of the run so far; the signal ends the process as before.
TEST_F(TerminalSessionTest, ASignalEndsTheLogWithALastLine) {
  for (const auto& [signal_number, name] :
       {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    const std::string log = (dir_.path() / "run.log").string();
    PtySession session({"--log", log}, dir_.path().string());
    StartAtMenu(session);
    ASSERT_EQ(kill(session.pid(), signal_number), 0);
    const int status = session.WaitForEnd();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    ExpectRestored(session);
    const std::string text = ReadHostFile(log);
    const std::size_t last = text.rfind('\n', text.size() - 2);
    ASSERT_NE(last, std::string::npos) << text;
    const std::string line = text.substr(last + 1);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z end signal=)" +
                         std::string(name) + " status=" + std::to_string(128 + signal_number) +
                         " operations=0 completed=0 ended-early=0 installed=0 in-place=0 "
                         "missing=0 refused=0 declined=0 errors=0\n")))
        << line;
  }
}

// Ctrl-C at a prompt of every kind ends the run as SIGINT does: the
// terminal restored, the log's last line written, the status 130 (the
// signal's 128 + 2); nothing is changed after the key. The same byte
// through a pipe is a key like any other: at the menu it is refused with
// the bell, as ever.
TEST_F(TerminalSessionTest, CtrlCAtEveryKindOfPrompt) {
  const std::filesystem::path out = dir_.path() / "demo";
  const RunResult built = BuildDemoDistribution(out, dir_.path());
  ASSERT_EQ(built.exit_code, 0) << built.err;
  const std::array<std::string, 104> demo =
      ReadMessageFile(ReadHostFile(out / "disk1" / "QELMSG.MSG"));
  // The diskette prompt: the second diskette is in no drive.
  const std::vector<std::string> two_diskettes = {"--drive", "A=" + (out / "disk1").string(),
                                                  "--drive", "A=" + (out / "disk3").string()};
  struct Case {
    const char* prompt;
    bool two_diskettes;   // drive A without its second diskette
    std::string keys;     // to reach the prompt
    std::string shown;    // what the prompt shows last
    bool merged = false;  // the library has had its update merged before the prompt
  } cases[] = {
      {"menu", false, "", demo[98]},
      {"source drive", false, "1\r", demo[32]},
      {"target directory", false, "1\ra\rc\r", "C:\\"},
      {"an error display", false, "1\rq\r", demo[9]},
      {"replace-library", false, "1\ra\rc\rold\r", demo[24] + " " + demo[20]},
      {"diskette", true, "1\ra\rc\rnew\r", demo[29]},
      {"update diskette", false, "3\rb\rc\rold\r", demo[86]},
      {"driver list", false, "4\rb\rc\rold\r\r", "<1 - 3> :"},
      {"completion", false, "3\rb\rc\rold\r\rn", demo[73], true},
  };
  // An installed library for the questions about it.
  const std::filesystem::path old_dir = out / "C" / "OLD";
  std::filesystem::create_directories(old_dir);
  std::filesystem::copy_file(out / "disk2" / "QELLIB.LIB", old_dir / "QELLIB.LIB");
  const std::string library = ReadHostFile(old_dir / "QELLIB.LIB");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    WriteHostFile(old_dir / "QELLIB.LIB", library);
    const std::string log = (dir_.path() / "run.log").string();
    std::vector<std::string> args;
    if (c.two_diskettes) {
      args = two_diskettes;
    } else {
      for (const char* d : {"disk1", "disk2", "disk3"}) {
        args.insert(args.end(), {"--drive", std::string("A=") + (out / d).string()});
      }
    }
    args.insert(args.end(), {"--drive", "B=" + (out / "update").string(), "--drive",
                             "C=" + (out / "C").string(), "--start", "A", "--log", log});
    PtySession session(args, dir_.path().string());
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.WaitFor(demo[98])) << Visible(session.output());
    session.Send(c.keys);
    ASSERT_TRUE(session.WaitFor(c.shown)) << Visible(session.output());
    session.Idle(milliseconds(50));
    const std::size_t before = session.output().size();
    session.Send("\x03");
    const int status = session.WaitForEnd();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(128 + WTERMSIG(status), 130);
    ExpectRestored(session);
    // Nothing is shown after the key but, where the utility gave the
    // terminal a title, the terminal's own title put back.
    const std::string after = session.output().substr(before);
    EXPECT_TRUE(after.empty() || after == "\x1b[23;0t") << Visible(after);
    const std::string text = ReadHostFile(log);
    EXPECT_NE(text.find(" end signal=SIGINT status=130 "), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.rfind(" end signal=SIGINT"), text.rfind("\n", text.size() - 2) + 25) << text;
    EXPECT_EQ(ReadHostFile(old_dir / "QELLIB.LIB") == library, !c.merged);
    EXPECT_FALSE(std::filesystem::exists(old_dir / "QELLIB.JNL"));
  }

  // Through a pipe the byte 3 is a key, refused at the menu with the bell.
  const RunResult piped = RunQelutil({"--drive", "A=" + (out / "disk1").string(), "--start", "A"},
                                     "\x03\x1b", dir_.path().string());
  EXPECT_EQ(piped.exit_code, 0);
  Expect menu(demo);
  menu.Clear().Menu().Bell().Nl().Clear();
  EXPECT_EQ(Visible(piped.out), Visible(menu.str()));
}

// With the keys from a pipe, the terminal still takes Ctrl-C and Ctrl-\ as
// signals: the kernel sends them, and they end the utility at once with the
// terminal put back.
TEST_F(TerminalSessionTest, SignalsFromTheTerminalWhenTheKeysComeFromAPipe) {
  for (const auto& [key, signal_number] : {std::pair{"\x03", SIGINT}, std::pair{"\x1c", SIGQUIT}}) {
    SCOPED_TRACE(signal_number);
    PtySession session({}, dir_.path().string(), true);
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.WaitFor(std::string(messages_[98])));
    session.Send(key);
    const int status = session.WaitForEnd(milliseconds(5000));
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    ExpectRestored(session);
  }
}

TEST_F(TerminalSessionTest, ContinueAfterAStopSetsRawModeAgain) {
  PtySession session({}, dir_.path().string());
  StartAtMenu(session);
  ASSERT_EQ(kill(session.pid(), SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(session.pid(), &status, WUNTRACED), session.pid());
  // Something else uses the terminal meanwhile and leaves it cooked.
  ASSERT_TRUE(session.Set(session.before()));
  ASSERT_FALSE(IsRaw(session.Now()));
  ASSERT_EQ(kill(session.pid(), SIGCONT), 0);
  session.Idle(milliseconds(200));
  EXPECT_TRUE(IsRaw(session.Now())) << Flags(session.Now());
  session.Send("\x1b");
  status = session.WaitForEnd();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ExpectRestored(session);
}

TEST_F(TerminalSessionTest, AMissingMessageFile) {
  TempDir empty;
  PtySession session({}, empty.path().string());
  ASSERT_TRUE(session.started());
  const int status = session.WaitForEnd();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectRestored(session);
  // The screen as ever; then, with the terminal restored (its line ends
  // made CR LF again), why the message file was not read.
  EXPECT_EQ(session.output(),
            Expect(messages_).Clear().Bell().T("QELMSG.MSG?").Nl().Clear().str() +
                "qelutil: the message file C:QELMSG.MSG was not read (host path " +
                (empty.path() / "QELMSG.MSG").string() + "): No such file or directory; " +
                kStartAdvice + "\r\n");
}

}  // namespace
}  // namespace qel::test
