// End-to-end tests of the built program through pipes: the command line,
// start-up, the main menu's ways out and piped key input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

using Args = std::vector<std::string>;

// The main menu up to its prompt (message 98), where the echo follows.
Expect& MenuScreen(Expect& e) {
  // Appends to the caller's object and returns it, so the chain can go on. Messages 92 to 96 each
  // end their own line, so the three line ends after the loop leave three empty lines before
  // message 97. Message 98 gets no line end, because the echoed key stands right behind it.
  e.Header().Nl();
  for (int m = 92; m <= 96; ++m) e.M(m).Nl();
  return e.Nl().Nl().Nl().M(97).Nl().M(98);
}

// Both the message file on disk and the expected screens are built from messages_. A test that
// changes an entry must do so before it calls InstallMessages or Menu, or the two no longer agree.
class BinaryTest : public ::testing::Test {
 protected:
  // A message file in the working directory (drive C without --drive).
  void InstallMessages(const std::filesystem::path& dir) {
    // Some tests pass a directory they have not made (diskA, diskB, hd/SUB), so this relies on
    // WriteHostFile to create missing parents.
    WriteHostFile(dir / "QELMSG.MSG", BuildMessageFile(messages_));
  }
  // Start-up and the menu, as the screen shows them.
  std::string Menu() {
    Expect e(messages_);
    e.Clear();
    return MenuScreen(e).str();
  }
  std::string Dir() const { return dir_.path().string(); }

  // GoogleTest builds a new fixture for each test, so a message file is there only when the test
  // itself installs one.
  TempDir dir_;
  std::array<std::string, 104> messages_ = DefaultMessages();
};

// Compares the whole output byte for byte, so a stray bell or line end after the expected text
// fails too.
void ExpectScreen(const RunResult& r, const std::string& expected) {
  EXPECT_EQ(r.out, expected) << "got:\n" << Visible(r.out) << "\nexpected:\n" << Visible(expected);
}

// No message file is installed here, so the usage has to come before any attempt to read one. The
// third row shows that --help wins even after another option.
TEST_F(BinaryTest, HelpPrintsTheUsage) {
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--drive", "A=/x", "--help"}}) {
    const RunResult r = RunQelutil(args, "", Dir());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // With 0 as its second argument, rfind can match only at the very start, so a result of 0
    // means the output begins with this text.
    EXPECT_EQ(r.out.rfind("Usage: qelutil [--drive X=PATH]... [--capacity X=SIZE]... [--start X] "
                          "[--codepage N]\n",
                          0),
              0u)
        << r.out;
    for (const char* option : {"--drive", "--capacity", "--start", "--codepage", "--help"})
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

// The message file and the keys for choice 5 are supplied so that a run which overlooked the bad
// option would show the menu and exit with 0. Empty output and status 2 can then only come from
// the option check.
TEST_F(BinaryTest, ABadOptionExitsWithCode2AndOneLine) {
  InstallMessages(dir_.path());
  for (const Args& args :
       {Args{"--bogus"}, Args{"extra"}, Args{"--drive"}, Args{"--drive", "1=/x"},
        Args{"--capacity", "C=lots"}, Args{"--start", "Q"}, Args{"--codepage", "12345"},
        Args{"--codepage=x"}, Args{"--drive=A=", "--start", "A"}}) {
    const RunResult r = RunQelutil(args, "5\r", Dir());
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    // One line end in all, and it is the last character: together the checks ask for a single
    // complete line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("qelutil: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n') << r.err;
  }
}

TEST_F(BinaryTest, ChoiceFiveEndsWithOneLineEndAndFiftyLineFeeds) {
  InstallMessages(dir_.path());
  const RunResult r = RunQelutil({}, "5\r", Dir());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  Expect tail(messages_);
  // Clear() stands for 25 line feeds, so the two calls make the fifty of the test's name; leaving
  // by Esc has only one.
  tail.T("5").Nl().Clear().Clear();
  ExpectScreen(r, Menu() + tail.str());
}

TEST_F(BinaryTest, EscAtTheMenuEndsWithOneLineEndAndTwentyFiveLineFeeds) {
  InstallMessages(dir_.path());
  const RunResult r = RunQelutil({}, "\x1b", Dir());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  ExpectScreen(r, Menu() + Expect(messages_).Nl().Clear().str());
}

// The 3 is echoed but Enter never follows, so the choice is not carried out and the ending is that
// of Esc alone.
TEST_F(BinaryTest, EscAfterTheDigitAlsoEnds) {
  InstallMessages(dir_.path());
  const RunResult r = RunQelutil({}, "3\x1b", Dir());
  EXPECT_EQ(r.exit_code, 0);
  ExpectScreen(r, Menu() + Expect(messages_).T("3").Nl().Clear().str());
}

TEST_F(BinaryTest, TheEndOfPipedInputActsAsEsc) {
  InstallMessages(dir_.path());
  const std::string ending = Menu() + Expect(messages_).Nl().Clear().str();
  RunResult r = RunQelutil({}, "", Dir());
  EXPECT_EQ(r.exit_code, 0);
  ExpectScreen(r, ending);
  // Keys that lead nowhere, then the end of the input.
  r = RunQelutil({}, "x", Dir());
  EXPECT_EQ(r.exit_code, 0);
  // The x is refused with a bell and is not echoed; the end of the input then closes the menu as
  // Esc does.
  ExpectScreen(r, Menu() + Expect(messages_).Bell().Nl().Clear().str());
}

// InstallMessages is left out on purpose. The keys for choice 5 have no effect, as no menu comes
// up to take them.
TEST_F(BinaryTest, AMissingMessageFileEndsAfterAPause) {
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = RunQelutil({}, "5\r", Dir());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0);
  // The screen says no more than the notice; standard error says why.
  EXPECT_EQ(r.err, "qelutil: the message file C:QELMSG.MSG was not read (host path " +
                       (dir_.path() / "QELMSG.MSG").string() + "): No such file or directory; " +
                       kStartAdvice + "\n");
  ExpectScreen(r, Expect(messages_).Clear().Bell().T("QELMSG.MSG?").Nl().Clear().str());
  // The lower bound shows that the notice stays up for a while, the upper one that the run ends by
  // itself. Both times include starting the process.
  EXPECT_GE(took, std::chrono::milliseconds(800));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(BinaryTest, F12BytesFromAPipeAreNotKeys) {
  InstallMessages(dir_.path());
  // The six bytes are 0, 0x86, 5, 0, 0x86 and Enter. The literal is split because \x86 followed
  // directly by 5 would be read as one longer hex escape, and the length is given because the
  // string would otherwise end at its first zero byte. No bell is expected: both pairs are dropped
  // whole.
  const RunResult r = RunQelutil({},
                                 std::string("\0\x86"
                                             "5\0\x86\r",
                                             6),
                                 Dir());
  EXPECT_EQ(r.exit_code, 0);
  ExpectScreen(r, Menu() + Expect(messages_).T("5").Nl().Clear().Clear().str());
}

TEST_F(BinaryTest, AnExtendedKeyFromAPipeIsTwoKeyBytes) {
  InstallMessages(dir_.path());
  // F1 (0 59) at the menu: two refused keys, two bells.
  const RunResult r = RunQelutil({}, std::string("\0;5\r", 4), Dir());
  EXPECT_EQ(r.exit_code, 0);
  ExpectScreen(r, Menu() + Expect(messages_).Bell().Bell().T("5").Nl().Clear().Clear().str());
}

TEST_F(BinaryTest, BytesFromAPipeReachTheScreenUnconverted) {
  messages_[99] = "\xc9\xcd\xcd\xbb Qel \xb0\xb1\xb2";
  InstallMessages(dir_.path());
  const RunResult r = RunQelutil({"--codepage", "850"}, "5\r", Dir());
  EXPECT_EQ(r.exit_code, 0);
  Expect tail(messages_);
  tail.T("5").Nl().Clear().Clear();
  ExpectScreen(r, Menu() + tail.str());
}

// Only drive A holds the message file, so the menu appears only if --start is followed. The
// lower-case letter and both ways of writing --drive are covered as well.
TEST_F(BinaryTest, TheStartDriveComesFromTheOptions) {
  const std::filesystem::path a = dir_.path() / "diskA";
  const std::filesystem::path c = dir_.path() / "hd";
  std::filesystem::create_directories(c);
  InstallMessages(a);
  const RunResult r = RunQelutil(
      {"--drive", "a=" + a.string(), "--drive=C=" + c.string(), "--start", "A"}, "5\r", Dir());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  ExpectScreen(r, Menu() + Expect(messages_).T("5").Nl().Clear().Clear().str());
}

TEST_F(BinaryTest, RelativeDrivePathsAreTakenFromTheWorkingDirectory) {
  InstallMessages(dir_.path() / "diskB");
  const RunResult r = RunQelutil({"--drive", "B=diskB", "--start", "b"}, "5\r", Dir());
  EXPECT_EQ(r.exit_code, 0);
  ExpectScreen(r, Menu() + Expect(messages_).T("5").Nl().Clear().Clear().str());
}

TEST_F(BinaryTest, TheMessageFileIsLookedForOnTheStartDriveOnly) {
  // The working directory holds a message file, but the start drive does not.
  InstallMessages(dir_.path());
  std::filesystem::create_directories(dir_.path() / "empty");
  // Without a fallback to the working directory, the run ends with the missing-file notice
  // although a readable file lies there.
  const RunResult r =
      RunQelutil({"--drive", "B=" + (dir_.path() / "empty").string()}, "5\r", Dir());
  EXPECT_EQ(r.exit_code, 0);
  ExpectScreen(r, Expect(messages_).Clear().Bell().T("QELMSG.MSG?").Nl().Clear().str());
}

TEST_F(BinaryTest, TheStartDirectoryIsTheWorkingDirectoryWithinItsDrive) {
  // Started in C:\SUB: the message file is found in the current directory
  // of drive C.
  const std::filesystem::path c = dir_.path() / "hd";
  // The file lies in SUB and not in the root of the drive, so the menu shows that the host working
  // directory was mapped to a directory within C.
  InstallMessages(c / "SUB");
  const RunResult r = RunQelutil({"--drive", "C=" + c.string()}, "5\r", (c / "SUB").string());
  EXPECT_EQ(r.exit_code, 0);
  ExpectScreen(r, Menu() + Expect(messages_).T("5").Nl().Clear().Clear().str());
}

}  // namespace
}  // namespace qel::test
