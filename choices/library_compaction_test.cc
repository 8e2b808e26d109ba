/*
 * These tests run CompactLibrary on library images with free blocks between the entries and check
 * both what it leaves and how it got there. Each one lays out an image with LibraryBuilder, puts
 * it in place as the target library, runs the compaction and reads the target back. The extents
 * and data show where the entries ended up, while the observed reads and writes pin the order of
 * transfers: data from low blocks to high, the directory last.
 */
#include "choices/library_compaction.h"

#include <gtest/gtest.h>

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
using test::kTargetPath;
using test::LibraryBuilder;
using test::LibraryMachine;
using test::Visible;

// Every entry of the image holds its own data at the blocks its directory
// gives.
void ExpectEntriesHoldTheirData(const std::string& image) {
  for (const auto& [name, first, end] : Extents(image)) {
    SCOPED_TRACE(name);
    // The expected bytes are derived from the name and the length, so blocks copied from the wrong
    // place fail here even when the directory looks right.
    EXPECT_TRUE(BlocksOf(image, first, end) == EntryData(name, end - first));
  }
}

// Transfers of the library file as (first block, blocks), header area
// included.
using Transfer = std::pair<int, int>;
std::vector<Transfer> Transfers(const std::vector<FileEvent>& events) {
  std::vector<Transfer> out;
  for (const FileEvent& e : events) {
    // Positions and sizes in bytes become 512-byte blocks; the division drops any part of a block.
    out.emplace_back(static_cast<int>(e.position / 512), static_cast<int>(e.bytes / 512));
  }
  return out;
}

TEST(CompactLibraryTest, MovesAnEntryDownInRunsOfTwentyBlocks) {
  LibraryMachine m;
  // A ends at 10 and B starts at 13, so B has to move down by 3 blocks, from 13-58 to 10-55.
  m.PutTarget(LibraryBuilder().At("A", 6, 4).At("B", 13, 45).FileBlocks(60).Image());
  EXPECT_TRUE(CompactLibrary(m.state, m.state.TargetLibraryPath));
  EXPECT_EQ(m.Screen(), "");
  const std::string image = m.Target();
  EXPECT_EQ(Extents(image), (std::vector<Extent>{{"A", 6, 10}, {"B", 10, 55}}));
  ExpectEntriesHoldTheirData(image);
  EXPECT_EQ(DirectoryOf(image).Header.FileBlocks, 60);
  EXPECT_EQ(image.size(), 60u * 512);
  // The directory is read first, then B's 45 blocks as 20, 20 and 5.
  EXPECT_EQ(Transfers(m.observed.Reads(kTargetPath)),
            (std::vector<Transfer>{{2, 4}, {13, 20}, {33, 20}, {53, 5}}));
  // Source and destination overlap, so the order matters: the first write fills blocks 10 to 29
  // and stops short of block 33, where the next read starts. The directory at block 2 follows once
  // all the data is in place.
  EXPECT_EQ(Transfers(m.observed.Writes(kTargetPath)),
            (std::vector<Transfer>{{10, 20}, {30, 20}, {50, 5}, {2, 4}}));
  EXPECT_TRUE(m.observed.OpenFiles().empty());
  // The free run is now one run from 55 to FileBlocks.
  EXPECT_EQ(FindGap(DirectoryOf(image), 5), 3);
}

TEST(CompactLibraryTest, ClosesEveryGapInSlotOrder) {
  struct Case {
    const char* what;
    LibraryBuilder library;
    std::vector<Extent> after;
    std::vector<Transfer> writes;  // of the library file
  } cases[] = {
      {"free space only after the last entry: the directory is written back",
       LibraryBuilder().Add("A", 3).Add("B", 2).FileBlocks(20),
       {{"A", 6, 9}, {"B", 9, 11}},
       {{2, 4}}},
      {"no free block at all: nothing written",
       LibraryBuilder().Add("A", 3).Add("B", 2),
       {{"A", 6, 9}, {"B", 9, 11}},
       {}},
      {"several gaps, a zero-block entry between moved entries",
       LibraryBuilder().At("A", 8, 2).At("Z", 12, 0).At("B", 12, 3).At("C", 20, 1).FileBlocks(24),
       {{"A", 6, 8}, {"Z", 8, 8}, {"B", 8, 11}, {"C", 11, 12}},
       {{6, 2}, {8, 3}, {11, 1}, {2, 4}}},
      {"an entry at FileBlocks keeps its place",
       LibraryBuilder().Add("A", 2).At("B", 10, 4).At("END", 20, 0).FileBlocks(20),
       {{"A", 6, 8}, {"B", 8, 12}, {"END", 20, 20}},
       {{8, 4}, {2, 4}}},
      {"an empty library", LibraryBuilder().FileBlocks(9), {}, {{2, 4}}},
  };
  // In the case with several gaps, A moves from 8 to 6, Z takes position 8 without a data write
  // because it has no blocks, B moves from 12 to 8 and C from 20 to 11.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryMachine m;
    // Kept for the size checks below: compaction leaves the file length and FileBlocks alone, and
    // the freed blocks stay at the end.
    const std::string before = c.library.Image();
    m.PutTarget(before);
    EXPECT_TRUE(CompactLibrary(m.state, m.state.TargetLibraryPath));
    const std::string image = m.Target();
    EXPECT_EQ(Extents(image), c.after);
    ExpectEntriesHoldTheirData(image);
    EXPECT_EQ(Transfers(m.observed.Writes(kTargetPath)), c.writes);
    EXPECT_EQ(image.size(), before.size());
    EXPECT_EQ(DirectoryOf(image).Header.FileBlocks, DirectoryOf(before).Header.FileBlocks);
    EXPECT_EQ(m.Screen(), "");
  }
}

TEST(CompactLibraryTest, CarriesTheOtherFieldsOfAMovedEntry) {
  LibraryMachine m;
  // A moves from 9-11 to 6-8, so its directory slot is rewritten with new bounds while the
  // reserved fields must survive.
  m.PutTarget(LibraryBuilder().At("A", 9, 2).Reserved(0x1234, {1, 2, 3, 4}).FileBlocks(12).Image());
  EXPECT_TRUE(CompactLibrary(m.state, m.state.TargetLibraryPath));
  const LibraryDirectory d = DirectoryOf(m.Target());
  const LibraryEntry& a = d.Slot(1);
  EXPECT_EQ(a.FirstBlock, 6);
  EXPECT_EQ(a.EndBlock, 8);
  EXPECT_EQ(a.Reserved1, 0x1234);
  EXPECT_EQ(a.Reserved2[3], 4);
}

TEST(CompactLibraryTest, TellsItsCallerWhenItFails) {
  {
    SCOPED_TRACE("no library");
    LibraryMachine m;
    // The key is queued beforehand to answer the error display.
    m.keyboard.Type("\x1b");
    EXPECT_FALSE(CompactLibrary(m.state, m.state.TargetLibraryPath));
    EXPECT_EQ(m.Screen(), Expect(m.messages).DosError(10).str());
  }
  // The second data write fails: nothing more is moved and the directory
  // stays the old one.
  for (int failing : {1, 2, 4}) {
    // A full run makes four writes, three of data and then the directory, so 1 and 2 fail in the
    // data and 4 fails at the directory itself.
    SCOPED_TRACE(failing);
    LibraryMachine m;
    const std::string before =
        LibraryBuilder().At("A", 6, 4).At("B", 13, 45).FileBlocks(60).Image();
    m.PutTarget(before);
    m.FailWrite(failing);
    m.keyboard.Type("\x1b");
    EXPECT_FALSE(CompactLibrary(m.state, m.state.TargetLibraryPath));
    EXPECT_EQ(Visible(m.Screen()), Visible(Expect(m.messages).DosError(15)));
    // The failed write is counted too, so this shows that no write, not even a retry, comes after
    // it.
    EXPECT_EQ(m.observed.Writes(kTargetPath).size(), static_cast<std::size_t>(failing));
    EXPECT_EQ(Extents(m.Target()), Extents(before));
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

}  // namespace
}  // namespace qel
