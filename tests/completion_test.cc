// The bash completions of the five programs, as a user meets them: an
// interactive bash on a pseudo-terminal, its line editor given the keys of
// each case (Tab completes, Esc * puts in every candidate) and then Enter.
// Each program is a shell function there that prints its arguments, so
// that a case reads what the completed line holds. Every case runs in a
// bash with the bash-completion package loaded (which finds the completion
// by the program's name, as it does the installed ones) and in one without
// it (the completions sourced by hand).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

const char* const kPrograms[] = {"qelutil", "qelmsg", "qelscript", "qellib", "qeldist"};
constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

// An interactive bash on a pseudo-terminal of its own, in dir.
class InteractiveBash {
 public:
  InteractiveBash(const fs::path& dir, const std::vector<std::string>& environment) {
    winsize size{25, 200, 0, 0};
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bash = "/bin/bash", norc = "--norc", noprofile = "--noprofile", interactive = "-i";
    char* argv[] = {bash.data(), norc.data(), noprofile.data(), interactive.data(), nullptr};
    const std::string where = dir.string();
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (chdir(where.c_str()) != 0) _exit(126);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
  }
  ~InteractiveBash() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool started() const { return pid_ > 0; }

  void Send(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = write(master_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until the output since the last call holds marker (true) or the
  // terminal closes or 20 seconds pass (false); the output read is in
  // output.
  bool ReadUntil(const std::string& marker, std::string& output) {
    output.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (output.find(marker) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
};

struct Case {
  std::string keys;      // typed on the line, before Enter
  std::string expected;  // the arguments the program gets, each in <>
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // --drive X=PATH: the path after the "=", in either form of the
      // option; a directory ends in "/" and takes no space after it, a
      // file does; several candidates give what they share.
      {"qelutil --drive A=disk\t", "<--drive><A=disk>"},
      {"qelutil --drive A=disk1\t.", "<--drive><A=disk1/.>"},
      {"qelutil --drive a=hd\t.", "<--drive><a=hd.img><.>"},
      {"qelutil --drive=C=no\t", "<--drive=C=notes.txt>"},
      {"qelutil --drive A=di\x1b*", "<--drive><A=disk1/><disk2.img>"},
      {"qelutil --strict --drive C=sub/\t", "<--strict><--drive><C=sub/inner/>"},
      // Names with spaces are put in escaped and read back so.
      {"qelutil --drive A=QEL\t", "<--drive><A=QEL DISK 1/>"},
      {"qelutil --drive A=QEL\\ DISK\\ 1/IN\t", "<--drive><A=QEL DISK 1/INSTALL.SCR>"},
      // Before the "=", the drive letters, in upper case, with the "=".
      {"qelutil --drive b\tdisk1", "<--drive><B=disk1>"},
      {"qelutil --label q\t", "<--label><Q=>"},
      // --child X=FILE as --drive.
      {"qelutil --child B=sub/\t", "<--child><B=sub/inner/>"},
      // The FILE options and @FILE.
      {"qelutil --log no\t", "<--log><notes.txt>"},
      {"qelutil --log=no\t", "<--log=notes.txt>"},
      {"qelutil --verify ans\t", "<--verify><answers.txt>"},
      {"qelutil --answers ans\t", "<--answers><answers.txt>"},
      {"qelutil @de\t", "<@demo.rsp>"},
      {"qelutil @su\t.", "<@sub/.>"},
      // Options, drive letters and code pages.
      {"qelutil --driv\t", "<--drive>"},
      {"qelutil --dry\t", "<--dry-run>"},
      {"qelutil --replace-library y\t", "<--replace-library><yes>"},
      {"qelutil -V\t", "<-V>"},
      {"qelutil --start c\t", "<--start><C>"},
      {"qelutil --writable=c\t", "<--writable=C>"},
      {"qelutil --codepage 86\x1b*", "<--codepage><860><863><865><866>"},
      // The packagers' tools: commands, options, code pages and files.
      {"qellib li\t", "<list>"},
      {"qellib list no\t", "<list><notes.txt>"},
      {"qellib list QEL\t", "<list><QEL DISK 1/>"},
      {"qellib list QEL\\ DISK\\ 1/IN\t", "<list><QEL DISK 1/INSTALL.SCR>"},
      {"qelmsg --codepage 85\x1b*", "<--codepage><850><852>"},
      {"qelscript --vers\t", "<--version>"},
      {"qeldist check disk1\t", "<check><disk1/>"},
  };
  return cases;
}

class CompletionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    for (const char* d : {"disk1", "QEL DISK 1", "sub/inner", "user/completions"})
      fs::create_directories(dir_.path() / d);
    for (const char* f :
         {"disk2.img", "hd.img", "notes.txt", "answers.txt", "demo.rsp", "QEL DISK 1/INSTALL.SCR"})
      WriteHostFile(dir_.path() / f, "");
    for (const char* program : kPrograms) {
      fs::copy_file(fs::path(QEL_SOURCE_DIR) / "completions" / program,
                    dir_.path() / "user" / "completions" / program);
    }
  }

  TempDir dir_;
};

TEST_P(CompletionTest, EachCaseCompletesTheLineAsExpected) {
  const bool with_package = GetParam();
  if (with_package) {
    ASSERT_TRUE(fs::exists(kBashCompletion)) << "the bash-completion package";
  }
  const fs::path completions = dir_.path() / "user" / "completions";
  InteractiveBash bash(dir_.path(),
                       {"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string(), "TERM=dumb",
                        "INPUTRC=/dev/null", "HISTFILE=/dev/null", "LC_ALL=C.UTF-8", "PS1=$ ",
                        // Where bash-completion looks first for a program's
                        // completion.
                        "BASH_COMPLETION_USER_DIR=" + (dir_.path() / "user").string()});
  ASSERT_TRUE(bash.started());
  // Each program prints its arguments and a mark that the line as typed
  // does not hold.
  std::string setup = "bind 'set bell-style none'; ";
  setup += with_package ? std::string(". ") + kBashCompletion + "; "
                        : "for f in '" + completions.string() + "'/*; do . \"$f\"; done; ";
  for (const char* program : kPrograms)
    setup += std::string(program) + "() { printf '<%s>' \"$@\"; echo ' DO''NE'; }; ";
  setup += "echo 'READ''Y'\n";
  bash.Send(setup);
  std::string output;
  ASSERT_TRUE(bash.ReadUntil("READY", output)) << output;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    bash.Send(c.keys + "\n");
    ASSERT_TRUE(bash.ReadUntil(" DONE", output)) << output;
    const std::size_t mark = output.rfind(" DONE");
    const std::size_t line = output.rfind('\n', mark);
    const std::size_t from = line == std::string::npos ? 0 : line + 1;
    std::string got = output.substr(from, mark - from);
    got = got.substr(std::min(got.find('<'), got.size()));
    EXPECT_EQ(got, c.expected) << output;
  }
}

INSTANTIATE_TEST_SUITE_P(BashCompletionPackage, CompletionTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& loaded) {
                           return loaded.param ? "Loaded" : "NotLoaded";
                         });

}  // namespace
}  // namespace qel::test
