// Unattended runs of the built program on the demo distribution: answer
// files (--answers) that answer each prompt by its name, the batch forms
// (--install, --update, --drivers), and what the log and the exit status
// say of what was declined or left unanswered.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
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

// The answers of a whole demo: choice 1 into C:\QEL, choice 3 and choice 4
// (the driver LASER.DRV) from drive B.
const std::vector<std::string> kWholeDemo = {
    "menu=1,3,4",         "source-drive=A",       "3.source-drive=B",   "4.source-drive=B",
    "target-drive=C",     "target-directory=QEL", "update-diskette=go", "another-diskette=no",
    "driver-diskette=go", "driver.LASER=yes",
};

// The same choices as keys typed through a pipe, the yes and no keys as
// an answer gives them.
const std::string kWholeDemoKeys =
    "1\ra\rc\rqel\r\r"
    "3\rb\rc\rqel\r\rN\r"
    "4\rb\rc\rqel\r\r1Y\r"
    "5\r";

class UnattendedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult built = BuildDemoDistribution(out_, dir_.path());
    ASSERT_EQ(built.exit_code, 0) << built.err;
    messages_ = ReadMessageFile(ReadHostFile(out_ / "disk1" / "QELMSG.MSG"));
  }
  Args Drives() const {
    return {
        "--drive", "A=" + (out_ / "disk1").string(), "--drive", "A=" + (out_ / "disk2").string(),
        "--drive", "A=" + (out_ / "disk3").string(), "--drive", "B=" + (out_ / "update").string(),
        "--drive", "C=" + (out_ / "C").string(),     "--start", "A"};
  }
  RunResult Run(Args extra, const std::string& keys = "") {
    Args args = Drives();
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQelutil(args, keys, dir_.path().string());
  }
  // Runs with an answer file of these lines, and a log.
  RunResult Answered(const std::vector<std::string>& lines, Args extra = {}) {
    std::string text = "# answers\n";
    for (const std::string& line : lines) text += line + "\n";
    WriteHostFile(dir_.path() / "answers.txt", text);
    extra.insert(extra.end(), {"--answers", (dir_.path() / "answers.txt").string(), "--log",
                               (dir_.path() / "run.log").string()});
    return Run(extra);
  }
  // The log's records without their time stamps.
  std::vector<std::string> Log() const {
    std::istringstream in(ReadHostFile(dir_.path() / "run.log"));
    return Records(in);
  }
  static std::vector<std::string> Records(std::istream& in) {
    std::vector<std::string> records;
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      records.push_back(std::regex_replace(line, stamp, ""));
    }
    return records;
  }
  static int Count(const std::vector<std::string>& records, const std::string& start) {
    return static_cast<int>(
        std::count_if(records.begin(), records.end(),
                      [&](const std::string& r) { return r.rfind(start, 0) == 0; }));
  }
  // Every file under a directory, with its bytes.
  static std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      tree[item.path().string()] = item.is_directory() ? "" : ReadHostFile(item.path());
    }
    return tree;
  }
  void FreshTarget() {
    fs::remove_all(out_ / "C");
    fs::create_directories(out_ / "C");
  }

  TempDir dir_;
  fs::path out_ = dir_.path() / "demo";
  std::array<std::string, 104> messages_;
};

// Complete answers reach every completion screen, with the screens that
// the same answers typed as keys give, byte for byte.
TEST_F(UnattendedTest, CompleteAnswersReachTheCompletionScreens) {
  const RunResult answered = Answered(kWholeDemo, {"--strict"});
  EXPECT_EQ(answered.exit_code, 0) << answered.err;
  EXPECT_EQ(answered.err, "");
  for (int completion : {69, 71, 72}) {
    EXPECT_NE(answered.out.find(messages_[completion]), std::string::npos) << completion;
  }
  const std::vector<std::string> log = Log();
  EXPECT_EQ(Count(log, "completed choice="), 3);
  EXPECT_EQ(Count(log, "answer prompt="), 18);  // the menu four times, 3, 5 and 6 in the choices
  EXPECT_EQ(Count(log, "answer prompt=driver.LASER.DRV value=yes choice=4"), 1);
  EXPECT_EQ(log.back(), "end status=0");

  FreshTarget();
  const RunResult typed = Run({}, kWholeDemoKeys);
  EXPECT_EQ(typed.exit_code, 0);
  EXPECT_EQ(Visible(answered.out), Visible(typed.out));
}

// --answers stands in a response file as on the command line.
TEST_F(UnattendedTest, AnAnswerFileMayBeNamedInAResponseFile) {
  std::string text;
  for (const std::string& line : kWholeDemo) text += line + "\n";
  WriteHostFile(dir_.path() / "answers.txt", text);
  WriteHostFile(
      dir_.path() / "run.rsp",
      "# unattended\n--answers " + (dir_.path() / "answers.txt").string() + "\n--strict\n");
  const RunResult r = Run({"@" + (dir_.path() / "run.rsp").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(messages_[72]), std::string::npos);
}

// Each answer left out ends the run at its prompt: the prompt's name and
// its screen on standard error, a record in the log, exit status 1 (with
// or without --strict), and the screen as far as the prompt.
TEST_F(UnattendedTest, EachMissingAnswerEndsTheRunAtItsPrompt) {
  const struct {
    const char* left_out;
    const char* prompt;
    const char* screen;
    std::string shown;  // the end of the screen
  } cases[] = {
      {"menu=1,3,4", "menu", "the main menu", messages_[98]},
      {"source-drive=A", "source-drive", "choice 1, the source drive prompt", messages_[32]},
      {"target-drive=C", "target-drive", "choice 1, the target drive prompt", messages_[35]},
      {"target-directory=QEL", "target-directory", "choice 1, the target directory prompt", "C:\\"},
      {"update-diskette=go", "update-diskette", "choice 3, the prompt for the update diskette",
       messages_[86] + "\r\n"},
      {"another-diskette=no", "another-diskette",
       "choice 3, the question whether another update diskette follows",
       messages_[91] + " " + messages_[20]},
      {"driver-diskette=go", "driver-diskette", "choice 4, the prompt for the driver diskette",
       messages_[103]},
      {"driver.LASER=yes", "driver", "choice 4, the list of driver files: LASER.DRV VGA.DRV",
       "<1 - 3> :"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left_out);
    FreshTarget();
    std::vector<std::string> lines = kWholeDemo;
    lines.erase(std::find(lines.begin(), lines.end(), c.left_out));
    const RunResult r = Answered(lines);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("qelutil: no answer for the prompt ") + c.prompt + " (" +
                         c.screen + "): the run ends there\n");
    ASSERT_GE(r.out.size(), c.shown.size());
    EXPECT_EQ(Visible(r.out.substr(r.out.size() - c.shown.size())), Visible(c.shown));
    const std::vector<std::string> log = Log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3].rfind(std::string("unanswered prompt=") + c.prompt, 0), 0u)
        << log[log.size() - 3];
    EXPECT_EQ(log.back(), "end status=1");
  }
}

// The same answers twice into one target: the second run meets the
// question whether to replace the library, which replace-library answers.
TEST_F(UnattendedTest, TheSecondRunIntoOneTargetIsAskedToReplaceTheLibrary) {
  const std::vector<std::string> install = {"menu=1", "source-drive=A", "target-drive=C",
                                            "target-directory=QEL"};
  ASSERT_EQ(Answered(install, {"--strict"}).exit_code, 0);
  const fs::path library = out_ / "C" / "QEL" / "QELLIB.LIB";
  const std::string first = ReadHostFile(library);

  std::vector<std::string> no = install;
  no.push_back("replace-library=no");
  const RunResult declined = Answered(no, {"--strict"});
  EXPECT_EQ(declined.exit_code, 1) << "the choice ended early";
  EXPECT_EQ(declined.err, "");
  std::vector<std::string> log = Log();
  EXPECT_EQ(Count(log, "declined prompt=replace-library choice=1 library=QELLIB.LIB"), 1);
  EXPECT_EQ(Count(log, "ended choice=1 at=replace-library"), 1);
  EXPECT_EQ(Count(log,
                  "summary operations=1 completed=0 ended-early=1 installed=3 in-place=0 "
                  "missing=0 refused=0 declined=1 errors=0 clean=no"),
            1);
  EXPECT_TRUE(ReadHostFile(library) == first);

  std::vector<std::string> yes = install;
  yes.push_back("replace-library=yes");
  const RunResult replaced = Answered(yes, {"--strict"});
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  log = Log();
  EXPECT_EQ(Count(log, "answer prompt=replace-library value=yes choice=1"), 1);
  EXPECT_EQ(Count(log, "completed choice=1"), 1);
  EXPECT_TRUE(ReadHostFile(library) == first) << "the same library, made again";

  const RunResult unanswered = Answered(install, {"--strict"});
  EXPECT_EQ(unanswered.exit_code, 1);
  EXPECT_EQ(unanswered.err,
            "qelutil: no answer for the prompt replace-library (choice 1, the question whether "
            "to replace the library QELLIB.LIB): the run ends there\n");
}

// What was declined is recorded and counted: a driver declined still
// lets choice 4 complete (exit 0 under --strict); a diskette not waited
// for ends choice 1 early (exit 1).
TEST_F(UnattendedTest, DeclinedThingsAreRecordedAndCounted) {
  ASSERT_EQ(Answered(kWholeDemo).exit_code, 0);
  const RunResult declined =
      Answered({"menu=4", "source-drive=B", "target-drive=C", "target-directory=QEL",
                "driver-diskette=go", "driver.LASER=no", "driver.VGA=no"},
               {"--strict"});
  EXPECT_EQ(declined.exit_code, 0);
  std::vector<std::string> log = Log();
  EXPECT_EQ(Count(log, "declined prompt=driver choice=4"), 1);
  EXPECT_EQ(Count(log, "completed choice=4"), 1);
  EXPECT_EQ(Count(log,
                  "summary operations=1 completed=1 ended-early=0 installed=0 in-place=0 "
                  "missing=0 refused=0 declined=1 errors=0 clean=yes"),
            1);

  FreshTarget();
  fs::remove_all(out_ / "disk3");
  const RunResult ended = Answered(
      {"menu=1", "source-drive=A", "target-drive=C", "target-directory=QEL", "diskette=end"},
      {"--strict"});
  EXPECT_EQ(ended.exit_code, 1);
  log = Log();
  EXPECT_EQ(Count(log, "answer prompt=diskette value=end choice=1"), 1);
  EXPECT_EQ(Count(log, "declined prompt=diskette choice=1 label=\"QEL DISK 3\""), 1);
  EXPECT_EQ(Count(log, "ended choice=1 at=diskette"), 1);
}

// The batch forms run one choice each, their records on standard output
// and no screen, with the exit status of --strict.
TEST_F(UnattendedTest, TheBatchFormsRunOneChoiceEach) {
  const struct {
    const char* what;
    Args args;
    int status;
    const char* err;
  } cases[] = {
      {"install", {"--install", "A:C:\\QEL"}, 0, ""},
      {"install again",
       {"--install", "A:C:/QEL"},
       1,
       "qelutil: no answer for the prompt replace-library (choice 1, the question whether to "
       "replace the library QELLIB.LIB): the run ends there\n"},
      {"install again, no", {"--install", "A:C:QEL", "--replace-library", "no"}, 1, ""},
      {"install again, yes", {"--install", "A:C:\\QEL", "--replace-library", "yes"}, 0, ""},
      {"update", {"--update", "B:C:\\QEL"}, 0, ""},
      {"drivers", {"--drivers", "B:C:\\QEL", "--driver", "LASER", "--driver", "vga.drv"}, 0, ""},
      {"drivers, none named",
       {"--drivers", "B:C:\\QEL"},
       1,
       "qelutil: no answer for the prompt driver (choice 4, the list of driver files: LASER.DRV "
       "VGA.DRV): the run ends there\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Tree(out_ / "C");
    const RunResult r = Run(c.args, "5\r");
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err, c.err);
    // A prompt left unanswered is found before anything is changed.
    if (*c.err != '\0') {
      EXPECT_TRUE(Tree(out_ / "C") == before);
      EXPECT_NE(r.out.find(" changed=nothing\n"), std::string::npos) << r.out;
    }
    std::istringstream out(r.out);
    const std::vector<std::string> records = Records(out);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().rfind("start version=", 0), 0u);
    EXPECT_EQ(records.back(), "end status=" + std::to_string(c.status));
    EXPECT_EQ(r.out.find(messages_[98]), std::string::npos) << "no screen";
  }
  const std::string library = ReadHostFile(out_ / "C" / "QEL" / "QELLIB.LIB");
  EXPECT_NE(library.find("CHARTS"), std::string::npos);

  // A batch dry run: the report alone.
  const auto before = Tree(out_ / "C");
  const RunResult dry = Run({"--install", "A:C:\\QEL", "--replace-library", "yes", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0);
  std::istringstream report(dry.out);
  const std::vector<std::string> lines = Records(report);
  EXPECT_EQ(std::count(dry.out.begin(), dry.out.end(), '\n'), static_cast<long>(lines.size()));
  EXPECT_EQ(Count(lines, "change action=replaced path=\"C:\\\\QEL\\\\"), 7);
  EXPECT_EQ(Count(lines, "start "), 0) << "the report names what the run changes";
  EXPECT_TRUE(Tree(out_ / "C") == before);

  // --screens draws the screens as well.
  const RunResult shown = Run({"--update", "B:C:\\QEL", "--screens"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_NE(shown.out.find(messages_[71]), std::string::npos);
  EXPECT_NE(shown.out.find(" end status=0\n"), std::string::npos);
}

TEST_F(UnattendedTest, ABadAnswerFileOrBatchFormIsABadCommandLine) {
  WriteHostFile(dir_.path() / "bad.txt", "menu=1\nsource-drive=AB\n");
  const struct {
    Args args;
    std::string err;
  } cases[] = {
      {{"--answers", (dir_.path() / "bad.txt").string()},
       "qelutil: --answers " + (dir_.path() / "bad.txt").string() +
           ": line 2: 'source-drive': 'AB' is not an answer; expected a drive letter A to Z\n"},
      {{"--answers", (dir_.path() / "none.txt").string()},
       "qelutil: --answers " + (dir_.path() / "none.txt").string() +
           ": No such file or directory\n"},
      {{"--install", "A:C"},
       "qelutil: --install 'A:C': expected X:Y:\\DIR with the source drive "
       "X, the target drive Y and the directory\n"},
      {{"--install", "A:Q:\\QEL"}, "qelutil: --install: drive Q is not mapped\n"},
      {{"--install", "A:C:\\QEL", "--update", "B:C:\\QEL"},
       "qelutil: --update: one batch form at a time\n"},
      {{"--replace-library", "yes"}, "qelutil: --replace-library goes with --install\n"},
      {{"--install", "A:C:\\QEL", "--driver", "X"}, "qelutil: --driver goes with --drivers\n"},
      {{"--screens"}, "qelutil: --screens goes with --install, --update or --drivers\n"},
      {{"--install", "A:C:\\Q.EL"},
       "qelutil: --install: '1.target-directory': 'Q.EL' is not an answer; expected a directory "
       "of at most 37 of the characters the prompt takes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace qel::test
