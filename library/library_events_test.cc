// The events a library change records for the run's log: begun, committed,
// put back or unchanged, and an interrupted change put back by the next run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dos/dos.h"
#include "library/library_change.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::ReadHostFile;
using test::TestMachine;
using test::WriteHostFile;

// Keeps each record as one owned string, kind and fields joined by a space, in the order received.
// The tests compare the whole list, so a missing, extra or reordered record fails them.
class RecordingLog : public host::EventLog {
 public:
  void Record(std::string_view kind, std::string_view fields) override {
    lines.push_back(std::string(kind) + " " + std::string(fields));
  }
  std::vector<std::string> lines;
};

class LibraryEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = m_.MapDrive('C');
    m_.Start('C');
    original_ = std::string(12 * 512, 'o');
    WriteHostFile(c_ / "QELLIB.LIB", original_);
  }
  // Overwrites blocks 6 to 8 of the library during the change.
  void Write(UtilityState& s) {
    Word handle = 0;
    Integer error = 0;
    ASSERT_FALSE(s.dos.FOPEN("QELLIB.LIB", handle, error).Failed());
    const std::string data(3 * 512, 'n');
    EXPECT_FALSE(WriteLibraryBlocks(s, handle, data.data(), 6, 3, error).Failed());
    s.dos.FCLOSE(handle, error);
  }

  TestMachine m_;
  std::filesystem::path c_;
  std::string original_;
  RecordingLog log_;
  // Declared last because it is built from parts of m_ and the address of log_, which must exist
  // before it and outlive it.
  host::Host logged_{m_.observed, m_.keyboard, m_.screen, m_.clock, &log_};
};

TEST_F(LibraryEventsTest, EachChangeRecordsHowItEnded) {
  Dos dos(logged_);
  UtilityState s(dos);
  ASSERT_TRUE(BeginLibraryChange(s, "QELLIB.LIB"));
  EXPECT_TRUE(EndLibraryChange(s, ChangeEnd::kKeep));
  ASSERT_TRUE(BeginLibraryChange(s, "QELLIB.LIB"));
  Write(s);
  EXPECT_TRUE(EndLibraryChange(s, ChangeEnd::kPutBack));
  EXPECT_EQ(ReadHostFile(c_ / "QELLIB.LIB"), original_);
  ASSERT_TRUE(BeginLibraryChange(s, "QELLIB.LIB"));
  Write(s);
  EXPECT_TRUE(EndLibraryChange(s, ChangeEnd::kKeep));
  const std::string begun = "library library=QELLIB.LIB result=begun blocks=12";
  EXPECT_EQ(log_.lines, (std::vector<std::string>{
                            begun,
                            "library library=QELLIB.LIB result=unchanged",
                            begun,
                            "library library=QELLIB.LIB result=put-back",
                            begun,
                            "library library=QELLIB.LIB result=committed",
                        }));
}

TEST_F(LibraryEventsTest, TheNextRunRecordsTheInterruptedChangeItPutsBack) {
  {
    Dos dos(logged_);
    UtilityState s(dos);
    ASSERT_TRUE(BeginLibraryChange(s, "QELLIB.LIB"));
    Write(s);
    // The process dies here: the change is never ended.
    Integer error = 0;
    s.dos.FCLOSE(s.LibraryChange.lock, error);
    s.LibraryChange = LibraryChangeState{};
  }
  ASSERT_TRUE(std::filesystem::exists(c_ / ".QELLIB.LIB.qel-journal"));
  log_.lines.clear();
  Dos dos(logged_);
  UtilityState next(dos);
  EXPECT_TRUE(RecoverLibrary(next, "QELLIB.LIB"));
  EXPECT_EQ(ReadHostFile(c_ / "QELLIB.LIB"), original_);
  EXPECT_EQ(log_.lines, (std::vector<std::string>{
                            "journal library=QELLIB.LIB journal=QELLIB.LIB|J result=put-back",
                        }));
}

// A library the host cannot lock (a file system without locks) is changed
// without the lock, and the log says so; another holder still refuses the
// change before it writes anything.
TEST_F(LibraryEventsTest, ALibraryTheHostCannotLockIsChangedWithoutTheLock) {
  Dos dos(logged_);
  UtilityState s(dos);
  m_.faults.FaultFrom(1, test::FaultyFileSystem::Fault::kFail, test::CallSet(test::HostCall::kLock),
                      host::kInvalidFunction);
  ASSERT_TRUE(BeginLibraryChange(s, "QELLIB.LIB"));
  Write(s);
  EXPECT_TRUE(EndLibraryChange(s, ChangeEnd::kKeep));
  EXPECT_EQ(ReadHostFile(c_ / "QELLIB.LIB"),
            original_.substr(0, 6 * 512) + std::string(3 * 512, 'n') + original_.substr(9 * 512));
  ASSERT_GE(log_.lines.size(), 2u);
  EXPECT_EQ(log_.lines[0], "lock path=QELLIB.LIB result=unavailable");
  m_.faults.FaultFrom(1, test::FaultyFileSystem::Fault::kFail, test::CallSet(test::HostCall::kLock),
                      host::kSharingViolation);
  m_.keyboard.Type("\x1b");
  EXPECT_FALSE(BeginLibraryChange(s, "QELLIB.LIB"));
}

}  // namespace
}  // namespace qel
