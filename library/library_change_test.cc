#include "library/library_change.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "dos/dos.h"
#include "shell/core/console_helpers.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::Expect;
using test::FaultyFileSystem;
using test::ReadHostFile;
using test::TestMachine;
using test::WriteHostFile;

// Bytes that differ from block to block and from one fill to another.
std::string Pattern(std::size_t bytes, char seed) {
  std::string s(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 512);
  return s;
}

// One write of a change: count blocks of a fill at block (count 0 sets the
// length).
struct BlockWrite {
  Word block;
  Word count;
  char seed;
};

struct Sequence {
  const char* name;
  std::size_t original_length;
  std::vector<BlockWrite> writes;
  // The original holds zero bytes from this block on, as a new library
  // does after its header.
  std::size_t zeros_from = SIZE_MAX;
};

std::string Original(const Sequence& seq) {
  std::string bytes = Pattern(seq.original_length, 'o');
  if (seq.zeros_from * 512 < bytes.size()) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(seq.zeros_from * 512), bytes.end(), '\0');
  }
  return bytes;
}

const Sequence kSequences[] = {
    {"overwrite the header area", 30 * 512, {{2, 4, 'a'}}},
    {"overwrite, grow and overwrite again", 12 * 512, {{6, 3, 'b'}, {10, 20, 'c'}, {7, 2, 'd'}}},
    {"cut back, then grow again", 25 * 512, {{0, 0, 0}, {8, 0, 0}, {8, 5, 'e'}, {3, 1, 'f'}}},
    {"a partial last block", 1000, {{1, 1, 'g'}, {3, 0, 0}}},
    {"cut into a partial last block", 5 * 512 + 100, {{2, 0, 0}}},
    {"large runs", 70 * 512, {{1, 45, 'h'}, {60, 30, 'i'}}},
    // Pieces written one after another have their successors saved ahead.
    {"a bulk transfer in pieces, then the directory",
     120 * 512,
     {{6, 20, 'j'}, {26, 20, 'k'}, {46, 20, 'l'}, {66, 11, 'm'}, {77, 20, 'n'}, {2, 4, 'p'}}},
    {"a run, then writes behind it and past the end",
     90 * 512,
     {{30, 20, 'q'}, {50, 20, 'r'}, {70, 20, 's'}, {10, 20, 't'}, {85, 20, 'u'}}},
    {"a new library: zeros after the header, some of them overwritten",
     60 * 512 + 300,
     {{6, 20, 'v'}, {26, 20, 'w'}, {2, 4, 'x'}, {50, 0, 0}},
     6},
    {"zeros and data in one run", 50 * 512, {{10, 20, 'y'}, {30, 20, 'z'}}, 25},
};

class LibraryChangeTest : public ::testing::Test {
 public:
  void SetUp() override {
    c_root = m.MapDrive('C');
    m.Start('C');
    m.SetMessages();
  }

  std::filesystem::path Library() const { return c_root / "QELLIB.LIB"; }
  // The journal, one of the utility's own files beside the library.
  std::filesystem::path Journal() const { return c_root / ".QELLIB.LIB.qel-journal"; }
  // The name earlier versions gave it, a DOS name a file of the user's may
  // have.
  std::filesystem::path LegacyJournal() const { return c_root / "QELLIB.JNL"; }

  // Runs the writes on the library through an open handle; false when one
  // of them failed.
  bool ApplyWrites(UtilityState& s, const Sequence& seq) {
    Word handle = 0;
    Integer error = 0;
    if (s.dos.FOPEN("QELLIB.LIB", handle, error).Failed()) return false;
    bool ok = true;
    for (const BlockWrite& w : seq.writes) {
      const std::string data = Pattern(std::size_t{w.count} * 512, w.seed);
      if (WriteLibraryBlocks(s, handle, data.data(), w.block, w.count, error).Failed()) {
        ok = false;
        break;
      }
    }
    s.dos.FCLOSE(handle, error);
    return ok;
  }

  // The library's bytes after the writes, made without any change.
  std::string FinalBytes(const Sequence& seq) {
    TestMachine other;
    std::filesystem::path root = other.MapDrive('C');
    other.Start('C');
    WriteHostFile(root / "QELLIB.LIB", Original(seq));
    EXPECT_TRUE(ApplyWrites(other.state, seq));
    return ReadHostFile(root / "QELLIB.LIB");
  }

  TestMachine m;
  std::filesystem::path c_root;
};

TEST_F(LibraryChangeTest, AChangeIsKeptOrPutBackByteForByte) {
  for (const Sequence& seq : kSequences) {
    SCOPED_TRACE(seq.name);
    const std::string original = Original(seq);
    const std::string final_bytes = FinalBytes(seq);
    ASSERT_NE(original, final_bytes);
    for (bool keep : {false, true}) {
      SCOPED_TRACE(keep ? "kept" : "put back");
      WriteHostFile(Library(), original);
      ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
      EXPECT_TRUE(LibraryChangeActive(m.state));
      EXPECT_FALSE(std::filesystem::exists(Journal())) << "made at the first write";
      ASSERT_TRUE(ApplyWrites(m.state, seq));
      EXPECT_TRUE(std::filesystem::exists(Journal()));
      EXPECT_EQ(ReadHostFile(Library()), final_bytes);
      EXPECT_TRUE(EndLibraryChange(m.state, KeepIf(keep)));
      EXPECT_FALSE(LibraryChangeActive(m.state));
      EXPECT_EQ(ReadHostFile(Library()) == final_bytes, keep);
      EXPECT_EQ(ReadHostFile(Library()) == original, !keep);
      EXPECT_FALSE(std::filesystem::exists(Journal()));
    }
  }
  EXPECT_EQ(m.screen.output, "") << "nothing to report";
}

TEST_F(LibraryChangeTest, WritesOutsideAChangeGoStraightToTheFile) {
  WriteHostFile(Library(), Pattern(kSequences[1].original_length, 'o'));
  ASSERT_TRUE(ApplyWrites(m.state, kSequences[1]));
  EXPECT_EQ(ReadHostFile(Library()), FinalBytes(kSequences[1]));
  EXPECT_FALSE(std::filesystem::exists(Journal()));
}

TEST_F(LibraryChangeTest, AFailureAtAnyReadOrWriteLeavesTheLibraryAsItWas) {
  for (const Sequence& seq : kSequences) {
    const std::string original = Original(seq);
    for (auto fault : {FaultyFileSystem::Fault::kFail, FaultyFileSystem::Fault::kShort}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(std::string(seq.name) + ", call " + std::to_string(n) +
                     (fault == FaultyFileSystem::Fault::kFail ? ", failing" : ", short"));
        WriteHostFile(Library(), original);
        std::filesystem::remove(Journal());
        m.faults.FaultAt(n, fault);
        bool ok = BeginLibraryChange(m.state, "QELLIB.LIB");
        if (ok) ok = ApplyWrites(m.state, seq);
        if (ok || LibraryChangeActive(m.state)) EndLibraryChange(m.state, KeepIf(ok));
        const bool struck = m.faults.Struck();
        m.faults.FaultAt(0);
        ASSERT_LT(n, 10000) << "the run never ends";
        // Opening the library again puts back what a failed rollback left.
        static_cast<void>(RecoverLibrary(m.state, "QELLIB.LIB"));
        EXPECT_FALSE(std::filesystem::exists(Journal()));
        if (!struck) break;  // past the last call of the whole run
        if (!ok) {
          EXPECT_TRUE(ReadHostFile(Library()) == original);
        } else {
          // Only a short transfer that was not seen can let the run succeed;
          // every transfer is checked, so none may.
          ADD_FAILURE() << "a fault went unnoticed";
        }
      }
    }
  }
}

TEST_F(LibraryChangeTest, AProcessKilledAtAnyReadOrWriteLeavesTheOldOrTheNewLibrary) {
  for (const Sequence& seq : kSequences) {
    const std::string original = Original(seq);
    const std::string final_bytes = FinalBytes(seq);
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(seq.name) + ", killed at call " + std::to_string(n));
      WriteHostFile(Library(), original);
      std::filesystem::remove(Journal());
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        m.faults.FaultAt(n, FaultyFileSystem::Fault::kCrash);
        const bool ok = BeginLibraryChange(m.state, "QELLIB.LIB") && ApplyWrites(m.state, seq);
        EndLibraryChange(m.state, KeepIf(ok));
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      const bool killed = WEXITSTATUS(status) == FaultyFileSystem::kCrashExitCode;
      static_cast<void>(RecoverLibrary(m.state, "QELLIB.LIB"));
      const std::string now = ReadHostFile(Library());
      EXPECT_TRUE(now == original || (now == final_bytes && !std::filesystem::exists(Journal())))
          << "neither the old nor the new library";
      EXPECT_FALSE(std::filesystem::exists(Journal()));
      if (!killed) {
        EXPECT_EQ(now, final_bytes) << "the run finished";
        break;
      }
    }
  }
}

TEST_F(LibraryChangeTest, ATornJournalPutsBackWhatItHolds) {
  const std::string original = Pattern(12 * 512, 'o');
  WriteHostFile(Library(), original);
  ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
  ASSERT_TRUE(ApplyWrites(m.state, kSequences[1]));
  // The process dies: the change is never ended. A record half written
  // after the last complete one must be ignored.
  const std::string journal = ReadHostFile(Journal());
  m.state.LibraryChange = LibraryChangeState{};
  WriteHostFile(Journal(), journal + std::string("QREC") + std::string(600, 'x'));
  static_cast<void>(RecoverLibrary(m.state, "QELLIB.LIB"));
  EXPECT_EQ(ReadHostFile(Library()), original);
  EXPECT_FALSE(std::filesystem::exists(Journal()));
}

// A journal of the utility's own name without a valid header (emptied,
// never written, a placeholder cut short by a crash, a header torn while
// it was written) leaves the library alone and goes; a file of such
// content under the DOS name earlier versions used may be the user's, and
// stays as it is.
TEST_F(LibraryChangeTest, AJournalWithoutAValidHeaderLeavesTheLibraryAlone) {
  const std::string original = Pattern(3 * 512, 'o');
  std::string torn = std::string("QELJNL1") + '\0' + "\x01\x02";
  torn.resize(512, '\0');
  for (const bool own_name : {true, false}) {
    for (const std::string& junk : {std::string(), std::string(512, '\0'), std::string(200, '\0'),
                                    std::string(512, '\0') + Pattern(512, 'r'), torn}) {
      SCOPED_TRACE(std::to_string(junk.size()) + (own_name ? " under its own name" : ""));
      const std::filesystem::path at = own_name ? Journal() : LegacyJournal();
      WriteHostFile(Library(), original);
      WriteHostFile(at, junk);
      EXPECT_TRUE(RecoverLibrary(m.state, "QELLIB.LIB"));
      EXPECT_EQ(ReadHostFile(Library()), original);
      EXPECT_EQ(std::filesystem::exists(at), !own_name);
      if (!own_name) {
        EXPECT_EQ(ReadHostFile(at), junk);
      }
      std::filesystem::remove(at);
    }
  }
}

// A file that merely has a journal's name (the DOS name earlier versions
// used, or one of the utility's own that something else wrote) is
// somebody's own: it is never deleted or emptied, and a change goes on
// with a journal of another name, kept or put back as ever.
TEST_F(LibraryChangeTest, AFileThatIsNoJournalIsLeftAlone) {
  const std::string original = Pattern(30 * 512, 'o');
  const std::string final_bytes = FinalBytes(kSequences[0]);
  for (const std::filesystem::path& at : {LegacyJournal(), Journal()}) {
    for (const std::string& other : {std::string("release notes\r\n"), Pattern(2000, 'n')}) {
      for (const ChangeEnd end : {ChangeEnd::kPutBack, ChangeEnd::kKeep}) {
        SCOPED_TRACE(at.filename().string() + ", " + std::to_string(other.size()) + " bytes");
        WriteHostFile(Library(), original);
        WriteHostFile(at, other);
        EXPECT_TRUE(RecoverLibrary(m.state, "QELLIB.LIB"));
        EXPECT_EQ(ReadHostFile(at), other);
        ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
        EXPECT_TRUE(ApplyWrites(m.state, kSequences[0]));
        EXPECT_TRUE(EndLibraryChange(m.state, end));
        EXPECT_FALSE(LibraryChangeActive(m.state));
        EXPECT_EQ(ReadHostFile(Library()), end == ChangeEnd::kKeep ? final_bytes : original);
        EXPECT_EQ(ReadHostFile(at), other);
        EXPECT_EQ(m.screen.output, "");
        std::filesystem::remove(at);
      }
    }
  }
}

TEST_F(LibraryChangeTest, NoRoomForTheJournalRefusesTheChangeBeforeAnyWrite) {
  const std::string original = Pattern(40 * 512, 'o');
  WriteHostFile(Library(), original);
  m.files.SetCapacity('C', 41 * 512);
  ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
  Word handle = 0;
  Integer error = 0;
  ASSERT_FALSE(m.dos.FOPEN("QELLIB.LIB", handle, error).Failed());
  const std::string data = Pattern(4 * 512, 'n');
  EXPECT_TRUE(WriteLibraryBlocks(m.state, handle, data.data(), 10, 4, error).Failed());
  EXPECT_EQ(error, 19) << "the journal fell short";
  m.dos.FCLOSE(handle, error);
  EXPECT_EQ(ReadHostFile(Library()), original) << "nothing was overwritten";
  EXPECT_TRUE(EndLibraryChange(m.state, ChangeEnd::kPutBack));
  EXPECT_EQ(ReadHostFile(Library()), original);
}

// The phases of a change, as its state diagram draws them: begun at
// BeginLibraryChange, journaled at the first write that makes the journal
// (one that cannot make it stays begun and leaves none), idle again at
// EndLibraryChange.
TEST_F(LibraryChangeTest, AChangeGoesThroughItsPhasesInOrder) {
  const std::string original = Pattern(40 * 512, 'o');
  for (const bool room : {false, true}) {
    SCOPED_TRACE(room ? "room for the journal" : "no room for the journal");
    WriteHostFile(Library(), original);
    m.files.SetCapacity('C', room ? 400 * 512 : 40 * 512);
    EXPECT_EQ(m.state.LibraryChange.phase, LibraryChangePhase::kIdle);
    ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
    EXPECT_EQ(m.state.LibraryChange.phase, LibraryChangePhase::kBegun);
    Word handle = 0;
    Integer error = 0;
    ASSERT_FALSE(m.dos.FOPEN("QELLIB.LIB", handle, error).Failed());
    const std::string data = Pattern(4 * 512, 'n');
    EXPECT_EQ(WriteLibraryBlocks(m.state, handle, data.data(), 10, 4, error).Failed(), !room);
    EXPECT_EQ(m.state.LibraryChange.phase,
              room ? LibraryChangePhase::kJournaled : LibraryChangePhase::kBegun);
    EXPECT_EQ(std::filesystem::exists(Journal()), room);
    m.dos.FCLOSE(handle, error);
    EXPECT_TRUE(EndLibraryChange(m.state, ChangeEnd::kPutBack));
    EXPECT_EQ(m.state.LibraryChange.phase, LibraryChangePhase::kIdle);
    EXPECT_EQ(ReadHostFile(Library()), original);
  }
}

// What the journal may grow to (a seal a batch besides): a write on its
// own saves only what it overwrites, and a run of pieces saves ahead only within what a caller
// that counts every block from the run's start to the end of the library
// (as choice 4 does before it begins) has allowed for.
TEST_F(LibraryChangeTest, TheJournalStaysWithinWhatTheChangeMayOverwrite) {
  constexpr Word kBlocks = 400;
  struct Case {
    const char* name;
    Word first;
    Word last_end;  // the run writes 20-block pieces from first up to here
    std::int32_t most_blocks;
  };
  const Case cases[] = {
      {"one piece", 200, 220, 1 + 21 + 1},
      {"two pieces: the second saves one more ahead", 200, 240, 1 + 3 * 21 + 2},
      {"a run to the end", 100, kBlocks, JournalBlocksFor(4 + kBlocks - 100, 15 + 1)},
      {"a long run short of the end", 6, 306, JournalBlocksFor(4 + kBlocks - 6, 15 + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostFile(Library(), Pattern(kBlocks * 512, 'o'));
    ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
    Word handle = 0;
    Integer error = 0;
    ASSERT_FALSE(m.dos.FOPEN("QELLIB.LIB", handle, error).Failed());
    const std::string data = Pattern(20 * 512, 'n');
    for (Word b = c.first; b < c.last_end; b = static_cast<Word>(b + 20)) {
      ASSERT_FALSE(WriteLibraryBlocks(m.state, handle, data.data(), b, 20, error).Failed());
    }
    if (c.last_end == kBlocks) {
      ASSERT_FALSE(WriteLibraryBlocks(m.state, handle, data.data(), 2, 4, error).Failed());
    }
    m.dos.FCLOSE(handle, error);
    const std::size_t journal_bytes = ReadHostFile(Journal()).size();
    EXPECT_LE(journal_bytes, static_cast<std::size_t>(c.most_blocks) * 512);
    EXPECT_TRUE(EndLibraryChange(m.state, ChangeEnd::kPutBack));
    EXPECT_EQ(ReadHostFile(Library()), Pattern(kBlocks * 512, 'o'));
  }
}

TEST_F(LibraryChangeTest, AChangeThatWritesNothingLeavesNoJournal) {
  const std::string original = Pattern(3 * 512, 'o');
  WriteHostFile(Library(), original);
  for (bool keep : {true, false}) {
    ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
    EXPECT_TRUE(EndLibraryChange(m.state, KeepIf(keep)));
    EXPECT_FALSE(std::filesystem::exists(Journal()));
    EXPECT_EQ(ReadHostFile(Library()), original);
  }
  m.files.SetCapacity('C', 3 * 512);  // not a block left for a journal
  ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
  EXPECT_TRUE(EndLibraryChange(m.state, ChangeEnd::kKeep));
  EXPECT_EQ(m.screen.output, "");
}

TEST_F(LibraryChangeTest, ARollbackThatCannotReadItsJournalKeepsItForLater) {
  const std::string original = Pattern(12 * 512, 'o');
  WriteHostFile(Library(), original);
  ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
  ASSERT_TRUE(ApplyWrites(m.state, kSequences[1]));
  m.faults.CountOnly("QELLIB.LIB|J");
  m.faults.FaultAt(1);  // the rollback's first read of the journal
  EXPECT_FALSE(EndLibraryChange(m.state, ChangeEnd::kPutBack));
  EXPECT_TRUE(m.faults.Struck());
  EXPECT_TRUE(std::filesystem::exists(Journal())) << "kept for the next attempt";
  m.faults.FaultAt(0);
  EXPECT_TRUE(RecoverLibrary(m.state, "QELLIB.LIB"));
  EXPECT_EQ(ReadHostFile(Library()), original);
  EXPECT_FALSE(std::filesystem::exists(Journal()));
}

TEST_F(LibraryChangeTest, NoChangeBeginsWhileAnEarlierOneCannotBePutBack) {
  const std::string original = Pattern(30 * 512, 'o');
  WriteHostFile(Library(), original);
  ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
  ASSERT_TRUE(ApplyWrites(m.state, kSequences[2]));  // cuts the library back
  m.state.LibraryChange = LibraryChangeState{};      // the process dies here
  const std::string journal = ReadHostFile(Journal());
  m.faults.CountOnly("QELLIB.LIB|J");
  m.faults.FaultAt(1);
  EXPECT_FALSE(BeginLibraryChange(m.state, "QELLIB.LIB"));
  EXPECT_FALSE(LibraryChangeActive(m.state));
  EXPECT_EQ(ReadHostFile(Journal()), journal) << "the journal is left as it was";
  m.faults.FaultAt(0);
  EXPECT_TRUE(RecoverLibrary(m.state, "QELLIB.LIB"));
  EXPECT_EQ(ReadHostFile(Library()), original);
}

TEST_F(LibraryChangeTest, AJournalWhoseLibraryIsGoneIsDroppedQuietly) {
  WriteHostFile(Library(), Pattern(12 * 512, 'o'));
  ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
  ASSERT_TRUE(ApplyWrites(m.state, kSequences[1]));
  m.state.LibraryChange = LibraryChangeState{};
  std::filesystem::remove(Library());
  m.screen.output.clear();
  EXPECT_TRUE(RecoverLibrary(m.state, "QELLIB.LIB"));
  EXPECT_FALSE(std::filesystem::exists(Journal()));
  EXPECT_FALSE(std::filesystem::exists(Library())) << "nothing is made up";
  EXPECT_EQ(m.screen.output, "");
  // A new library of the same name starts clean.
  const std::string fresh = Pattern(6 * 512, 'f');
  WriteHostFile(Library(), fresh);
  ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
  EXPECT_TRUE(EndLibraryChange(m.state, ChangeEnd::kPutBack));
  EXPECT_EQ(ReadHostFile(Library()), fresh);
}

TEST_F(LibraryChangeTest, JournalNamesFollowTheLibrarysName) {
  const struct {
    const char* library;
    const char* journal;
  } cases[] = {{"QELLIB.LIB", ".QELLIB.LIB.qel-journal"},
               {"LIBRARY", ".LIBRARY.qel-journal"},
               {"OLD.JNL", ".OLD.JNL.qel-journal"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    WriteHostFile(c_root / c.library, Pattern(512, 'o'));
    ASSERT_TRUE(BeginLibraryChange(m.state, c.library));
    Word handle = 0;
    Integer error = 0;
    ASSERT_FALSE(m.dos.FOPEN(c.library, handle, error).Failed());
    EXPECT_FALSE(
        WriteLibraryBlocks(m.state, handle, Pattern(512, 'n').data(), 0, 1, error).Failed());
    m.dos.FCLOSE(handle, error);
    EXPECT_TRUE(std::filesystem::exists(c_root / c.journal));
    EXPECT_TRUE(EndLibraryChange(m.state, ChangeEnd::kKeep));
    EXPECT_FALSE(std::filesystem::exists(c_root / c.journal));
  }
}

// The records of a journal in the current format: the byte offset and the
// length in bytes of each, in order.
std::vector<std::pair<std::size_t, std::size_t>> JournalRecords(const std::string& journal) {
  std::vector<std::pair<std::size_t, std::size_t>> records;
  for (std::size_t at = 512; at + 48 <= journal.size();) {
    const auto bytes = static_cast<std::size_t>(static_cast<unsigned char>(journal[at + 20]) |
                                                static_cast<unsigned char>(journal[at + 21]) << 8 |
                                                static_cast<unsigned char>(journal[at + 22]) << 16);
    const std::size_t length =
        journal.compare(at, 4, "QREC") == 0 ? (48 + bytes + 511) / 512 * 512 : 512;
    records.emplace_back(at, length);
    at += length;
  }
  return records;
}

// Journals left by earlier builds (made by their code, kept in
// tests/fixtures), each put back:
// - journal-v1, of the journal format of earlier versions: a change of a
//   library of 9 blocks and 100 bytes, zeros from block 8, that overwrote
//   the header area and blocks 7 and 8 and then cut the library at block 6
//   before the process died;
// - journal-v2, of the current format, made by a build that took XXH3 from
//   xxHash's shared library, its identity fields 0 (as a medium that cannot
//   tell files apart leaves them): a change of a library of 140 blocks and
//   100 bytes that moved blocks 136 to 138 down to 6 (kept by their copy,
//   so only the move's hash puts them back), overwrote their old place and
//   the header area, and cut the library at block 139.
TEST_F(LibraryChangeTest, AJournalOfAnEarlierBuildIsPutBack) {
  const struct {
    const char* fixture;
    Sequence seq;
  } cases[] = {
      {"journal-v1", {"earlier format", 9 * 512 + 100, {}, 8}},
      {"journal-v2", {"this format", 140 * 512 + 100, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    m.screen.output.clear();
    const std::filesystem::path fixtures =
        std::filesystem::path(QEL_SOURCE_DIR) / "tests" / "fixtures" / c.fixture;
    WriteHostFile(Library(), ReadHostFile(fixtures / "QELLIB.LIB"));
    WriteHostFile(LegacyJournal(), ReadHostFile(fixtures / "QELLIB.JNL"));
    ASSERT_NE(ReadHostFile(Library()), Original(c.seq));
    EXPECT_TRUE(RecoverLibrary(m.state, "QELLIB.LIB"));
    EXPECT_EQ(ReadHostFile(Library()), Original(c.seq));
    EXPECT_FALSE(std::filesystem::exists(LegacyJournal()));
    EXPECT_EQ(m.screen.output, "");
  }
}

// A journal is applied only to the library it was made for, and only when
// it is whole up to a torn last batch. Anything else is kept aside with the
// error display for a damaged file, and the library is left as it is; a
// library that is another file than the journal's (another library's
// journal, a library rewritten) is then used as it is, while a damaged
// journal of this library leaves it alone.
TEST_F(LibraryChangeTest, AJournalThatIsNotThisLibrarysOrIsDamagedIsNeverApplied) {
  struct Case {
    const char* name;
    const Sequence* seq;
    bool another_file;
    // Changes the scene after the process died in the middle of seq.
    std::function<void(LibraryChangeTest&, std::string& journal)> disturb;
  };
  const Sequence& pieces = kSequences[6];  // a batch per piece
  const Sequence& header = kSequences[0];  // one batch: the header area
  Sequence data_only = pieces;             // the pieces before the directory's write
  data_only.writes.pop_back();
  const Case cases[] = {
      {"another library's journal beside this library", &pieces, true,
       [](LibraryChangeTest& t, std::string& journal) {
         // The other library's change dies in its own directory; its
         // journal is then copied beside this one.
         std::filesystem::create_directories(t.c_root / "O");
         WriteHostFile(t.c_root / "O" / "QELLIB.LIB", ReadHostFile(t.Library()));
         WriteHostFile(t.Library(), Pattern(120 * 512, 'x'));
         std::filesystem::remove(t.Journal());
         Word handle = 0;
         Integer error = 0;
         ASSERT_FALSE(t.m.dos.FOPEN("\\O\\QELLIB.LIB", handle, error).Failed());
         ASSERT_TRUE(BeginLibraryChange(t.m.state, "\\O\\QELLIB.LIB")) << t.m.screen.output;
         const std::string data = Pattern(512, 'y');
         ASSERT_FALSE(WriteLibraryBlocks(t.m.state, handle, data.data(), 6, 1, error).Failed());
         t.m.dos.FCLOSE(handle, error);
         const Word lock = t.m.state.LibraryChange.lock;
         t.m.state.LibraryChange = LibraryChangeState{};
         t.m.dos.FCLOSE(lock, error);
         journal = ReadHostFile(t.c_root / "O" / ".QELLIB.LIB.qel-journal");
       }},
      {"this library's file rewritten before its header area was saved", &data_only, true,
       [](LibraryChangeTest& t, std::string&) {
         WriteHostFile(t.Library(), Pattern(120 * 512, 'x'));  // the same file
       }},
      {"one byte changed in the third record, later batches whole", &pieces, false,
       [](LibraryChangeTest&, std::string& journal) {
         journal[JournalRecords(journal).at(2).first + 100] ^= 1;
       }},
      {"one byte changed in a record header, later batches whole", &pieces, false,
       [](LibraryChangeTest&, std::string& journal) {
         journal[JournalRecords(journal).at(2).first + 16] ^= 1;
       }},
      {"the last batch's data changed after the library was written", &header, false,
       [](LibraryChangeTest&, std::string& journal) {
         journal[JournalRecords(journal).at(0).first + 600] ^= 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(c_root / ".QELLIB.LIB.qel-aside");
    WriteHostFile(Library(), Original(*c.seq));
    ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
    ASSERT_TRUE(ApplyWrites(m.state, *c.seq));
    const Word lock = m.state.LibraryChange.lock;
    m.state.LibraryChange = LibraryChangeState{};  // the process dies here
    Integer error = 0;
    m.dos.FCLOSE(lock, error);
    std::string journal = ReadHostFile(Journal());
    c.disturb(*this, journal);
    WriteHostFile(Journal(), journal);
    const std::string before = ReadHostFile(Library());
    m.screen.output.clear();
    m.keyboard.Type("\x1b");
    EXPECT_EQ(RecoverLibrary(m.state, "QELLIB.LIB"), c.another_file);
    EXPECT_EQ(ReadHostFile(Library()), before) << "the library is left as it is";
    EXPECT_FALSE(std::filesystem::exists(Journal()));
    EXPECT_EQ(ReadHostFile(c_root / ".QELLIB.LIB.qel-aside"), journal) << "kept aside";
    Expect expected(m.messages);
    expected.T("QELLIB.LIB").Nl().DosError(17);
    EXPECT_EQ(m.screen.output, expected.str());
    // The next change finds no journal of this library.
    ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
    EXPECT_TRUE(EndLibraryChange(m.state, ChangeEnd::kPutBack));
  }
}

// Reports one inode number in place of another, as a file system that
// gave a new file the inode of one just removed does.
class ReusedInode : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::uint16_t Identify(std::uint16_t handle, host::FileIdentity& identity) override {
    const std::uint16_t rc = ForwardingFileSystem::Identify(handle, identity);
    if (identity.inode == now) identity.inode = was;
    return rc;
  }
  std::uint64_t now = 0;
  std::uint64_t was = 0;
};

// The journal a kill left names its library by device, inode and
// lifetime, and holds the states of its header area: a library deleted
// and made again on the same inode (which file systems do at once), and
// another library copied over it in place (the same inode and birth time),
// are each another file than the journal's. The journal is never applied
// to them: it is kept aside with the error display for a damaged file, and
// the library is used as it is.
TEST_F(LibraryChangeTest, AJournalIsNeverAppliedToAnotherLibraryOnItsInode) {
  const Sequence& seq = kSequences[6];
  const std::string other = Pattern(120 * 512, 'z');
  ReusedInode reused(m.files);
  host::Host host{reused, m.keyboard, m.screen, m.clock};
  Dos dos{host};
  for (const bool remade : {true, false}) {
    SCOPED_TRACE(remade ? "deleted and made again" : "another library copied over it");
    UtilityState s{dos};
    s.MessageTable = m.state.MessageTable;
    std::filesystem::remove(c_root / ".QELLIB.LIB.qel-aside");
    WriteHostFile(Library(), Original(seq));
    struct stat before;
    ASSERT_EQ(stat(Library().c_str(), &before), 0);
    ASSERT_TRUE(BeginLibraryChange(s, "QELLIB.LIB"));
    ASSERT_TRUE(ApplyWrites(s, seq));
    const Word lock = s.LibraryChange.lock;
    s.LibraryChange = LibraryChangeState{};  // the process dies here
    Integer error = 0;
    dos.FCLOSE(lock, error);
    const std::string journal = ReadHostFile(Journal());
    // Made again with the very bytes the kill left, only its birth tells
    // it from the journal's library; copied over in place, only its header
    // area does.
    const std::string replacement = remade ? ReadHostFile(Library()) : other;
    if (remade) std::filesystem::remove(Library());
    WriteHostFile(Library(), replacement);
    struct stat after;
    ASSERT_EQ(stat(Library().c_str(), &after), 0);
    reused.now = after.st_ino;  // the same inode, whatever this file system gave it
    reused.was = before.st_ino;
    UtilityState next{dos};
    next.MessageTable = m.state.MessageTable;
    m.screen.output.clear();
    m.keyboard.Type("\x1b");
    EXPECT_TRUE(RecoverLibrary(next, "QELLIB.LIB"));
    EXPECT_EQ(ReadHostFile(Library()), replacement) << "the journal was applied";
    EXPECT_FALSE(std::filesystem::exists(Journal()));
    EXPECT_EQ(ReadHostFile(c_root / ".QELLIB.LIB.qel-aside"), journal) << "kept aside";
    EXPECT_EQ(m.screen.output, Expect(m.messages).T("QELLIB.LIB").Nl().DosError(17).str());
  }
  // Without either, the same journal puts the library back.
  WriteHostFile(Library(), Original(seq));
  ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
  ASSERT_TRUE(ApplyWrites(m.state, seq));
  const Word lock = m.state.LibraryChange.lock;
  m.state.LibraryChange = LibraryChangeState{};
  Integer error = 0;
  m.dos.FCLOSE(lock, error);
  m.screen.output.clear();
  EXPECT_TRUE(RecoverLibrary(m.state, "QELLIB.LIB"));
  EXPECT_EQ(ReadHostFile(Library()), Original(seq));
  EXPECT_EQ(m.screen.output, "");
  m.libraries.Disturbed();
}

// A medium that gives no lifetime for its files.
class NoLifetimes : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::uint16_t Identify(std::uint16_t handle, host::FileIdentity& identity) override {
    const std::uint16_t rc = ForwardingFileSystem::Identify(handle, identity);
    identity.lifetime = host::FileLifetime::kUnknown;
    identity.born = 0;
    return rc;
  }
};

// Where the host gives no lifetime, a new file on the library's inode
// cannot be told from it: a journal that another run finds is refused
// rather than applied (kept aside, the library left alone), while a
// change puts its own library back as ever.
TEST_F(LibraryChangeTest, WithoutALifetimeAJournalOfAnotherRunIsRefused) {
  const Sequence& seq = kSequences[1];
  NoLifetimes host_files(m.files);
  host::Host host{host_files, m.keyboard, m.screen, m.clock};
  Dos dos{host};
  UtilityState s{dos};
  s.MessageTable = m.state.MessageTable;
  WriteHostFile(Library(), Original(seq));
  ASSERT_TRUE(BeginLibraryChange(s, "QELLIB.LIB"));
  ASSERT_TRUE(ApplyWrites(s, seq));
  EXPECT_TRUE(EndLibraryChange(s, ChangeEnd::kPutBack));
  EXPECT_EQ(ReadHostFile(Library()), Original(seq));
  ASSERT_TRUE(BeginLibraryChange(s, "QELLIB.LIB"));
  ASSERT_TRUE(ApplyWrites(s, seq));
  const Word lock = s.LibraryChange.lock;
  s.LibraryChange = LibraryChangeState{};  // the process dies here
  Integer error = 0;
  dos.FCLOSE(lock, error);
  const std::string left = ReadHostFile(Library());
  UtilityState next{dos};
  next.MessageTable = m.state.MessageTable;
  m.keyboard.Type("\x1b");
  EXPECT_FALSE(RecoverLibrary(next, "QELLIB.LIB"));
  EXPECT_EQ(ReadHostFile(Library()), left);
  EXPECT_TRUE(std::filesystem::exists(c_root / ".QELLIB.LIB.qel-aside"));
  EXPECT_EQ(m.screen.output, Expect(m.messages).T("QELLIB.LIB").Nl().DosError(17).str());
  m.libraries.Disturbed();
}

// A record torn by a power cut (its batch never became durable, so the
// library was never written after it) does not stop the journal being
// applied, whatever else of its batch made it to the disk.
TEST_F(LibraryChangeTest, ATornLastBatchIsPutBackUpToTheTear) {
  const Sequence& pieces = kSequences[6];
  const std::string original = Original(pieces);
  WriteHostFile(Library(), original);
  ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
  // The pieces but the last write: the directory's record would be the
  // next batch.
  Sequence first_pieces = pieces;
  first_pieces.writes.pop_back();
  ASSERT_TRUE(ApplyWrites(m.state, first_pieces));
  const std::string journal = ReadHostFile(Journal());
  const Word lock = m.state.LibraryChange.lock;
  m.state.LibraryChange = LibraryChangeState{};
  Integer error = 0;
  m.dos.FCLOSE(lock, error);
  const auto records = JournalRecords(journal);
  // A batch that never became durable: one for the header area, of which
  // the header came through torn and a stray copy of an earlier record
  // after it.
  std::string torn_batch(512, '\0');
  std::memcpy(torn_batch.data(), journal.data() + records.back().first, 48);
  torn_batch[30] ^= 1;
  const std::string stray = journal.substr(records[0].first, records[0].second);
  for (const std::string& tail : {torn_batch, torn_batch + stray, std::string(700, 'q')}) {
    SCOPED_TRACE(tail.size());
    WriteHostFile(Library(), ReadHostFile(Library()));
    WriteHostFile(Journal(), journal + tail);
    m.screen.output.clear();
    EXPECT_TRUE(RecoverLibrary(m.state, "QELLIB.LIB"));
    EXPECT_EQ(ReadHostFile(Library()), original);
    EXPECT_FALSE(std::filesystem::exists(Journal()));
    EXPECT_EQ(m.screen.output, "");
    // The library as the change left it, for the next row.
    WriteHostFile(Library(), original);
    Word h = 0;
    ASSERT_FALSE(m.dos.FOPEN("QELLIB.LIB", h, error).Failed());
    for (const BlockWrite& w : first_pieces.writes) {
      const std::string data = Pattern(std::size_t{w.count} * 512, w.seed);
      ASSERT_FALSE(m.dos.BWRITE(h, data.data(), w.block, w.count, error).Failed());
    }
    m.dos.FCLOSE(h, error);
  }
}

// A library longer than the block numbers reach is put back to its own
// length, byte for byte.
TEST_F(LibraryChangeTest, ARollbackRestoresTheExactLengthOfALongLibrary) {
  const std::size_t length = 70000 * std::size_t{512} + 100;
  const std::string original = Pattern(length, 'o');
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "after a crash" : "at once");
    WriteHostFile(Library(), original);
    ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
    ASSERT_TRUE(ApplyWrites(m.state, Sequence{"cut", length, {{2, 4, 'a'}, {30, 0, 0}}}));
    EXPECT_EQ(std::filesystem::file_size(Library()), 30u * 512);
    if (crash) {
      const Word lock = m.state.LibraryChange.lock;
      m.state.LibraryChange = LibraryChangeState{};
      Integer error = 0;
      m.dos.FCLOSE(lock, error);
      EXPECT_TRUE(RecoverLibrary(m.state, "QELLIB.LIB"));
    } else {
      EXPECT_TRUE(EndLibraryChange(m.state, ChangeEnd::kPutBack));
    }
    EXPECT_EQ(std::filesystem::file_size(Library()), length);
    EXPECT_TRUE(ReadHostFile(Library()) == original);
    EXPECT_FALSE(std::filesystem::exists(Journal()));
  }
}

// Passes every call on, but no journal can be removed.
class JournalsStay : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::uint16_t Delete(std::string_view path) override {
    if (path.find("|J") != std::string_view::npos) return host::kAccessDenied;
    return ForwardingFileSystem::Delete(path);
  }
};

// A kept change whose journal cannot be removed marks it as kept: the next
// opening drops it and the library stays the new one.
TEST_F(LibraryChangeTest, AKeptChangeWhoseJournalCannotBeRemovedIsNotUndone) {
  const Sequence& seq = kSequences[1];
  const std::string final_bytes = FinalBytes(seq);
  WriteHostFile(Library(), Original(seq));
  {
    JournalsStay stay(m.files);
    host::Host host{stay, m.keyboard, m.screen, m.clock};
    Dos dos{host};
    UtilityState s{dos};
    ASSERT_TRUE(BeginLibraryChange(s, "QELLIB.LIB"));
    ASSERT_TRUE(ApplyWrites(s, seq));
    EXPECT_TRUE(EndLibraryChange(s, ChangeEnd::kKeep));
  }
  ASSERT_TRUE(std::filesystem::exists(Journal()));
  EXPECT_TRUE(RecoverLibrary(m.state, "QELLIB.LIB"));
  EXPECT_EQ(ReadHostFile(Library()), final_bytes);
  EXPECT_FALSE(std::filesystem::exists(Journal()));
  EXPECT_EQ(m.screen.output, "");
}

// One change at a time: a second instance is refused with the error
// display for a sharing violation before it changes anything, and never
// puts back the journal of the change the first one is making.
TEST_F(LibraryChangeTest, ASecondInstanceIsRefusedWhileTheFirstChangesTheLibrary) {
  const Sequence& seq = kSequences[6];
  WriteHostFile(Library(), Original(seq));
  TestMachine other;
  other.files.AddMedium('C', c_root.string());
  other.Start('C');
  other.SetMessages();
  ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
  Sequence begun = seq;
  begun.writes.resize(2);
  ASSERT_TRUE(ApplyWrites(m.state, begun));
  const std::string library = ReadHostFile(Library());
  const std::string journal = ReadHostFile(Journal());
  Expect refused(other.messages);
  refused.T("QELLIB.LIB").Nl().DosError(19);
  other.keyboard.Type("\x1b\x1b");
  EXPECT_FALSE(RecoverLibrary(other.state, "QELLIB.LIB"));
  EXPECT_EQ(other.screen.output, refused.str());
  other.screen.output.clear();
  EXPECT_FALSE(BeginLibraryChange(other.state, "QELLIB.LIB"));
  EXPECT_FALSE(LibraryChangeActive(other.state));
  EXPECT_EQ(other.screen.output, refused.str());
  EXPECT_EQ(ReadHostFile(Library()), library);
  EXPECT_EQ(ReadHostFile(Journal()), journal);
  // The first goes on and finishes; then the second may change it.
  ASSERT_TRUE(ApplyWrites(m.state, seq));
  EXPECT_TRUE(EndLibraryChange(m.state, ChangeEnd::kKeep));
  EXPECT_EQ(ReadHostFile(Library()), FinalBytes(seq));
  ASSERT_TRUE(BeginLibraryChange(other.state, "QELLIB.LIB"));
  EXPECT_TRUE(EndLibraryChange(other.state, ChangeEnd::kKeep));
  EXPECT_EQ(m.screen.output, "");
}

// A library reached under two names has one journal: a change cut short
// through one name is put back when the library is next opened through
// the other.
TEST_F(LibraryChangeTest, ALibraryUnderTwoNamesHasOneJournal) {
  const Sequence& seq = kSequences[1];
  const std::string original = Original(seq);
  std::filesystem::create_directories(c_root / "ONE");
  std::filesystem::create_directories(c_root / "TWO");
  const std::filesystem::path real = c_root / "TWO" / "QELLIB.LIB";
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard links" : "a symbolic link");
    std::filesystem::remove(c_root / "ONE" / "QELLIB.LIB");
    WriteHostFile(real, original);
    if (hard) {
      std::filesystem::create_hard_link(real, c_root / "ONE" / "QELLIB.LIB");
    } else {
      std::filesystem::create_symlink("../TWO/QELLIB.LIB", c_root / "ONE" / "QELLIB.LIB");
    }
    ASSERT_TRUE(BeginLibraryChange(m.state, "\\ONE\\QELLIB.LIB"));
    Word handle = 0;
    Integer error = 0;
    ASSERT_FALSE(m.dos.FOPEN("\\ONE\\QELLIB.LIB", handle, error).Failed());
    for (const BlockWrite& w : seq.writes) {
      const std::string data = Pattern(std::size_t{w.count} * 512, w.seed);
      ASSERT_FALSE(
          WriteLibraryBlocks(m.state, handle, data.data(), w.block, w.count, error).Failed());
    }
    m.dos.FCLOSE(handle, error);
    EXPECT_FALSE(std::filesystem::exists(c_root / "ONE" / "QELLIB.JNL"));
    EXPECT_TRUE(
        std::filesystem::exists(c_root / (hard ? "ONE" : "TWO") / ".QELLIB.LIB.qel-journal"));
    const Word lock = m.state.LibraryChange.lock;
    m.state.LibraryChange = LibraryChangeState{};  // the process dies here
    m.dos.FCLOSE(lock, error);
    ASSERT_NE(ReadHostFile(real), original);
    EXPECT_TRUE(RecoverLibrary(m.state, "\\TWO\\QELLIB.LIB"));
    EXPECT_EQ(ReadHostFile(real), original);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(c_root)) {
      EXPECT_NE(entry.path().extension(), ".JNL") << entry.path();
      EXPECT_NE(entry.path().extension(), ".qel-journal") << entry.path();
    }
  }
  EXPECT_EQ(m.screen.output, "");
}

// A library that is a link to a host name outside the DOS names works as
// one with a DOS name: its journal lies beside the real file, named from
// that name, and puts it back after a crash.
TEST_F(LibraryChangeTest, ALibraryLinkedToALongHostNameIsChangedAndPutBack) {
  const Sequence& seq = kSequences[1];
  std::filesystem::create_directories(c_root / "the product's files");
  const std::filesystem::path real = c_root / "the product's files" / "library of the product";
  WriteHostFile(real, Original(seq));
  std::filesystem::create_symlink("the product's files/library of the product", Library());
  ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
  ASSERT_TRUE(ApplyWrites(m.state, seq));
  EXPECT_TRUE(std::filesystem::exists(c_root / "the product's files" /
                                      ".library of the product.qel-journal"));
  const Word lock = m.state.LibraryChange.lock;
  m.state.LibraryChange = LibraryChangeState{};  // the process dies here
  Integer error = 0;
  m.dos.FCLOSE(lock, error);
  EXPECT_TRUE(RecoverLibrary(m.state, "QELLIB.LIB"));
  EXPECT_EQ(ReadHostFile(real), Original(seq));
  ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
  ASSERT_TRUE(ApplyWrites(m.state, seq));
  EXPECT_TRUE(EndLibraryChange(m.state, ChangeEnd::kKeep));
  EXPECT_EQ(ReadHostFile(real), FinalBytes(seq));
  EXPECT_FALSE(std::filesystem::exists(c_root / "the product's files" /
                                       ".library of the product.qel-journal"));
  EXPECT_EQ(m.screen.output, "");
}

// A power cut at any write or flush of a change, losing any combination of
// the writes since each file's last flush: after the next opening the
// library is the old one or the new one, byte for byte.
TEST_F(LibraryChangeTest, APowerCutAnywhereLeavesTheOldOrTheNewLibrary) {
  for (const Sequence& seq : kSequences) {
    const std::string original = Original(seq);
    const std::string final_bytes = FinalBytes(seq);
    // Four of the combinations per sequence; the choices' sweeps take all.
    const auto patterns = test::PowerCutFileSystem::Patterns();
    for (const std::size_t p : {0u, 1u, 2u, 6u}) {
      const auto& [pattern, survivors] = patterns.at(p);
      for (int n = 1;; ++n) {
        SCOPED_TRACE(std::string(seq.name) + ", " + pattern + ", cut at call " + std::to_string(n));
        ASSERT_LT(n, 1000);
        WriteHostFile(Library(), original);
        std::filesystem::remove(Journal());
        m.power.CutAt(n, survivors);
        try {
          ASSERT_TRUE(BeginLibraryChange(m.state, "QELLIB.LIB"));
          ASSERT_TRUE(ApplyWrites(m.state, seq));
          EXPECT_TRUE(EndLibraryChange(m.state, ChangeEnd::kKeep));
        } catch (const test::Killed&) {
        }
        const bool cut = m.power.Cut();
        m.power.CutAt(0, nullptr);
        EXPECT_TRUE(RecoverLibrary(m.NextRun(), "QELLIB.LIB"));
        const std::string now = ReadHostFile(Library());
        EXPECT_TRUE(now == original || now == final_bytes) << "neither the old nor the new";
        EXPECT_FALSE(std::filesystem::exists(Journal()));
        if (!cut) {
          EXPECT_EQ(now, final_bytes);
          break;
        }
      }
    }
  }
  EXPECT_EQ(m.screen.output, "");
}

}  // namespace
}  // namespace qel
