// Drive maps that can be kept, through the built program: the options read
// from a response file (@FILE) and a directory medium's volume label given
// with --label instead of its label file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/distribution_fixture.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Two diskettes (DISK1 with the message file, the script and ONE.DAT,
// DISK2 with TWO.DAT) and a hard disk; the installation of choice 1 into
// C:\QEL with them.
class DriveMapOptionsTest : public ::testing::Test {
 protected:
  DriveMapOptionsTest() {
    a1_ = dir_.path() / "disk one";  // a path with a space
    a2_ = dir_.path() / "disk2";
    c_ = dir_.path() / "hd";
    for (const fs::path& p : {a1_, a2_, c_}) fs::create_directories(p);
    WriteHostFile(a1_ / "QELMSG.MSG", BuildMessageFile(DefaultMessages()));
    WriteHostFile(a1_ / "INSTALL.SCR", ScriptRecord(2, "DISK1") + ScriptRecord(0, "ONE.DAT") +
                                           ScriptRecord(2, "DISK2") + ScriptRecord(0, "TWO.DAT"));
    WriteHostFile(a1_ / "ONE.DAT", "one");
    WriteHostFile(a2_ / "TWO.DAT", "two");
  }
  RunResult Install(const Args& args) {
    return RunQelutil(args, "1\ra\rc\rqel\r\r5\r", dir_.path().string());
  }
  bool Installed() const {
    return fs::exists(c_ / "QEL" / "ONE.DAT") && fs::exists(c_ / "QEL" / "TWO.DAT");
  }

  TempDir dir_;
  fs::path a1_, a2_, c_;
};

TEST_F(DriveMapOptionsTest, AResponseFileWithLabelsRunsTheWholeInstallation) {
  WriteHostFile(dir_.path() / "demo.rsp",
                "# the distribution\n"
                "--drive A=" +
                    a1_.string() +
                    "\n"
                    "  --label A=DISK1  \n"
                    "\n"
                    "--drive=A=" +
                    a2_.string() +
                    "\n"
                    "--label A=DISK2\n"
                    "@more.rsp\n");
  WriteHostFile(dir_.path() / "more.rsp", "# the hard disk\r\n--drive C=hd\r\n--start a\r\n");
  const RunResult r = Install({"@demo.rsp"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Installed()) << Visible(r.out);
  EXPECT_EQ(ReadHostFile(c_ / "QEL" / "TWO.DAT"), "two");
}

// --label stands in for the label file of its medium only; the label file
// of another medium still counts.
TEST_F(DriveMapOptionsTest, ALabelGivenWinsOverTheLabelFile) {
  WriteHostFile(a1_ / ".volume-label", "WRONG\n");
  WriteHostFile(a2_ / ".volume-label", "DISK2\n");
  const RunResult r = Install({"--drive", "A=" + a1_.string(), "--label", "a=DISK1", "--drive",
                               "A=" + a2_.string(), "--drive", "C=" + c_.string(), "--start", "A"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Installed()) << Visible(r.out);
}

TEST_F(DriveMapOptionsTest, BadLabelsAndResponseFilesAreNamed) {
  WriteHostFile(dir_.path() / "loop.rsp", "@loop.rsp\n");
  WriteHostFile(dir_.path() / "bad.rsp", "--drive A=x\n--colour blue\n");
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"--label", "A=DISK1"}, "qelutil: --label 'A=DISK1': no --drive A=PATH before it\n"},
      {{"--drive", "A=x", "--label", "B=DISK1"},
       "qelutil: --label 'B=DISK1': no --drive B=PATH before it\n"},
      {{"--drive", "A=x", "--label", "A=TWELVE CHARS"},
       "qelutil: --label 'A=TWELVE CHARS': a volume label has 1 to 11 printable ASCII "
       "characters\n"},
      {{"--drive", "A=x", "--label", "A="},
       "qelutil: --label 'A=': a volume label has 1 to 11 printable ASCII characters\n"},
      {{"--drive", "A=x", "--label"}, "qelutil: --label needs a value X=NAME\n"},
      {{"@none.rsp"}, "qelutil: '@none.rsp': cannot read none.rsp: No such file or directory\n"},
      {{"@loop.rsp"},
       "qelutil: '@loop.rsp': more than 64 response files read (do they name each other?)\n"},
      {{"@bad.rsp"}, "qelutil: unknown option '--colour' (see qelutil --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = RunQelutil(c.args, "", dir_.path().string());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // After "--", @FILE is an argument, not a response file.
  EXPECT_EQ(RunQelutil({"--", "@bad.rsp"}, "", dir_.path().string()).err,
            "qelutil: unexpected argument '@bad.rsp' (the utility takes no arguments)\n");
}

}  // namespace
}  // namespace qel::test
