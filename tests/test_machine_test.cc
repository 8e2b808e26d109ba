// The test machine's fault link: every kind of host call can be made to
// fail, a kill stops a call from happening, and a late failure comes after
// the call was carried out.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/test_support.h"

namespace qel::test {
namespace {

using Fault = FaultyFileSystem::Fault;

// A machine with drive C mapped and current, so the bare name ONE.DAT resolves there. The file's
// 1000 bytes let a read of 10 come back whole, and the label file gives the label case something
// to match.
struct MachineWithFiles : TestMachine {
  MachineWithFiles() {
    c = MapDrive('C');
    Start('C');
    WriteHostFile(c / "ONE.DAT", std::string(1000, 'x'));
    WriteHostFile(c / ".volume-label", "DISK\n");
  }
  std::filesystem::path c;
};

// Opens ONE.DAT through the whole chain; 0 when it cannot.
std::uint16_t OpenOne(TestMachine& m) {
  // 0 doubles as the failure value, so a case can tell a failed open by comparing the handle with
  // 0.
  std::uint16_t handle = 0;
  return m.observed.Open("ONE.DAT", handle) == host::kOk ? handle : 0;
}

// Each case runs twice, on a fresh machine each time: once without a fault, to show that the call
// itself works, and once with its own kind armed. That way a reported failure can only come from
// the fault.
TEST(TestMachineTest, EveryKindOfHostCallCanBeMadeToFail) {
  // Each call, made once through the top of the chain; true when it
  // reported a failure.
  const struct {
    HostCall call;
    std::function<bool(TestMachine&)> make;
  } cases[] = {
      {HostCall::kCreate,
       [](TestMachine& m) {
         std::uint16_t h = 0;
         const bool failed = m.observed.Create("NEW.DAT", h) != host::kOk;
         // A struck create leaves the error code in h, not a handle, so h is closed only after
         // success.
         if (!failed) m.observed.Close(h);
         return failed;
       }},
      {HostCall::kOpen,
       [](TestMachine& m) {
         const std::uint16_t h = OpenOne(m);
         if (h != 0) m.observed.Close(h);
         return h == 0;
       }},
      {HostCall::kClose, [](TestMachine& m) { return m.observed.Close(OpenOne(m)) != host::kOk; }},
      {HostCall::kDelete, [](TestMachine& m) { return m.observed.Delete("ONE.DAT") != host::kOk; }},
      {HostCall::kRename,
       [](TestMachine& m) { return m.observed.Rename("ONE.DAT", "TWO.DAT") != host::kOk; }},
      {HostCall::kSeek,
       [](TestMachine& m) {
         const std::uint16_t h = OpenOne(m);
         std::uint32_t at = 0;
         const bool failed = m.observed.Seek(h, 0, host::SeekOrigin::kEnd, at) != host::kOk;
         m.observed.Close(h);
         return failed;
       }},
      {HostCall::kRead,
       [](TestMachine& m) {
         const std::uint16_t h = OpenOne(m);
         char buffer[10];
         std::uint16_t moved = 0;
         // A transfer that reports success but moves fewer than 10 bytes counts as a failure too.
         const bool failed = m.observed.Read(h, buffer, 10, moved) != host::kOk || moved != 10;
         m.observed.Close(h);
         return failed;
       }},
      {HostCall::kWrite,
       [](TestMachine& m) {
         const std::uint16_t h = OpenOne(m);
         std::uint16_t moved = 0;
         const bool failed = m.observed.Write(h, "abc", 3, moved) != host::kOk || moved != 3;
         m.observed.Close(h);
         return failed;
       }},
      {HostCall::kTruncate,
       [](TestMachine& m) {
         const std::uint16_t h = OpenOne(m);
         std::uint16_t moved = 0;
         // The fault layer files a write of zero bytes under kTruncate, not kWrite, so this is how
         // that kind is reached.
         const bool failed = m.observed.Write(h, "", 0, moved) != host::kOk;
         m.observed.Close(h);
         return failed;
       }},
      {HostCall::kFlush,
       [](TestMachine& m) {
         const std::uint16_t h = OpenOne(m);
         const bool failed = m.observed.Flush(h) != host::kOk;
         m.observed.Close(h);
         return failed;
       }},
      {HostCall::kGetTime,
       [](TestMachine& m) {
         const std::uint16_t h = OpenOne(m);
         std::int64_t t = 0;
         const bool failed = m.observed.GetFileTime(h, t) != host::kOk;
         m.observed.Close(h);
         return failed;
       }},
      {HostCall::kSetTime,
       [](TestMachine& m) {
         const std::uint16_t h = OpenOne(m);
         const bool failed = m.observed.SetFileTime(h, 1000000000) != host::kOk;
         m.observed.Close(h);
         return failed;
       }},
      {HostCall::kFind,
       [](TestMachine& m) {
         host::SearchState state{};
         host::FoundFile found;
         return m.observed.FindFirst("*.DAT", state, found) != host::kOk;
       }},
      {HostCall::kDirectory,
       [](TestMachine& m) { return m.observed.MakeDirectory("SUB") != host::kOk; }},
      {HostCall::kFreeSpace,
       [](TestMachine& m) {
         std::uint64_t bytes = 0;
         return m.observed.FreeSpace(0, bytes) != host::kOk;
       }},
      {HostCall::kLabel,
       [](TestMachine& m) {
         // This call has no error code; false is its only way to fail. The eleven question marks
         // are meant to fit the label on drive C, so false here points to the fault.
         return !m.observed.MatchVolumeLabel(
             3, {'?', '?', '?', '?', '?', '?', '?', '?', '?', '?', '?'});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HostCallName(c.call));
    {
      MachineWithFiles m;
      EXPECT_FALSE(c.make(m)) << "the call works without a fault";
    }
    {
      MachineWithFiles m;
      // The mask limits the count to the kind under test. The opens and closes around the call do
      // not use up number 1, and Calls() must end at exactly 1.
      m.faults.FaultAt(1, Fault::kFail, CallSet(c.call));
      EXPECT_TRUE(c.make(m));
      EXPECT_TRUE(m.faults.Struck());
      EXPECT_EQ(m.faults.Calls(), 1);
    }
  }
}

TEST(TestMachineTest, AKillEndsTheRunAtTheChosenCallAndAfterCarriesItOut) {
  MachineWithFiles m;
  // The delete of ONE.DAT is call 1 and passes; the delete of TWO.DAT is call 2 and throws before
  // anything reaches the host.
  m.faults.FaultAt(2, Fault::kKill, CallSet(HostCall::kDelete));
  EXPECT_EQ(m.observed.Delete("ONE.DAT"), host::kOk);
  WriteHostFile(m.c / "TWO.DAT", "2");
  EXPECT_THROW(m.observed.Delete("TWO.DAT"), Killed);
  EXPECT_TRUE(std::filesystem::exists(m.c / "TWO.DAT")) << "a killed call does not happen";

  // Arming again has to start the count anew, since the two deletes above would otherwise have
  // gone past number 1 already.
  m.faults.FaultAt(1, Fault::kAfter, CallSet(HostCall::kDelete));
  EXPECT_NE(m.observed.Delete("TWO.DAT"), host::kOk);
  EXPECT_FALSE(std::filesystem::exists(m.c / "TWO.DAT")) << "the call was carried out";
}

}  // namespace
}  // namespace qel::test
