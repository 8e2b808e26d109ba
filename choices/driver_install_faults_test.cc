// Choice 4 under failing and interrupted file transfers: whichever read or
// write of a whole driver installation fails, falls short or is the last
// one before the process is killed, the library afterwards (once it has
// been opened again) is either the old library byte for byte or the
// finished new one, and never a library that lost an entry's data.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "choices/driver_install.h"
#include "library/library_change.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::FaultyFileSystem;
using test::LibraryBuilder;
using test::ReadHostFile;
using test::TestMachine;
using test::WriteHostFile;

// A library whose entries OLD1 and OLD2 the driver replaces, with entries
// before, between and after them, so that removal, compaction and merge
// all move data (B and OLD2 take runs of more than 20 blocks).
LibraryBuilder Library() {
  return LibraryBuilder().Add("A", 5).Add("OLD1", 3).Add("B", 25).Add("OLD2", 4).Add("C", 2);
}
LibraryBuilder Driver() { return LibraryBuilder().Add("OLD1", 2).Add("OLD2", 22); }

class DriverInstallFaultsTest : public ::testing::Test {
 protected:
  // A fresh machine with the library on C and the driver on A.
  struct Machine {
    Machine() : Machine(Library(), Driver()) {}
    Machine(const LibraryBuilder& library, const LibraryBuilder& driver) {
      a = m.MapDrive('A');
      c = m.MapDrive('C');
      m.Start('C');
      m.SetMessages();
      m.state.SourceDrive = 'A';
      m.state.ActionLabel.assign(m.messages[65]);
      WriteHostFile(a / "NEW.DRV", driver.Image());
      WriteHostFile(c / "PRODUCT.LIB", library.Image());
    }
    // Enter at the diskette prompt, yes to the only driver file, yes to the
    // confirmation; every error display after that is left with Esc.
    void Run() {
      m.keyboard.Type("\rYY");
      RunDriverInstall(m.state);
    }
    std::string LibraryNow() const { return ReadHostFile(c / "PRODUCT.LIB"); }
    bool JournalLeft() const { return std::filesystem::exists(c / ".PRODUCT.LIB.qel-journal"); }

    TestMachine m;
    std::filesystem::path a, c;
  };

  static std::string Finished() {
    Machine clean;
    clean.Run();
    return clean.LibraryNow();
  }
};

TEST_F(DriverInstallFaultsTest, TheFinishedLibraryHoldsTheOtherEntriesAndTheDriversOnes) {
  const std::string finished = Finished();
  const LibraryDirectory d = test::DirectoryOf(finished);
  ASSERT_EQ(d.Count(), 5);
  const struct {
    const char* name;
    int first, end;
  } expected[] = {{"A", 6, 11}, {"B", 11, 36}, {"C", 36, 38}, {"OLD1", 38, 40}, {"OLD2", 40, 62}};
  for (int k = 1; k <= 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(d.Slot(k).EntryName.view(), expected[k - 1].name);
    EXPECT_EQ(d.Slot(k).FirstBlock, expected[k - 1].first);
    EXPECT_EQ(d.Slot(k).EndBlock, expected[k - 1].end);
    const int blocks = expected[k - 1].end - expected[k - 1].first;
    EXPECT_EQ(test::BlocksOf(finished, expected[k - 1].first, expected[k - 1].end),
              test::EntryData(expected[k - 1].name, blocks));
  }
  EXPECT_EQ(finished.size(), 62u * 512);
}

// The room test before the first change counts what the library grows (17
// blocks) and what its journal may take (88 blocks, its seals and
// header-area hashes included), so that a drive with
// too little room is found out before anything is written, and one with
// just enough carries the whole installation through.
TEST_F(DriverInstallFaultsTest, TheRoomTestCountsTheJournal) {
  const std::string original = Library().Image();
  const std::string finished = Finished();
  const struct {
    int free_blocks;
    bool refused;
  } cases[] = {{104, true}, {105, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free_blocks);
    Machine run;
    run.m.files.SetCapacity('C', (45 + c.free_blocks) * 512);
    run.Run();
    EXPECT_EQ(run.LibraryNow() == original, c.refused);
    EXPECT_EQ(run.LibraryNow() == finished, !c.refused);
    EXPECT_EQ(run.m.screen.output.find(run.m.messages[14]) != std::string::npos, c.refused);
    EXPECT_FALSE(run.JournalLeft());
  }
}

TEST_F(DriverInstallFaultsTest, AFailureAtAnyReadOrWriteLeavesTheOldOrTheNewLibrary) {
  const std::string original = Library().Image();
  const std::string finished = Finished();
  for (auto fault : {FaultyFileSystem::Fault::kFail, FaultyFileSystem::Fault::kShort}) {
    int struck_runs = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(fault == FaultyFileSystem::Fault::kFail ? "failing" : "short") +
                   " call " + std::to_string(n));
      ASSERT_LT(n, 5000);
      Machine run;
      run.m.faults.FaultAt(n, fault);
      run.Run();
      const bool struck = run.m.faults.Struck();
      run.m.faults.FaultAt(0);
      EXPECT_FALSE(LibraryChangeActive(run.m.state));
      // The next opening of the library puts back whatever a failed
      // rollback may have left.
      static_cast<void>(RecoverLibrary(run.m.state, "PRODUCT.LIB"));
      const std::string now = run.LibraryNow();
      EXPECT_FALSE(run.JournalLeft());
      if (!struck) {
        EXPECT_EQ(now, finished);
        break;
      }
      ++struck_runs;
      EXPECT_TRUE(now == original) << "a failed installation leaves the library as it was";
    }
    EXPECT_GT(struck_runs, 30) << "the sweep reached the whole installation";
  }
}

TEST_F(DriverInstallFaultsTest, AKilledInstallationLeavesTheOldOrTheNewLibraryWhenReopened) {
  const std::string original = Library().Image();
  const std::string finished = Finished();
  int killed_runs = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    ASSERT_LT(n, 5000);
    Machine run;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      run.m.faults.FaultAt(n, FaultyFileSystem::Fault::kCrash);
      run.Run();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const bool killed = WEXITSTATUS(status) == FaultyFileSystem::kCrashExitCode;
    static_cast<void>(RecoverLibrary(run.m.state, "PRODUCT.LIB"));
    const std::string now = run.LibraryNow();
    EXPECT_FALSE(run.JournalLeft());
    if (!killed) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(now, finished);
      break;
    }
    ++killed_runs;
    EXPECT_TRUE(now == original || now == finished)
        << "neither the old nor the new library after a kill";
  }
  EXPECT_GT(killed_runs, 30);
}

// The records of a journal: the byte offset of each, and whether it
// holds data after its header.
std::vector<std::pair<std::size_t, bool>> JournalRecords(const std::string& journal) {
  std::vector<std::pair<std::size_t, bool>> records;
  for (std::size_t at = 512; at + 48 <= journal.size();) {
    const auto bytes = static_cast<std::size_t>(static_cast<unsigned char>(journal[at + 20]) |
                                                static_cast<unsigned char>(journal[at + 21]) << 8 |
                                                static_cast<unsigned char>(journal[at + 22]) << 16);
    const bool data = journal.compare(at, 4, "QREC") == 0 || journal.compare(at, 4, "QMOV") == 0 ||
                      journal.compare(at, 4, "QHSH") == 0;
    records.emplace_back(at, data);
    at += data ? (48 + bytes + 511) / 512 * 512 : 512;
  }
  return records;
}

// A journal damaged in one of its own blocks after a kill part way through
// choice 4 (a bad sector, say: one byte of any record changed, in its
// header or in its data): the next opening puts the library back whole
// where what is bad can be a tear, and otherwise keeps the journal aside
// with the error display for a damaged file. Never is the library left
// neither the old one nor the new one without a word.
TEST_F(DriverInstallFaultsTest, AJournalDamagedInAnyRecordIsPutBackWholeOrSetAside) {
  const std::string original = Library().Image();
  const std::string finished = Finished();
  int damaged_journals = 0;
  int set_aside = 0;
  for (int n = 1;; n += 5) {
    ASSERT_LT(n, 5000);
    Machine run;
    run.m.faults.FaultAt(n, FaultyFileSystem::Fault::kKill, test::kTransfers);
    try {
      run.Run();
    } catch (const test::Killed&) {
    }
    const bool killed = run.m.faults.Struck();
    run.m.faults.FaultAt(0);
    if (!killed) break;
    const std::filesystem::path journal_file = run.c / ".PRODUCT.LIB.qel-journal";
    if (!std::filesystem::exists(journal_file)) continue;
    const std::string library = run.LibraryNow();
    const std::string journal = ReadHostFile(journal_file);
    for (const auto& [at, data] : JournalRecords(journal)) {
      for (const std::size_t offset : {std::size_t{16}, std::size_t{48 + 5}}) {
        if (offset >= 48 && !data) continue;
        SCOPED_TRACE("killed at call " + std::to_string(n) + ", record at " + std::to_string(at) +
                     ", byte " + std::to_string(offset));
        std::string damaged = journal;
        damaged[at + offset] ^= 0x40;
        UtilityState& next = run.m.NextRun();
        run.m.libraries.Disturbed();
        WriteHostFile(run.c / "PRODUCT.LIB", library);
        WriteHostFile(journal_file, damaged);
        run.m.screen.output.clear();
        run.m.keyboard.Type("\x1b");
        static_cast<void>(RecoverLibrary(next, "PRODUCT.LIB"));
        const bool shown = run.m.screen.output.find(run.m.messages[17]) != std::string::npos;
        const std::string now = run.LibraryNow();
        EXPECT_TRUE(shown || now == original || now == finished)
            << "neither the old nor the new library, and nothing shown";
        ++damaged_journals;
        if (shown) ++set_aside;
        for (const auto& e : std::filesystem::directory_iterator(run.c)) {
          if (e.path().filename().string().find("qel-") != std::string::npos) {
            std::filesystem::remove(e.path());
          }
        }
      }
    }
  }
  EXPECT_GT(damaged_journals, 50);
  EXPECT_GT(set_aside, 10);
}

// A power cut at any write, flush, removal or rename of a whole driver
// installation, losing any combination of the writes since each file's
// last flush: the library opened by the next run is the old one or the
// finished one, byte for byte.
TEST_F(DriverInstallFaultsTest, APowerCutAnywhereLeavesTheOldOrTheNewLibrary) {
  const std::string original = Library().Image();
  const std::string finished = Finished();
  for (const auto& [pattern, survivors] : test::PowerCutFileSystem::Patterns()) {
    int cuts = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(pattern + ", cut at call " + std::to_string(n));
      ASSERT_LT(n, 5000);
      Machine run;
      run.m.power.CutAt(n, survivors);
      try {
        run.Run();
      } catch (const test::Killed&) {
      }
      const bool cut = run.m.power.Cut();
      run.m.power.CutAt(0, nullptr);
      run.m.libraries.Disturbed();
      static_cast<void>(RecoverLibrary(run.m.NextRun(), "PRODUCT.LIB"));
      const std::string now = run.LibraryNow();
      EXPECT_FALSE(run.JournalLeft());
      if (!cut) {
        EXPECT_EQ(now, finished);
        break;
      }
      ++cuts;
      EXPECT_TRUE(now == original || now == finished)
          << "neither the old nor the new library after a power cut";
    }
    EXPECT_GT(cuts, 10);
  }
}

// A compaction that moves data a long way down keeps the moved blocks'
// originals by their copies, with a barrier before they are overwritten,
// instead of saving them: its journal holds the removed entry's blocks,
// the directory and the table of moves. Whatever call a power cut, a kill
// or a fault strikes, the library is the old one or the new one.
TEST_F(DriverInstallFaultsTest, ALongMoveIsKeptByItsCopyThroughCutsKillsAndFaults) {
  const LibraryBuilder library =
      LibraryBuilder().Add("A", 5).Add("OLD1", 150).Add("B", 45).Add("C", 30);
  const LibraryBuilder driver = LibraryBuilder().Add("OLD1", 2);
  const std::string original = library.Image();
  std::string finished;
  std::size_t most_journal = 0;
  {
    Machine clean(library, driver);
    clean.m.keyboard.Type("\rYY");
    RunDriverInstall(clean.m.state);
    finished = clean.LibraryNow();
    ASSERT_NE(finished, original);
  }
  {
    // The journal: the removed entry's 150 blocks (the moves write over
    // half of them, the reservation cuts the rest off), the directory and
    // the record headers, but none of the 75 blocks the compaction moved.
    Machine watched(library, driver);
    watched.m.keyboard.Type("\rYY");
    RunDriverInstall(watched.m.state);
    for (const test::FileEvent& e : watched.m.observed.events) {
      if (e.kind == test::FileEvent::kWrite && e.path.find("PRODUCT.LIB|J") != std::string::npos) {
        most_journal = std::max<std::size_t>(most_journal, e.position + e.bytes);
      }
    }
  }
  EXPECT_GT(most_journal, 150 * 512u);
  EXPECT_LT(most_journal, (150 + 30) * 512u) << "the 75 moved blocks are not saved";
  for (const auto& [pattern, survivors] : test::PowerCutFileSystem::Patterns()) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(pattern + ", cut at call " + std::to_string(n));
      ASSERT_LT(n, 5000);
      Machine run(library, driver);
      run.m.power.CutAt(n, survivors);
      try {
        run.Run();
      } catch (const test::Killed&) {
      }
      const bool cut = run.m.power.Cut();
      run.m.power.CutAt(0, nullptr);
      run.m.libraries.Disturbed();
      static_cast<void>(RecoverLibrary(run.m.NextRun(), "PRODUCT.LIB"));
      const std::string now = run.LibraryNow();
      EXPECT_FALSE(run.JournalLeft());
      EXPECT_TRUE(now == original || now == finished);
      if (!cut) break;
    }
  }
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    ASSERT_LT(n, 5000);
    Machine run(library, driver);
    run.m.faults.FaultAt(n, FaultyFileSystem::Fault::kKill, test::kEveryCall);
    try {
      run.Run();
    } catch (const test::Killed&) {
    }
    const bool killed = run.m.faults.Struck();
    run.m.faults.FaultAt(0);
    static_cast<void>(RecoverLibrary(run.m.NextRun(), "PRODUCT.LIB"));
    const std::string now = run.LibraryNow();
    EXPECT_TRUE(now == original || now == finished);
    EXPECT_FALSE(run.JournalLeft());
    if (!killed) break;
  }
  for (auto fault : {FaultyFileSystem::Fault::kFail, FaultyFileSystem::Fault::kShort}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("fault at call " + std::to_string(n));
      ASSERT_LT(n, 5000);
      Machine run(library, driver);
      run.m.faults.FaultAt(n, fault);
      run.Run();
      const bool struck = run.m.faults.Struck();
      run.m.faults.FaultAt(0);
      static_cast<void>(RecoverLibrary(run.m.NextRun(), "PRODUCT.LIB"));
      const std::string now = run.LibraryNow();
      EXPECT_FALSE(run.JournalLeft());
      if (!struck) {
        EXPECT_EQ(now, finished);
        break;
      }
      EXPECT_TRUE(now == original) << "a failed installation leaves the library as it was";
    }
  }
}

}  // namespace
}  // namespace qel
