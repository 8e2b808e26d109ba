// What the run tells scripts and people besides its screens, through the
// built program on the demo distribution: the --log file line by line, the
// --strict exit status, and the diagnostics on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/demo_distribution.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult built = BuildDemoDistribution(out_, dir_.path());
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const std::string file = ReadHostFile(out_ / "disk1" / "QELMSG.MSG");
    messages_ = ReadMessageFile(file);
  }
  Args Drives() const {
    return {
        "--drive", "A=" + (out_ / "disk1").string(), "--drive", "A=" + (out_ / "disk2").string(),
        "--drive", "A=" + (out_ / "disk3").string(), "--drive", "B=" + (out_ / "update").string(),
        "--drive", "C=" + (out_ / "C").string(),     "--start", "A"};
  }
  RunResult Run(Args extra, const std::string& keys) {
    Args args = Drives();
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQelutil(args, keys, dir_.path().string());
  }
  // The log's lines without their time stamps (each checked), the output
  // directory written as OUT and the dates of installed files as DATE.
  std::vector<std::string> LogLines(const fs::path& log) const {
    std::istringstream in(ReadHostFile(log));
    std::vector<std::string> lines;
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    const std::regex date(R"(date="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")");
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      line = std::regex_replace(line, stamp, "");
      line = std::regex_replace(line, date, "date=DATE");
      for (std::size_t at; (at = line.find(out_.string())) != std::string::npos;) {
        line.replace(at, out_.string().size(), "OUT");
      }
      lines.push_back(line);
    }
    return lines;
  }
  std::string Quoted(int message) const { return "\"" + messages_[message] + "\""; }
  std::string Bytes(const std::string& file) const {
    return std::to_string(fs::file_size(out_ / file));
  }

  TempDir dir_;
  fs::path out_ = dir_.path() / "demo";
  std::array<std::string, 104> messages_;
};

// Choice 1 with QELCFG.DAT missing on the first diskette and a hard disk of
// 6K: two files fit, the next three are cut short, the library does not
// fit and the choice ends early. Every error display waits for Esc, which
// the end of the input gives.
TEST_F(RunLogTest, ALogOfAnInstallationWithAMissingFileAndAFullDisk) {
  fs::remove(out_ / "disk1" / "QELCFG.DAT");
  const RunResult r =
      Run({"--capacity", "C=6K", "--log", (dir_.path() / "run.log").string()}, "1\ra\rc\rqel\r");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string full = "error code=17 message=" + Quoted(14);
  // A copy is written under a temporary name and renamed once whole: the
  // write that falls short is the temporary's.
  auto short_write = [&](const std::string&) {
    return "error code=19 message=" + Quoted(15) +
           " path=QELCOPY.$$$ host=OUT/C/QEL/QELCOPY.$$$ reason=\"No space left on device\"";
  };
  // Where a file of the script goes: its DOS path and its host path.
  auto target = [](const std::string& name) {
    return " target=\"C:\\\\QEL\\\\" + name + "\" host=OUT/C/QEL/" + name;
  };
  const std::vector<std::string> expected = {
      "start version=" QEL_VERSION
      " arguments=\"--drive A=OUT/disk1 --drive A=OUT/disk2 --drive A=OUT/disk3 --drive "
      "B=OUT/update --drive C=OUT/C --start A --capacity C=6K --log " +
          (dir_.path() / "run.log").string() + "\"",
      "drive drive=A medium=1 kind=directory in-drive=yes path=OUT/disk1 label=\"QEL DISK 1\"",
      "drive drive=A medium=2 kind=directory in-drive=no path=OUT/disk2 label=\"QEL DISK 2\"",
      "drive drive=A medium=3 kind=directory in-drive=no path=OUT/disk3 label=\"QEL DISK 3\"",
      "drive drive=B medium=1 kind=directory in-drive=yes path=OUT/update label=\"QEL UPDATE\"",
      "drive drive=C medium=1 kind=directory in-drive=yes path=OUT/C",
      "chosen choice=1",
      "operation choice=1 source=A target=C directory=\"C:\\\\QEL\"",
      "file result=installed source=A:QEL.EXE" + target("QEL.EXE") +
          " bytes=" + Bytes("disk1/QEL.EXE") + " date=DATE replaced=no",
      "file result=missing source=A:QELCFG.DAT",
      "file result=installed source=A:README.TXT" + target("README.TXT") +
          " bytes=" + Bytes("disk1/README.TXT") + " date=DATE replaced=no",
      "inserted drive=A medium=2 by=label-test path=OUT/disk2 label=\"QEL DISK 2\"",
      "entry action=added name=FONTS library=QELLIB.LIB first=6 blocks=1",
      "entry action=added name=GRAPHICS library=QELLIB.LIB first=7 blocks=1",
      "entry action=added name=PRINTER library=QELLIB.LIB first=8 blocks=1",
      "entry action=added name=SCREEN library=QELLIB.LIB first=9 blocks=1",
      "library library=QELLIB.LIB result=created",
      full,
      short_write("QELRUN.OVL"),
      "file result=refused source=A:QELRUN.OVL" + target("QELRUN.OVL") + " code=19",
      full,
      short_write("EXAMPLES.TXT"),
      "file result=refused source=A:EXAMPLES.TXT" + target("EXAMPLES.TXT") + " code=19",
      "inserted drive=A medium=3 by=label-test path=OUT/disk3 label=\"QEL DISK 3\"",
      full,
      short_write("TUTORIAL.TXT"),
      "file result=refused source=A:TUTORIAL.TXT" + target("TUTORIAL.TXT") + " code=19",
      "library library=QELLIB.LIB result=begun blocks=10",
      "error message=" + Quoted(14),
      "library library=QELLIB.LIB result=unchanged",
      "ended choice=1 at=error",
      "summary operations=1 completed=0 ended-early=1 installed=2 in-place=0 missing=1 "
      "refused=3 declined=0 errors=7 clean=no",
      "end status=0",
  };
  const std::vector<std::string> lines = LogLines(dir_.path() / "run.log");
  for (std::size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i < lines.size() ? lines[i] : "(none)", i < expected.size() ? expected[i] : "(none)");
  }
}

// The whole demo: choices 1, 3 and 4, each to its completion screen; the
// library changes are committed and the entries the driver replaces are
// removed and the library compacted.
TEST_F(RunLogTest, ALogOfTheWholeDemoEndsClean) {
  const std::string keys =
      "1\ra\rc\rqel\r\r"      // install everything into C:\QEL
      "3\rb\rc\rqel\r\rn\r"   // update the library from drive B; no further diskette
      "4\rb\rc\rqel\r\r1y\r"  // LASER.DRV
      "5\r";
  const RunResult r = Run({"--strict", "--log", (dir_.path() / "run.log").string()}, keys);
  EXPECT_EQ(r.exit_code, 0) << Visible(r.out);
  const std::vector<std::string> lines = LogLines(dir_.path() / "run.log");
  ASSERT_FALSE(lines.empty());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "summary operations=3 completed=3 ended-early=0 installed=6 in-place=0 missing=0 "
            "refused=0 declined=0 errors=0 clean=yes");
  EXPECT_EQ(lines.back(), "end status=0");
  auto count = [&](const std::string& start) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_EQ(count("completed choice="), 3);
  EXPECT_EQ(count("library library=QELLIB.LIB result=created"), 1) << Visible(r.out);
  EXPECT_EQ(count("library library=QELLIB.LIB result=committed"), 3) << Visible(r.out);
  EXPECT_EQ(count("entry action=removed"), 1);
  EXPECT_GE(count("entry action=added"), 7);
}

// The log of a demo installation, record by record: the version and the
// command line, the drive map, each answer, each file with where it went,
// the library's entries and changes, the summary and the exit status. A
// batch run writes the same records on standard output.
TEST_F(RunLogTest, TheLogOfADemoInstallationRecordByRecord) {
  const std::string log = (dir_.path() / "run.log").string();
  const RunResult r = Run({"--install", "A:C:\\QEL", "--log", log}, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto file = [&](const char* disk, const std::string& name) {
    return "file result=installed source=A:" + name + " target=\"C:\\\\QEL\\\\" + name +
           "\" host=OUT/C/QEL/" + name + " bytes=" + Bytes(std::string(disk) + "/" + name) +
           " date=DATE replaced=no";
  };
  auto entry = [](const char* name, int first) {
    return std::string("entry action=added name=") + name +
           " library=QELLIB.LIB first=" + std::to_string(first) + " blocks=1";
  };
  const std::vector<std::string> expected = {
      "start version=" QEL_VERSION
      " arguments=\"--drive A=OUT/disk1 --drive A=OUT/disk2 --drive A=OUT/disk3 --drive "
      "B=OUT/update --drive C=OUT/C --start A --install 'A:C:\\\\QEL' --log " +
          log + "\"",
      "drive drive=A medium=1 kind=directory in-drive=yes path=OUT/disk1 label=\"QEL DISK 1\"",
      "drive drive=A medium=2 kind=directory in-drive=no path=OUT/disk2 label=\"QEL DISK 2\"",
      "drive drive=A medium=3 kind=directory in-drive=no path=OUT/disk3 label=\"QEL DISK 3\"",
      "drive drive=B medium=1 kind=directory in-drive=yes path=OUT/update label=\"QEL UPDATE\"",
      "drive drive=C medium=1 kind=directory in-drive=yes path=OUT/C",
      "answer prompt=menu value=1",
      "chosen choice=1",
      "answer prompt=source-drive value=A choice=1",
      "answer prompt=target-drive value=C choice=1",
      "answer prompt=target-directory value=QEL choice=1",
      "operation choice=1 source=A target=C directory=\"C:\\\\QEL\"",
      file("disk1", "QEL.EXE"),
      file("disk1", "QELCFG.DAT"),
      file("disk1", "README.TXT"),
      "inserted drive=A medium=2 by=label-test path=OUT/disk2 label=\"QEL DISK 2\"",
      entry("FONTS", 6),
      entry("GRAPHICS", 7),
      entry("PRINTER", 8),
      entry("SCREEN", 9),
      "library library=QELLIB.LIB result=created",
      file("disk2", "QELRUN.OVL"),
      file("disk2", "EXAMPLES.TXT"),
      "inserted drive=A medium=3 by=label-test path=OUT/disk3 label=\"QEL DISK 3\"",
      file("disk3", "TUTORIAL.TXT"),
      "library library=QELLIB.LIB result=begun blocks=10",
      entry("EXTRAS", 10),
      "library library=QELLIB.LIB result=committed",
      "completed choice=1",
      "answer prompt=menu value=5",
      "summary operations=1 completed=1 ended-early=0 installed=6 in-place=0 missing=0 "
      "refused=0 declined=0 errors=0 clean=yes",
      "end status=0",
  };
  const std::vector<std::string> lines = LogLines(log);
  for (std::size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i < lines.size() ? lines[i] : "(none)", i < expected.size() ? expected[i] : "(none)");
  }
  WriteHostFile(dir_.path() / "out.log", r.out);
  EXPECT_EQ(LogLines(dir_.path() / "out.log"), lines);
}

// A label test that finds another label names it; F12 puts the next
// medium in.
TEST_F(RunLogTest, TheLogNamesTheLabelFoundAndEachMediumChange) {
  WriteHostFile(out_ / "disk2" / ".volume-label", "WRONG\n");
  const RunResult r = Run({"--log", (dir_.path() / "run.log").string()},
                          std::string("1\ra\rc\rqel\r\r\0\x86\r\x1b", 15));
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> changes;
  for (const std::string& line : LogLines(dir_.path() / "run.log")) {
    if (line.rfind("label-test", 0) == 0 || line.rfind("inserted", 0) == 0) changes.push_back(line);
  }
  const std::string wrong = "label-test drive=A wanted=\"QEL DISK 2\" found=\"QEL DISK 1\"";
  EXPECT_EQ(changes, (std::vector<std::string>{
                         wrong,  // the prompt comes
                         wrong,  // Enter tests again
                         "inserted drive=A medium=2 by=F12 path=OUT/disk2 label=WRONG",
                         "label-test drive=A wanted=\"QEL DISK 2\" found=WRONG",
                     }));
}

// Standard output closed before the start: the log keeps its own file (it
// does not take the screen's place) and records the lost output.
TEST_F(RunLogTest, AClosedStandardOutputIsRecordedAndTheScreenStaysOutOfTheLog) {
  const std::string log = (dir_.path() / "run.log").string();
  std::string command = "exec >&-; exec '" + std::string(QELUTIL_BINARY) + "'";
  for (const std::string& a : Drives()) command += " '" + a + "'";
  command += " --log '" + log + "'";
  const RunResult r = RunBinary("/bin/sh", {"-c", command}, "5\r", dir_.path().string());
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> lines = LogLines(log);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "output result=lost");
  EXPECT_EQ(lines[lines.size() - 2],
            "summary operations=0 completed=0 ended-early=0 installed=0 in-place=0 missing=0 "
            "refused=0 declined=0 errors=0 clean=no");
  EXPECT_EQ(lines.back(), "end status=1");
  EXPECT_EQ(ReadHostFile(log).find(messages_[98]), std::string::npos);
}

// Each error record names the path of its own error only: a drive that is
// not ready names itself, never the path of an earlier failure with the
// same code (the install script looked for on that drive); a host path is
// written with "/" throughout, also where it does not exist.
TEST_F(RunLogTest, AnErrorRecordNamesThePathOfItsOwnError) {
  const std::string keys =
      "1\rq\r\x1b\x1b"           // choice 1 from drive Q, which is not mapped; Esc, Esc
      "1\r\x1b"                  // choice 1 looks for its script on Q
      "3\rq\r\x1b\x1b"           // choice 3 from Q again
      "3\ra\rc\ra\\b\r\x1b\x1b"  // a directory whose parent is missing
      "5\r";
  const RunResult r = Run({"--log", (dir_.path() / "run.log").string()}, keys);
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> errors;
  for (const std::string& line : LogLines(dir_.path() / "run.log")) {
    if (line.rfind("error ", 0) == 0) errors.push_back(line);
  }
  const std::string not_ready =
      "error code=15 message=" + Quoted(13) + " path=Q: reason=\"no such drive\"";
  EXPECT_EQ(
      errors,
      (std::vector<std::string>{
          not_ready,
          "error code=2 message=" + Quoted(10) + " path=Q:INSTALL.SCR reason=\"no such drive\"",
          not_ready,
          "error code=3 message=" + Quoted(11) +
              " path=\"C:\\\\A\\\\B\" host=OUT/C/A/B reason=\"No such file or directory\"",
      }));
}

TEST_F(RunLogTest, StrictTellsWhetherEveryChoiceWentThrough) {
  struct Case {
    const char* what;
    std::string keys;
    bool missing_file;
    int strict;  // the exit status with --strict; without it always 0
  } cases[] = {
      {"nothing chosen", "5\r", false, 0},
      {"a whole installation", "1\ra\rc\rqel\r\r5\r", false, 0},
      {"a missing file", "1\ra\rc\rqel\r\r5\r", true, 1},
      {"Esc at the source prompt",
       "1\r\x1b"
       "5\r",
       false, 1},
      {"the end of the input at the completion screen", "1\ra\rc\rqel\r", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_ / "C");
    fs::create_directories(out_ / "C");
    if (c.missing_file) fs::rename(out_ / "disk1" / "QEL.EXE", dir_.path() / "QEL.EXE");
    EXPECT_EQ(Run({"--strict"}, c.keys).exit_code, c.strict);
    fs::remove_all(out_ / "C");
    fs::create_directories(out_ / "C");
    EXPECT_EQ(Run({}, c.keys).exit_code, 0);
    if (c.missing_file) fs::rename(dir_.path() / "QEL.EXE", out_ / "disk1" / "QEL.EXE");
  }
}

TEST_F(RunLogTest, StartDiagnosticsGoToStandardErrorAfterTheScreen) {
  const fs::path msg = out_ / "disk1" / "QELMSG.MSG";
  const std::string not_read =
      "qelutil: the message file A:QELMSG.MSG was not read (host path " + msg.string() + "): ";
  // A message file that is read-only on the host cannot be opened for
  // reading and writing.
  fs::permissions(msg, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  RunResult r = Run({"--strict"}, "5\r");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, not_read + "Permission denied (read-only: no write permission for its owner)\n");
  EXPECT_EQ(r.out.find("qelutil"), std::string::npos);
  fs::remove(msg);
  r = Run({}, "5\r");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, not_read + "No such file or directory; " + kStartAdvice + "\n");

  // Each --drive path that is not there, named at start, reported at the
  // end; the drive is not ready meanwhile.
  const RunResult missing = RunQelutil({"--drive", "A=" + (dir_.path() / "nowhere").string(),
                                        "--drive", "C=" + (out_ / "C").string(), "--start", "C"},
                                       "", dir_.path().string());
  EXPECT_EQ(missing.err, "qelutil: warning: --drive A=" + (dir_.path() / "nowhere").string() +
                             ": No such file or directory; drive A is not ready until it is "
                             "there\nqelutil: the message file C:QELMSG.MSG was not read (host "
                             "path " +
                             (out_ / "C" / "QELMSG.MSG").string() +
                             "): No such file or directory; " + kStartAdvice + "\n");
  // A log that cannot be written is a bad command line.
  const RunResult bad_log = Run({"--log", (dir_.path() / "no" / "run.log").string()}, "5\r");
  EXPECT_EQ(bad_log.exit_code, 2);
  EXPECT_EQ(bad_log.err, "qelutil: --log " + (dir_.path() / "no" / "run.log").string() +
                             ": No such file or directory\n");
  EXPECT_EQ(bad_log.out, "");
}

}  // namespace
}  // namespace qel::test
