// Reading the fields of a log line back, and what the run's record counts
// for --strict.
#include "shell/run_record.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/linux/log_file.h"
#include "tests/test_support.h"

namespace qel {
namespace {

TEST(RunRecordTest, FieldsAreReadBackAsWritten) {
  // Covers an unquoted value, each escape, and \x without hex digits, where only the backslash is
  // lost and "xZZ" remains.
  const auto f = ParseEventFields(
      "code=5 message=\"Disk \\\"full\\\"\" path=\"C:\\\\QEL\" bytes=\"\\x01\\xC9\" odd=\"\\xZZ\"");
  EXPECT_EQ(f.at("code"), "5");
  EXPECT_EQ(f.at("message"), "Disk \"full\"");
  EXPECT_EQ(f.at("path"), "C:\\QEL");
  EXPECT_EQ(f.at("bytes"), std::string("\x01\xC9", 2));
  EXPECT_EQ(f.at("odd"), "xZZ");
  EXPECT_TRUE(ParseEventFields("").empty());
}

// Each case changes one thing, so that a single condition of Clean decides it. In the error and
// missing-file cases the choice still completes, which keeps chosen and completed equal at 1; in
// the message-file case both are 0.
TEST(RunRecordTest, ARunIsCleanWhenEveryChoiceCompletedWithoutErrors) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> events;
    bool clean;
  } cases[] = {
      {"nothing chosen", {}, true},
      {"completed", {{"chosen", "choice=1"}, {"completed", "choice=1"}}, true},
      {"ended early", {{"chosen", "choice=1"}, {"ended", "choice=1"}}, false},
      {"an error", {{"chosen", "choice=3"}, {"error", "code=5"}, {"completed", "choice=3"}}, false},
      {"a missing file",
       {{"chosen", "choice=1"}, {"file", "result=missing"}, {"completed", "choice=1"}},
       false},
      {"an installed file",
       {{"chosen", "choice=1"}, {"file", "result=installed"}, {"completed", "choice=1"}},
       true},
      {"no message file", {{"messages", "result=not-read path=C:QELMSG.MSG"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new record for each case, as counts are never reset; without a file it still counts.
    RunRecord log;
    for (const auto& [kind, fields] : c.events) log.Record(kind, fields);
    EXPECT_EQ(log.Clean(), c.clean);
  }
}

// The records reach the log file stamped, one a line, and a signal before
// the end writes the summary's counts of the records so far.
TEST(RunRecordTest, RecordsGoToTheLogFileAndASignalWritesTheCountsSoFar) {
  // The pattern takes in the space after the stamp, so that what remains of each line starts with
  // its kind.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended" : "signalled");
    qel::test::TempDir dir;
    const std::filesystem::path path = dir.path() / "run.log";
    host::LogFile file;
    std::string error;
    ASSERT_TRUE(file.Open(path.string(), error)) << error;
    RunRecord log(&file);
    EXPECT_TRUE(log.Kept());
    // Called before the first event, so each later Record hands the file fresh counts.
    log.WriteLastRecordOnSignal();
    log.Record("chosen", "choice=1");
    log.Record("file", "result=installed source=A:README.TXT");
    // Empty fields add no space after the kind, hence the bare "declined" expected below.
    log.Record("declined", "");
    if (ended) log.End(0);
    // Called directly rather than by raising the signal, so the test process lives on to read the
    // file. After End it must add nothing; otherwise it writes status 130, which is 128 + 2 for
    // SIGINT, and ended-early=1 from one chosen and none completed.
    host::WriteEndingRecord(SIGINT);
    EXPECT_EQ(std::regex_replace(qel::test::ReadHostFile(path), stamp, ""),
              std::string("chosen choice=1\n"
                          "file result=installed source=A:README.TXT\n"
                          "declined\n") +
                  (ended ? "end status=0\n"
                         : "end signal=SIGINT status=130 operations=1 completed=0 ended-early=1 "
                           "installed=1 in-place=0 missing=0 refused=0 declined=1 errors=0\n"));
  }
  // With neither a file nor KeepReport, no line is kept anywhere, so Kept is false.
  RunRecord counted_only;
  EXPECT_FALSE(counted_only.Kept());
}

}  // namespace
}  // namespace qel
