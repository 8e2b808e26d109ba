/*
 * Runs the count, the reservation and the merge of library directories against in-memory libraries
 * and checks the results down to single file calls. A test builds library images, puts them on a
 * fresh machine, makes the call, then compares the target's bytes, the DOS error, the screen and
 * the recorded reads, writes and closes. Blocks are 512 bytes, the directory is read and written
 * as 2048 bytes at offset 1024, and entry data starts at block 6. The merge works inside the
 * length the target already has, so the order of use is count, reserve, merge, as the last test
 * runs it.
 */
#include "library/directory_merge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::BlocksOf;
using test::DirectoryOf;
using test::EntryData;
using test::Expect;
using test::Extent;
using test::Extents;
using test::FileEvent;
using test::kSourcePath;
using test::kTargetPath;
using test::LibraryBuilder;
using test::LibraryMachine;
using test::Visible;

// The closes of a run, in order.
std::vector<std::string> Closes(const LibraryMachine& m) {
  // Events are kept in the order they happened, so the result shows which file was closed first,
  // not just that both were closed.
  std::vector<std::string> out;
  for (const FileEvent& e : m.observed.events) {
    if (e.kind == FileEvent::kClose) out.push_back(e.path);
  }
  return out;
}

// Expected wherever both files were opened: the source is opened first and closed last. A run that
// ends before the target is opened closes the source alone.
const std::vector<std::string> kTargetThenSource = {kTargetPath, kSourcePath};

// The lookup upper-cases the source name but compares it with the target name as stored. So
// "alpha" finds "ALPHA" and only "New" counts, giving 3, while a stored "alpha" is not found by
// "ALPHA" and its 2 blocks count.
TEST(ComputeMergeSizeTest, CountsTheBlocksOfMissingEntries) {
  struct Case {
    const char* what;
    LibraryBuilder source;
    LibraryBuilder target;
    Integer size;
    // Needed beside the size because 0 blocks is ambiguous: a missing zero-block entry gives 0
    // with kToAdd, a source with nothing missing gives 0 with kNothingToAdd.
    MergeSizeStatus status;
  } cases[] = {
      {"every name present", LibraryBuilder().Add("A", 2).Add("B", 3),
       LibraryBuilder().Add("B", 1).Add("A", 1).Add("C", 4), 0, MergeSizeStatus::kNothingToAdd},
      {"lower-case source names match upper-case target names",
       LibraryBuilder().Add("alpha", 2).Add("New", 3), LibraryBuilder().Add("ALPHA", 9), 3,
       MergeSizeStatus::kToAdd},
      {"a stored lower-case target name never matches", LibraryBuilder().Add("ALPHA", 2),
       LibraryBuilder().Add("alpha", 2), 2, MergeSizeStatus::kToAdd},
      {"duplicates are both counted", LibraryBuilder().Add("DUP", 2).Add("dup", 3),
       LibraryBuilder(), 5, MergeSizeStatus::kToAdd},
      {"zero-block entries count nothing", LibraryBuilder().Add("Z", 0), LibraryBuilder(), 0,
       MergeSizeStatus::kToAdd},
      {"an empty source", LibraryBuilder(), LibraryBuilder().Add("A", 1), 0,
       MergeSizeStatus::kNothingToAdd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryMachine m;
    m.PutSource(c.source.Image());
    m.PutTarget(c.target.Image());
    // Cleared here so that the check for 0 below shows that a successful count leaves no error
    // behind.
    m.state.DosError = 0;
    const MergeSize size =
        ComputeMergeSize(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath);
    EXPECT_EQ(size.blocks, c.size);
    EXPECT_EQ(size.status, c.status);
    EXPECT_EQ(m.state.DosError, 0);
    EXPECT_EQ(m.Screen(), "");
    EXPECT_EQ(m.observed.Writes(kTargetPath).size() + m.observed.Writes(kSourcePath).size(), 0u);
    // The count reads the two headers and nothing else.
    for (const char* path : {kSourcePath, kTargetPath}) {
      SCOPED_TRACE(path);
      const auto reads = m.observed.Reads(path);
      // An assertion that ends the test, since the next lines index the first read.
      ASSERT_EQ(reads.size(), 1u);
      // 1024 is block 2 and 2048 bytes are four blocks, so the whole header area comes in with one
      // read.
      EXPECT_EQ(reads[0].position, 1024u);
      EXPECT_EQ(reads[0].bytes, 2048u);
    }
    EXPECT_EQ(Closes(m), kTargetThenSource);
  }
}

// The entries have no blocks, so all 76 sit at block 6 and the data area stays free. A merge into
// this target can therefore run out of slots but not of room.
LibraryBuilder Target76(Integer file_blocks) {
  LibraryBuilder b;
  for (int i = 0; i < 76; ++i) b.Add("T" + std::to_string(i), 0);
  return b.FileBlocks(file_blocks);
}

// With 76 entries present, one more would make 77, and the count refuses that already.
// MergeLibrary itself still takes the 77th entry, as FillsTheDirectoryTo77AndStops shows, so the
// two limits differ by one.
TEST(ComputeMergeSizeTest, RefusesAMergeThatWouldFillTheDirectory) {
  LibraryMachine m;
  m.PutSource(LibraryBuilder().Add("NEW", 1).Image());
  m.PutTarget(Target76(20).Image());
  const MergeSize size =
      ComputeMergeSize(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath);
  // NEW has one block, but a refused count reports 0, so the status must be looked at before the
  // size is used.
  EXPECT_EQ(size.blocks, 0);
  EXPECT_EQ(size.status, MergeSizeStatus::kTargetFull);
  // A full directory is reported through DosError and the status alone; the screen stays empty,
  // unlike for an unreadable header.
  EXPECT_EQ(m.state.DosError, kDirectoryFull);
  EXPECT_EQ(m.Screen(), "");
  EXPECT_EQ(Closes(m), kTargetThenSource);
}

// The expected closes also fix the order of work: the source is opened and its directory checked
// before the target is opened. That is why a damaged source leaves only the source to close.
TEST(ComputeMergeSizeTest, UnreadableHeadersShowTheirCode) {
  const std::string good = LibraryBuilder().Add("A", 2).Image();
  std::string damaged = good;
  // A starts at block 6, the first data block, so an end of 5 lies before its start.
  damaged[1024 + 26 + 2] = 5;  // slot 1 ends before it starts
  struct Case {
    const char* what;
    // Null leaves that library off the machine, which makes the open fail.
    const std::string* source;
    const std::string* target;
    int message;
    std::vector<std::string> closes;
  } cases[] = {
      {"no source library", nullptr, &good, 10, {}},
      {"no target library", &good, nullptr, 10, {kSourcePath}},
      {"a damaged source directory", &damaged, &good, 17, {kSourcePath}},
      {"a damaged target directory", &good, &damaged, 17, kTargetThenSource},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryMachine m;
    if (c.source) m.PutSource(*c.source);
    if (c.target) m.PutTarget(*c.target);
    const MergeSize size =
        ComputeMergeSize(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath);
    EXPECT_EQ(size.blocks, 0);
    EXPECT_EQ(size.status, MergeSizeStatus::kUnreadable);
    EXPECT_EQ(Visible(m.Screen()), Visible(Expect(m.messages).DosError(c.message).str()));
    EXPECT_EQ(Closes(m), c.closes);
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

// Free space is searched from the front. With A at 6 to 8 and B at 12 to 14, the gap 8 to 12 holds
// N at 8 to 11, though the tail from 20 to 30 would fit it too. The search stops at the first
// entry that finds no gap: after X takes block 7, blocks 8 and 9 cannot hold Y's 5, and Z is not
// tried although it needs no room.
TEST(MergeLibraryTest, AddsMissingEntriesWithTheirData) {
  struct Case {
    const char* what;
    LibraryBuilder source;
    LibraryBuilder target;
    // Listed in slot order, each with its first block and the block after its last; a zero-block
    // entry has both equal.
    std::vector<Extent> after;
    Integer dos_error;
    // The directory is written once per added entry. In the duplicates case the second "dup" finds
    // the DUP just added, so there is one write, while the count would have asked for both.
    int header_writes;
  } cases[] = {
      {"lower-case names are skipped when present and added upper-cased",
       LibraryBuilder().Add("alpha", 2).Add("new", 3),
       LibraryBuilder().Add("ALPHA", 1).FileBlocks(10),
       {{"ALPHA", 6, 7}, {"NEW", 7, 10}},
       0,
       1},
      {"duplicates: only the first is added",
       LibraryBuilder().Add("DUP", 2).Add("dup", 3),
       LibraryBuilder().FileBlocks(11),
       {{"DUP", 6, 8}},
       0,
       1},
      {"a zero-block entry goes to slot 1 at the end of slot 0",
       LibraryBuilder().Add("Z", 0),
       LibraryBuilder().Add("A", 2).FileBlocks(8),
       {{"Z", 6, 6}, {"A", 6, 8}},
       0,
       1},
      {"a 3-block entry takes the first gap of 4 and the slot between",
       LibraryBuilder().Add("N", 3),
       LibraryBuilder().At("A", 6, 2).At("B", 12, 2).At("C", 14, 6).FileBlocks(30),
       {{"A", 6, 8}, {"N", 8, 11}, {"B", 12, 14}, {"C", 14, 20}},
       0,
       1},
      {"one header write per added entry, none for skipped ones",
       LibraryBuilder().Add("X", 1).Add("B", 1).Add("Y", 2),
       LibraryBuilder().Add("B", 1).FileBlocks(10),
       {{"B", 6, 7}, {"X", 7, 8}, {"Y", 8, 10}},
       0,
       2},
      {"no gap large enough: entries before stay, no message",
       LibraryBuilder().Add("X", 1).Add("Y", 5).Add("Z", 0),
       LibraryBuilder().Add("A", 1).FileBlocks(10),
       {{"A", 6, 7}, {"X", 7, 8}},
       kNoFreeGap,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryMachine m;
    const std::string source = c.source.Image();
    const std::string target = c.target.Image();
    m.PutSource(source);
    m.PutTarget(target);
    m.state.DosError = 0;
    const MergeResult result =
        MergeLibrary(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath);
    const std::string after = m.Target();
    EXPECT_EQ(Extents(after), c.after);
    EXPECT_EQ(m.state.DosError, c.dos_error);
    // Running out of room is kStopped, with the entries added so far kept; kFailed is for file
    // errors and damaged directories.
    EXPECT_EQ(result, c.dos_error == 0 ? MergeResult::kComplete : MergeResult::kStopped);
    EXPECT_EQ(m.Screen(), "");
    int header_writes = 0;
    for (const FileEvent& w : m.observed.Writes(kTargetPath)) {
      // Entry data starts at block 6, offset 3072, so a write at 1024 can only be the directory.
      if (w.position == 1024) ++header_writes;
    }
    EXPECT_EQ(header_writes, c.header_writes);
    EXPECT_EQ(DirectoryOf(after).Header.FileBlocks, DirectoryOf(target).Header.FileBlocks)
        << "FileBlocks is never changed by the merge";
    EXPECT_EQ(after.size(), target.size()) << "the merge stays inside the reserved length";
    // Every entry's blocks hold its data: the target's own from the
    // target, the added ones as copied.
    for (const auto& [name, first, end] : c.after) {
      // The source built this entry as "new" and the merge stored it as "NEW", so its expected
      // data is asked for under the source's spelling.
      EXPECT_EQ(BlocksOf(after, first, end), EntryData(name == "NEW" ? "new" : name, end - first))
          << name;
    }
    EXPECT_TRUE(m.Source() == source);
    // Picks out the gap case, the only one that ends with four entries. N fills blocks 8 to 10 of
    // the gap, which leaves block 11 unused.
    if (c.after.size() == 4) {
      EXPECT_EQ(BlocksOf(after, 11, 12), std::string(512, '\0'))
          << "the gap's last block stays free";
    }
    EXPECT_EQ(Closes(m), kTargetThenSource);
  }
}

// The source entries have 3 blocks each and the target's 1 and 2: a name that is present is
// skipped whatever its size, and its data is not replaced.
TEST(MergeLibraryTest, EveryNamePresentWritesNothing) {
  LibraryMachine m;
  const std::string target = LibraryBuilder().Add("A", 1).Add("B", 2).FileBlocks(20).Image();
  m.PutSource(LibraryBuilder().Add("b", 3).Add("a", 3).Image());
  m.PutTarget(target);
  EXPECT_EQ(MergeLibrary(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath),
            MergeResult::kComplete);
  EXPECT_TRUE(m.Target() == target);
  EXPECT_EQ(m.observed.Writes(kTargetPath).size(), 0u);
  EXPECT_EQ(Closes(m), kTargetThenSource);
}

// BIG's 45 blocks move as 20, 20 and 5, that is 10240, 10240 and 2560 bytes. PAD comes first and
// shifts BIG to block 10, so the run positions are not simply those of the first data block.
TEST(MergeLibraryTest, MovesDataInRunsOfTwentyBlocks) {
  LibraryMachine m;
  m.PutSource(LibraryBuilder().Add("PAD", 4).Add("BIG", 45).Image());
  // 6 + 4 + 45 = 55, so both entries fit exactly.
  m.PutTarget(LibraryBuilder().FileBlocks(55).Image());
  EXPECT_EQ(MergeLibrary(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath),
            MergeResult::kComplete);
  const std::string after = m.Target();
  EXPECT_EQ(Extents(after), (std::vector<Extent>{{"PAD", 6, 10}, {"BIG", 10, 55}}));
  EXPECT_EQ(BlocksOf(after, 10, 55), EntryData("BIG", 45));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads, writes;
  for (const FileEvent& e : m.observed.Reads(kSourcePath)) reads.emplace_back(e.position, e.bytes);
  for (const FileEvent& e : m.observed.Writes(kTargetPath)) {
    writes.emplace_back(e.position, e.bytes);
  }
  using P = std::pair<std::uint32_t, std::uint32_t>;
  // The source directory is read once, at the start, and not again between entries.
  EXPECT_EQ(
      reads,
      (std::vector<P>{
          {1024, 2048}, {6 * 512, 2048}, {10 * 512, 10240}, {30 * 512, 10240}, {50 * 512, 2560}}));
  // This order keeps the directory on disk from naming blocks whose data has not arrived: a merge
  // cut short between the two writes leaves the previous directory in force.
  EXPECT_EQ(writes, (std::vector<P>{{6 * 512, 2048},
                                    {1024, 2048},
                                    {10 * 512, 10240},
                                    {30 * 512, 10240},
                                    {50 * 512, 2560},
                                    {1024, 2048}}))
      << "the data of each entry before its directory";
}

TEST(MergeLibraryTest, CarriesTheReservedFields) {
  LibraryMachine m;
  m.PutSource(LibraryBuilder().Add("R", 1).Reserved(-3, {9, 8, 7, 6}).Image());
  // Blocks 6 to 7 are the whole data area, just enough for R.
  m.PutTarget(LibraryBuilder().FileBlocks(7).Image());
  EXPECT_EQ(MergeLibrary(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath),
            MergeResult::kComplete);
  const LibraryDirectory d = DirectoryOf(m.Target());
  // A reference into d, which is why the directory is held in a variable and not used as a
  // temporary.
  const LibraryEntry& e = d.Slot(1);
  EXPECT_EQ(e.Reserved1, -3);
  EXPECT_EQ(std::vector<int>(e.Reserved2, e.Reserved2 + 4), (std::vector<int>{9, 8, 7, 6}));
}

// NEW becomes entry 77 and is kept; NEXT then finds no slot and the merge stops with the
// directory-full code.
TEST(MergeLibraryTest, FillsTheDirectoryTo77AndStops) {
  LibraryMachine m;
  m.PutSource(LibraryBuilder().Add("NEW", 1).Add("NEXT", 1).Image());
  m.PutTarget(Target76(20).Image());
  EXPECT_EQ(MergeLibrary(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath),
            MergeResult::kStopped);
  const LibraryDirectory d = DirectoryOf(m.Target());
  EXPECT_EQ(d.Header.EntryCount, 77);
  EXPECT_EQ(std::string(d.Slot(77).EntryName.view()), "NEW")
      << "in the tail after 76 empty entries";
  // The 76 entries before it are empty and end at block 6, so the free tail starts there.
  EXPECT_EQ(d.Slot(77).FirstBlock, 6);
  EXPECT_EQ(m.state.DosError, kDirectoryFull);
  EXPECT_EQ(m.Screen(), "");
  EXPECT_EQ(Closes(m), kTargetThenSource);
}

// A failure keeps the entries whose directory write succeeded. X lies at blocks 6 to 8 and Y at 8
// to 11 of the source; cut to 9 blocks, the file holds all of X but only one block of Y, so X
// stays in the target and Y does not appear.
TEST(MergeLibraryTest, FailuresEndTheMergeAndCloseBothFiles) {
  const std::string target = LibraryBuilder().Add("A", 1).FileBlocks(20).Image();
  // X is complete; Y runs past the end of the source file.
  const std::string short_source = LibraryBuilder().Add("X", 2).Add("Y", 3).LengthBlocks(9).Image();
  const std::string source = LibraryBuilder().Add("X", 2).Add("Y", 3).Image();
  std::string damaged_source = source;
  damaged_source[1040] = static_cast<char>(0xFF);  // EntryCount -1
  damaged_source[1041] = static_cast<char>(0xFF);
  struct Case {
    const char* what;
    const std::string* source;
    const std::string* target;
    // Counts writes from 1, with 0 for none. Write 1 is X's data and write 2 the directory that
    // names it, so in both cases the directory on disk still lists A alone.
    int fail_write;
    int message;
    std::vector<Extent> after;  // of the target on disk
    std::vector<std::string> closes;
  } cases[] = {
      {"a source entry past the end of its file",
       &short_source,
       &target,
       0,
       15,
       {{"A", 6, 7}, {"X", 7, 9}},
       kTargetThenSource},
      {"the first data write falls short",
       &source,
       &target,
       1,
       15,
       {{"A", 6, 7}},
       kTargetThenSource},
      {"the first directory write falls short",
       &source,
       &target,
       2,
       15,
       {{"A", 6, 7}},
       kTargetThenSource},
      {"a damaged source", &damaged_source, &target, 0, 17, {{"A", 6, 7}}, {kSourcePath}},
      {"no source", nullptr, &target, 0, 10, {{"A", 6, 7}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryMachine m;
    if (c.source) m.PutSource(*c.source);
    m.PutTarget(*c.target);
    m.FailWrite(c.fail_write);
    EXPECT_EQ(MergeLibrary(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath),
              MergeResult::kFailed);
    EXPECT_EQ(Extents(m.Target()), c.after);
    EXPECT_EQ(Visible(m.Screen()), Visible(Expect(m.messages).DosError(c.message).str()));
    EXPECT_EQ(Closes(m), c.closes);
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

// Each operation that reads a header, given a damaged source or target:
// the error display for a read fault (message 17, code 30), neither file
// changed, nothing written, both files closed.
TEST(DamagedLibraryTest, EveryHeaderReadRefusesADamagedDirectory) {
  // Undamaged, this pair would give each operation something to do: NEW is missing from the target
  // and its 3 blocks fit behind B. A count of 0 or a failed merge therefore comes from the damage.
  const std::string source = LibraryBuilder().Add("A", 2).Add("NEW", 3).Image();
  const std::string target = LibraryBuilder().Add("A", 2).Add("B", 3).FileBlocks(20).Image();
  enum Operation { kCount, kMerge, kReserve };
  const struct {
    const char* what;
    Operation operation;
    // False damages the target instead. The reservation takes no source, so it has only the target
    // case.
    bool damaged_source;
  } operations[] = {
      {"count, damaged source", kCount, true}, {"count, damaged target", kCount, false},
      {"merge, damaged source", kMerge, true}, {"merge, damaged target", kMerge, false},
      {"reservation", kReserve, false},
  };
  for (const test::DirectoryDamage& damage : test::DirectoryDamages()) {
    for (const auto& op : operations) {
      SCOPED_TRACE(std::string(damage.what) + "; " + op.what);
      LibraryMachine m;
      const std::string s = op.damaged_source ? test::Damaged(source, damage.damage) : source;
      const std::string t = op.damaged_source ? target : test::Damaged(target, damage.damage);
      m.PutSource(s);
      m.PutTarget(t);
      // Plenty of disk space, so that a refused reservation is not due to a full disk.
      m.SetFreeBlocks(1000);
      m.state.DosError = 0;
      switch (op.operation) {
        case kCount:
          EXPECT_EQ(ComputeMergeSize(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath)
                        .blocks,
                    0);
          break;
        case kMerge:
          EXPECT_EQ(MergeLibrary(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath),
                    MergeResult::kFailed);
          break;
        case kReserve:
          EXPECT_FALSE(ReserveLibrarySpace(m.state, m.state.TargetLibraryPath, 3));
          break;
      }
      EXPECT_EQ(Visible(m.Screen()), Visible(Expect(m.messages).DosError(17).str()));
      EXPECT_TRUE(m.Source() == s);
      EXPECT_TRUE(m.Target() == t);
      EXPECT_EQ(m.observed.Writes(kTargetPath).size() + m.observed.Writes(kSourcePath).size(), 0u);
      EXPECT_TRUE(m.observed.OpenFiles().empty());
      // The count returns 0 blocks for a full directory too; the error code must keep damage apart
      // from that.
      EXPECT_NE(m.state.DosError, kDirectoryFull);
    }
  }
}

// A and C are missing, 3 + 5 = 8 blocks, and B ends at block 8, so the file should end at block
// 16. The target starts with 30 blocks reserved, and since the merge leaves FileBlocks alone, it
// is the reservation that brings it down to 16.
TEST(MergeLibraryTest, TheWholeProtocolEndsTheFileAfterTheLastEntry) {
  LibraryMachine m;
  m.PutSource(LibraryBuilder().Add("A", 3).Add("B", 4).Add("C", 5).Image());
  m.PutTarget(LibraryBuilder().Add("B", 2).FileBlocks(30).Image());
  const Integer n =
      ComputeMergeSize(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath).blocks;
  EXPECT_EQ(n, 8);
  // The merge relies on this space, so the test ends here if the reservation is refused.
  ASSERT_TRUE(ReserveLibrarySpace(m.state, m.state.TargetLibraryPath, n));
  EXPECT_EQ(MergeLibrary(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath),
            MergeResult::kComplete);
  const std::string after = m.Target();
  EXPECT_EQ(Extents(after), (std::vector<Extent>{{"B", 6, 8}, {"A", 8, 11}, {"C", 11, 16}}));
  EXPECT_EQ(after.size(), 16u * 512);
  EXPECT_EQ(DirectoryOf(after).Header.FileBlocks, 16);
  EXPECT_EQ(BlocksOf(after, 8, 11), EntryData("A", 3));
  EXPECT_EQ(BlocksOf(after, 11, 16), EntryData("C", 5));
  // The target's own 2 blocks, not the 4 of the source's entry of the same name.
  EXPECT_EQ(BlocksOf(after, 6, 8), EntryData("B", 2));
}

}  // namespace
}  // namespace qel
