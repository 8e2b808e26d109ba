// Reading the fields of a log line back, and what the run's record counts
// for --strict.
#include "platform/linux/run_log.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(RunRecordTest, FieldsAreReadBackAsWritten) {
  // After C++ unescaping the parser sees message="Disk \"full\"" and bytes="\x01\xC9", with the
  // backslashes still in place.
  const auto f = ParseEventFields(
      "code=5 message=\"Disk \\\"full\\\"\" path=\"C:\\\\QEL\" bytes=\"\\x01\\xC9\" odd=\"\\xZZ\"");
  EXPECT_EQ(f.at("code"), "5");
  EXPECT_EQ(f.at("message"), "Disk \"full\"");
  EXPECT_EQ(f.at("path"), "C:\\QEL");
  EXPECT_EQ(f.at("bytes"), std::string("\x01\xC9", 2));
  // ZZ is not hexadecimal, so the backslash just yields the character after it, the x, and ZZ
  // follows as plain text.
  EXPECT_EQ(f.at("odd"), "xZZ");
  EXPECT_TRUE(ParseEventFields("").empty());
}

TEST(RunRecordTest, ARunIsCleanWhenEveryChoiceCompletedWithoutErrors) {
  struct Case {
    const char* what;
    // Kind and fields of each event, passed to Record in this order. Where an error or a missing
    // file is recorded, chosen and completed still balance, so that event alone must make the run
    // unclean.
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
    // Open is not called, so the events are counted and no line is written.
    RunLog log;
    for (const auto& [kind, fields] : c.events) log.Record(kind, fields);
    EXPECT_EQ(log.Clean(), c.clean);
  }
}

}  // namespace
}  // namespace host
