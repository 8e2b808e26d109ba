// The log file's lines as they reach the file, and the last record that a
// signal ending the process writes.
#include "platform/linux/log_file.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/test_support.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using qel::test::ReadHostFile;
using qel::test::TempDir;

// The first Write comes before Open and must leave no trace: the text compared below holds just
// the two later lines, each closed by one LF that Write adds.
TEST(LogFileTest, LinesGoToTheFileWholeAndInOrder) {
  TempDir dir;
  const fs::path path = dir.path() / "run.log";
  LogFile log;
  EXPECT_FALSE(log.Writing());
  log.Write("before the file is open");
  std::string error;
  ASSERT_TRUE(log.Open(path.string(), error)) << error;
  EXPECT_TRUE(log.Writing());
  log.Write("2026-01-31T12:00:00.000Z start version=1");
  log.Write("2026-01-31T12:00:00.001Z end status=0");
  EXPECT_EQ(ReadHostFile(path),
            "2026-01-31T12:00:00.000Z start version=1\n2026-01-31T12:00:00.001Z end status=0\n");

  LogFile unopened;
  // The parent directory does not exist, so the open fails; the error must carry the path as given
  // and the system's own reason, and the log must still report that it writes nowhere.
  const fs::path missing = dir.path() / "none" / "run.log";
  EXPECT_FALSE(unopened.Open(missing.string(), error));
  EXPECT_EQ(error, "--log " + missing.string() + ": No such file or directory");
  EXPECT_FALSE(unopened.Writing());
}

// Checks the form alone, such as three digits of milliseconds and the closing Z, not that the time
// is right.
TEST(LogFileTest, TimeStampsAreUtcToTheMillisecond) {
  EXPECT_TRUE(
      std::regex_match(LogTimeStamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << LogTimeStamp();
}

// Calls WriteEndingRecord directly instead of raising the signal, so the test process lives on to
// read the file. The status is 128 plus the signal's number: SIGTERM is 15, hence 143.
TEST(LogFileTest, ASignalWritesTheLastRecordPreparedOnce) {
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  struct Case {
    const char* what;
    // Null means that no call is made, while "" is a call with empty fields, which still yields a
    // record, without a trailing space.
    const char* prepared[2];  // the fields of each PrepareEndingRecord, or null
    bool cancelled;
    int signal_number;
    const char* written;  // after the time stamp, "" for nothing
  } cases[] = {
      {"nothing prepared", {nullptr, nullptr}, false, SIGTERM, ""},
      {"prepared",
       {"operations=0", nullptr},
       false,
       SIGTERM,
       "end signal=SIGTERM status=143 operations=0\n"},
      {"the latest fields",
       {"operations=0", "operations=1 completed=1"},
       false,
       SIGINT,
       "end signal=SIGINT status=130 operations=1 completed=1\n"},
      {"empty fields", {"", nullptr}, false, SIGHUP, "end signal=SIGHUP status=129\n"},
      {"cancelled", {"operations=0", nullptr}, true, SIGTERM, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir.path() / "run.log";
    // A new log for each case: the record written in the case before must not keep this one from
    // preparing and writing its own.
    LogFile log;
    std::string error;
    ASSERT_TRUE(log.Open(path.string(), error)) << error;
    for (const char* fields : c.prepared) {
      if (fields != nullptr) log.PrepareEndingRecord(fields);
    }
    if (c.cancelled) log.CancelEndingRecord();
    WriteEndingRecord(c.signal_number);
    WriteEndingRecord(c.signal_number);  // one last record however many signals come
    const std::string text = ReadHostFile(path);
    // The stamp varies from run to run, so it is cut off before the comparison; a second record
    // would remain in the text and fail it.
    EXPECT_EQ(std::regex_replace(text, stamp, ""), c.written);
    if (*c.written != '\0') {
      EXPECT_TRUE(std::regex_search(text, stamp)) << text;
    }
  }
}

}  // namespace
}  // namespace host
