#include "shell/top/operation_driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "platform/linux/directory_medium.h"
#include "shell/core/console_helpers.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::Expect;
using test::TestMachine;
using test::Visible;

class OperationDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_root = m.MapDrive('A');
    c_root = m.MapDrive('C');
    m.Start('A');
    m.SetMessages();
    m.state.SourceDrive = 'A';
    test::WriteHostFile(a_root / "INSTALL.SCR", "");  // an empty script
  }

  Expect E() { return Expect(m.messages); }
  static Expect& Completion(Expect& e, char choice) {
    return e.Header().M(69 + choice - '1').Nl().Nl().M(73).Nl();
  }

  void Run(char choice, std::string_view keys) {
    m.state.MenuChoice = choice;
    m.keyboard.Type(keys);
    RunOperation(m.state);
    EXPECT_FALSE(m.dos.CriticalHookInstalled()) << "the hook is off after the operation";
  }
  // Choice 3's library on the diskette, adding nothing; and the same
  // library put into C:\PROG once the choice has made that directory, while
  // it waits at its diskette prompt.
  void LibraryOnTheDisketteAndInTheNewDirectory() {
    const std::string library = test::LibraryBuilder().Add("A", 1).Image();
    test::WriteHostFile(a_root / "PRODUCT.LIB", library);
    m.keyboard.BeforeRead([this, library](int) {
      if (std::filesystem::is_directory(c_root / "PROG") &&
          !std::filesystem::exists(c_root / "PROG" / "PRODUCT.LIB")) {
        test::WriteHostFile(c_root / "PROG" / "PRODUCT.LIB", library);
      }
    });
  }
  std::string CurrentDirectory(Word drive) {
    std::array<char, 64> dir{};
    EXPECT_TRUE(m.dos.GETDIR(drive, dir).Succeeded());
    return dir.data();
  }

  TestMachine m;
  std::filesystem::path a_root, c_root;
};

TEST_F(OperationDriverTest, EscAtTheSourcePromptShowsEachChoicesExplanation) {
  for (char choice : {'1', '2', '3', '4'}) {
    SCOPED_TRACE(choice);
    m.screen.output.clear();
    Run(choice, "\x1b");
    Expect e = E();
    e.Explanation(choice).SourcePrompt().Nl();
    EXPECT_EQ(Visible(m.screen.output), Visible(e));
  }
  EXPECT_EQ(m.state.ActionLabel.view(), "Driver") << "message 65 for choice 4";
}

TEST_F(OperationDriverTest, AWholeRunCreatesAndEntersTheDirectoryAndMakesTheDriveCurrent) {
  // Choice 3, with a diskette library that adds nothing.
  LibraryOnTheDisketteAndInTheNewDirectory();
  Run('3', "a\rc\rprog\r\r\r");
  Expect e = E();
  e.Explanation('3').SourcePrompt().T("A").Nl();
  e.TargetPrompt().T("C").Nl();
  e.PathPrompt('C').T("PROG").Nl();
  e.Header().M(85).T(" A:").Nl().M(86).Nl().Nl();
  Completion(e, '3');
  EXPECT_EQ(Visible(m.screen.output), Visible(e));
  EXPECT_TRUE(std::filesystem::is_directory(c_root / "PROG"));
  EXPECT_EQ(m.dos.CURDRV(), 'C');
  EXPECT_EQ(CurrentDirectory(3), "PROG");
  EXPECT_EQ(m.state.SourceDrive, 'A');
  EXPECT_EQ(m.state.ActionLabel.view(), "Merging");
}

// A drive that cannot make the choice's changes last (a writable image
// whose disk fails) gives the error display of a write fault, and the
// choice is not reported done.
TEST_F(OperationDriverTest, ChangesThatCannotBeMadeToLastEndTheChoiceWithoutItsCompletion) {
  LibraryOnTheDisketteAndInTheNewDirectory();
  m.faults.FaultAt(1, test::FaultyFileSystem::Fault::kFail,
                   test::CallSet(test::HostCall::kFlushAll));
  Run('3', "a\rc\rprog\r\r\r");
  Expect e = E();
  e.Explanation('3').SourcePrompt().T("A").Nl();
  e.TargetPrompt().T("C").Nl();
  e.PathPrompt('C').T("PROG").Nl();
  e.Header().M(85).T(" A:").Nl().M(86).Nl().Nl();
  e.T("C:\\PROG").Nl().DosError(MessageForDosError(host::kWriteFault));
  EXPECT_EQ(Visible(m.screen.output), Visible(e));
  EXPECT_TRUE(m.faults.Struck());
}

TEST_F(OperationDriverTest, ExistingDirectoryAndTheRootAreAccepted) {
  std::filesystem::create_directories(c_root / "OLD");
  test::WriteHostFile(c_root / "OLD" / "KEEP.TXT", "kept");
  Run('4', "a\rc\rold\r\r");
  EXPECT_EQ(CurrentDirectory(3), "OLD");
  EXPECT_EQ(test::ReadHostFile(c_root / "OLD" / "KEEP.TXT"), "kept");

  // The same directory again: it already is the current one.
  m.screen.output.clear();
  Run('4', "a\rc\rold\r\r");
  EXPECT_EQ(CurrentDirectory(3), "OLD");

  // Nothing typed after C:\ enters the root.
  Run('4', "a\rc\r\r\r");
  EXPECT_EQ(CurrentDirectory(3), "");
}

TEST_F(OperationDriverTest, ADriveThatIsNotReadyIsAskedForAgain) {
  std::filesystem::path gone = m.MapDrive('B');
  std::filesystem::remove(gone);  // mapped but missing: not ready
  const struct {
    std::string name;
    std::string keys;
  } cases[] = {{"not mapped", "q\r"}, {"not ready", "b\r"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.screen.output.clear();
    // Source: a bad drive, the error, a fresh header and the prompt again;
    // then target: the same, without the explanation text.
    Run('3', c.keys + "\x1b" + "a\r" + c.keys + "\x1b" + "\x1b");
    const char letter = static_cast<char>(c.keys[0] - 32);
    Expect e = E();
    e.Explanation('3').SourcePrompt().C(letter).Nl().DosError(13).Header();
    e.SourcePrompt().T("A").Nl();
    e.TargetPrompt().C(letter).Nl().DosError(13).Header();
    e.TargetPrompt().Nl();
    EXPECT_EQ(Visible(m.screen.output), Visible(e));
  }
}

TEST_F(OperationDriverTest, ADirectoryWhoseParentIsMissingGivesCode3AndTheTargetPromptAgain) {
  Run('3', "a\rc\rno\\sub\r\x1b\x1b");
  Expect e = E();
  e.Explanation('3').SourcePrompt().T("A").Nl();
  e.TargetPrompt().T("C").Nl();
  e.PathPrompt('C').T("NO\\SUB").Nl().DosError(11).Clear();
  e.TargetPrompt().Nl();
  EXPECT_EQ(Visible(m.screen.output), Visible(e));
  EXPECT_FALSE(std::filesystem::exists(c_root / "NO"));
}

TEST_F(OperationDriverTest, EscAtEachPromptEndsWithoutTheCompletionScreen) {
  const struct {
    std::string name;
    std::string keys;
  } cases[] = {{"source", "\x1b"}, {"target", "b\r\x1b"}, {"directory", "b\rc\rdir\x1b"}};
  m.MapDrive('B');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.screen.output.clear();
    Run('3', c.keys + "\r");
    EXPECT_EQ(m.screen.output.find(std::string(m.messages[73])), std::string::npos);
    EXPECT_EQ(m.keyboard.Remaining(), 1u) << "the Enter after the Esc is not read";
    m.keyboard.ReadKeyByte();
  }
  EXPECT_EQ(m.state.SourceDrive, 'B') << "the source letter stays stored";
}

TEST_F(OperationDriverTest, TheSourceLetterIsKeptEvenWhenItsDriveFailed) {
  Run('3', "q\r\x1b\x1b");
  EXPECT_EQ(m.state.SourceDrive, 'Q');
}

TEST_F(OperationDriverTest, CompletionScreenWaitsForEnterOrEsc) {
  const struct {
    std::string keys;
    std::string tail;
  } cases[] = {
      {"\r", ""},          {"\x1b", "\r\n"},
      {"XYX\r", "\a\a"},  // one bell for each X; the Y is dropped silently
      {"X\x1b", "\a\r\n"}, {"XY\x1b", "\a\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Visible(c.keys));
    m.screen.output.clear();
    m.state.MenuChoice = '2';
    m.keyboard.Type(c.keys);
    ShowCompletion(m.state, '2');
    Expect e = E();
    Completion(e, '2').T(c.tail);
    EXPECT_EQ(Visible(m.screen.output), Visible(e));
    EXPECT_EQ(m.keyboard.Remaining(), 0u);
  }
}

TEST_F(OperationDriverTest, TheScriptIsLoadedForChoiceOneEveryTimeAndForChoiceTwoOnce) {
  // A failed load of choice 1: the path, the error for code 2, no explanation.
  std::filesystem::remove(a_root / "INSTALL.SCR");
  Run('1', "\x1b");
  Expect e = E();
  e.T("A:INSTALL.SCR").Nl().DosError(10);
  EXPECT_EQ(Visible(m.screen.output), Visible(e));
  EXPECT_TRUE(m.state.ScriptLoadTried);

  // Choice 2 after a tried load does not load again: straight to its screen.
  m.screen.output.clear();
  Run('2', "\x1b");
  Expect e2 = E();
  e2.Explanation('2').SourcePrompt().Nl();
  EXPECT_EQ(Visible(m.screen.output), Visible(e2));

  // Choice 1 loads again every time.
  m.screen.output.clear();
  Run('1', "\x1b");
  EXPECT_EQ(m.screen.output.substr(0, 13), "A:INSTALL.SCR");
}

TEST_F(OperationDriverTest, TheOperationsOfChoicesOneAndTwoInstallIntoTheTarget) {
  // One file record: the copy lands in the target directory.
  std::string script(16, '\0');
  script[2] = 8;
  script.replace(3, 8, "FILE.TXT");
  test::WriteHostFile(a_root / "INSTALL.SCR", script);
  test::WriteHostFile(a_root / "FILE.TXT", "content");
  Run('1', "a\rc\rprod\r\r");
  EXPECT_EQ(test::ReadHostFile(c_root / "PROD" / "FILE.TXT"), "content");
  EXPECT_NE(m.screen.output.find(std::string(m.messages[69])), std::string::npos);
}

// Every file under a directory with its bytes.
std::map<std::string, std::string> Contents(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      files[e.path().lexically_relative(dir).string()] = test::ReadHostFile(e.path());
  }
  return files;
}

// One installation into a directory at a time: while another instance
// holds the target directory (it takes it from before the first change of
// its installation to the end), choices 1 and 2 into that directory, by
// any of its names, show the error display for a sharing violation and end
// before anything is written there; once it lets go they install.
class TargetLockTest : public OperationDriverTest {
 protected:
  void SetUp() override {
    OperationDriverTest::SetUp();
    std::string script(16, '\0');
    script[2] = 8;
    script.replace(3, 8, "FILE.TXT");
    test::WriteHostFile(a_root / "INSTALL.SCR", script);
    test::WriteHostFile(a_root / "FILE.TXT", "new");
    std::filesystem::create_directories(c_root / "PROD");
    test::WriteHostFile(c_root / "PROD" / "FILE.TXT", "old");
    // What a first instance killed part way would have left, and which a
    // refused instance must not take away; and a file of the user's under
    // the name earlier versions gave it, which stays whatever happens.
    test::WriteHostFile(c_root / "PROD" / ".FILE.TXT.qel-copy", "half");
    test::WriteHostFile(c_root / "PROD" / "QELCOPY.$$$", "the user's");
    std::filesystem::create_directory_symlink("PROD", c_root / "ALIAS");
  }
  // Runs choice into the directory typed, and checks the display and that
  // nothing under the drive changed.
  void ExpectRefused(char choice, std::string_view typed) {
    const auto before = Contents(c_root);
    m.screen.output.clear();
    Run(choice, "a\rc\r" + std::string(typed) + "\r\x1b");
    Expect e = E();
    e.Explanation(choice).SourcePrompt().T("A").Nl();
    e.TargetPrompt().T("C").Nl();
    e.PathPrompt('C').T(std::string(typed)).Nl();
    e.T("C:\\" + std::string(typed)).Nl().DosError(MessageForDosError(host::kSharingViolation));
    EXPECT_EQ(Visible(m.screen.output), Visible(e));
    EXPECT_EQ(Contents(c_root), before);
  }
  void ExpectInstalled() {
    m.screen.output.clear();
    Run('1', "a\rc\rprod\r\r");
    EXPECT_EQ(test::ReadHostFile(c_root / "PROD" / "FILE.TXT"), "new");
    EXPECT_FALSE(std::filesystem::exists(c_root / "PROD" / ".FILE.TXT.qel-copy"));
    EXPECT_EQ(test::ReadHostFile(c_root / "PROD" / "QELCOPY.$$$"), "the user's");
    EXPECT_NE(m.screen.output.find(std::string(m.messages[69])), std::string::npos);
  }
};

TEST_F(TargetLockTest, ASecondMachineIsRefusedWhileTheFirstHoldsTheDirectory) {
  TestMachine first;
  first.files.AddMedium('C', c_root.string());
  first.Start('C');
  Word held = 0;
  Integer error = 0;
  ASSERT_FALSE(first.dos.DLOCK("C:\\PROD", held, error).Failed());
  for (const auto& [choice, typed] :
       std::vector<std::pair<char, std::string>>{{'1', "PROD"}, {'2', "PROD"}, {'1', "ALIAS"}}) {
    SCOPED_TRACE(std::string(1, choice) + " into " + typed);
    m.state.ScriptLoadTried = false;
    ExpectRefused(choice, typed);
  }
  // The refused instance holds nothing afterwards: the first takes the
  // directory again once it has let it go, and so does this one.
  ASSERT_FALSE(first.dos.FCLOSE(held, error).Failed());
  ASSERT_FALSE(first.dos.DLOCK("C:\\PROD", held, error).Failed());
  ASSERT_FALSE(first.dos.FCLOSE(held, error).Failed());
  ExpectInstalled();
  // And after a complete installation the directory is free again.
  ASSERT_FALSE(first.dos.DLOCK("C:\\PROD", held, error).Failed());
  ASSERT_FALSE(first.dos.FCLOSE(held, error).Failed());
}

// A lock that the host cannot take for a reason other than another holder
// (a file system without flock on directories, such as NFS, where the call
// fails with EBADF or ENOLCK) is no second instance: the installation goes
// on without it, and the run's log records it. Another holder still ends
// the choice.
TEST_F(TargetLockTest, ADirectoryTheHostCannotLockIsInstalledIntoWithoutTheLock) {
  for (const int error : {EBADF, ENOLCK, EINVAL, EACCES}) {
    SCOPED_TRACE(error);
    test::WriteHostFile(c_root / "PROD" / "FILE.TXT", "old");
    m.faults.FaultFrom(1, test::FaultyFileSystem::Fault::kFail,
                       test::CallSet(test::HostCall::kLock), host::LockFailureCode(error));
    ExpectInstalled();
    EXPECT_TRUE(m.faults.Struck());
    m.faults.FaultAt(0);
  }
  m.faults.FaultFrom(1, test::FaultyFileSystem::Fault::kFail, test::CallSet(test::HostCall::kLock),
                     host::LockFailureCode(EWOULDBLOCK));
  ExpectRefused('1', "PROD");
}

// The lock belongs to the process: when the process holding it is killed,
// the operating system lets it go.
TEST_F(TargetLockTest, TheLockOfAKilledProcessIsGone) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    host::DriveFileSystem files;
    files.AddMedium('C', c_root.string());
    files.Start('C', "/");
    std::uint16_t handle = 0;
    const char ok = files.LockDirectory("C:\\PROD", handle) == host::kOk ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');
  ExpectRefused('1', "PROD");
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ExpectInstalled();
}

// An operation that ends early lets the directory go as well.
TEST_F(TargetLockTest, AnInstallationEndedEarlyLetsTheDirectoryGo) {
  // A diskette record that the operator leaves with Esc.
  std::string script(16, '\0');
  script[0] = static_cast<char>(kKindDiskette);
  script[2] = 5;
  script.replace(3, 5, "DISK2");
  test::WriteHostFile(a_root / "INSTALL.SCR", script);
  Run('1', "a\rc\rprod\r\x1b");
  EXPECT_EQ(m.screen.output.find(std::string(m.messages[69])), std::string::npos);
  TestMachine other;
  other.files.AddMedium('C', c_root.string());
  other.Start('C');
  Word held = 0;
  Integer error = 0;
  ASSERT_FALSE(other.dos.DLOCK("C:\\PROD", held, error).Failed());
  ASSERT_FALSE(other.dos.FCLOSE(held, error).Failed());
}

}  // namespace
}  // namespace qel
