// The library format in memory: lookups, gaps, slots and the bytes of a new
// library, without any file.
#include "library/library_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::LibraryBuilder;
using test::Visible;

std::string Name(const LibraryEntry& e) { return std::string(e.EntryName.view()); }

std::vector<std::string> Names(const LibraryDirectory& d) {
  std::vector<std::string> names;
  for (int k = 1; k <= d.Count(); ++k) names.push_back(Name(d.Slot(k)));
  return names;
}

// The slot returned is where the new entry would go: the gap before B is slot 2, and the tail
// after three entries would be slot 4. The ranges below end at the first free block, so A takes
// blocks 6 and 7 and 11 - 8 leaves 3.
TEST(LibraryFindGapTest, FirstFitOverGapsAndTail) {
  // A at 6-8, a gap of 3, B at 11-13, a gap of 8, C at 21-22, a tail of 2.
  const LibraryDirectory gaps =
      LibraryBuilder().At("A", 6, 2).At("B", 11, 2).At("C", 21, 1).FileBlocks(24).Directory();
  // Entries start at block 6, so a file of 10 blocks has a tail of 4, which takes 4 blocks but not
  // 5, and one of 6 blocks has a tail of 0.
  const LibraryDirectory empty = LibraryBuilder().FileBlocks(10).Directory();
  const LibraryDirectory exact_empty = LibraryBuilder().FileBlocks(6).Directory();
  const LibraryDirectory packed = LibraryBuilder().Add("A", 3).Add("B", 0).Directory();
  struct Case {
    const char* what;
    const LibraryDirectory& directory;
    Integer blocks;
    std::optional<int> slot;  // nothing: no room
  } cases[] = {
      {"0 blocks in an ordered directory", gaps, 0, 1},
      {"0 blocks, packed directory without a tail", packed, 0, 1},
      {"0 blocks, empty library of exactly 6 blocks", exact_empty, 0, 1},
      {"the 3-block gap wins over the 8-block gap", gaps, 3, 2},
      {"4 blocks skip the 3-block gap", gaps, 4, 3},
      {"8 blocks fill the second gap", gaps, 8, 3},
      {"2 blocks: the first gap although the tail fits exactly", gaps, 2, 2},
      {"9 blocks: no room anywhere", gaps, 9, std::nullopt},
      {"empty directory, the tail fits", empty, 4, 1},
      {"empty directory, one block too many", empty, 5, std::nullopt},
      {"packed directory, 1 block", packed, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FindGap(c.directory, c.blocks), c.slot);
  }
  // A ends before block 8 and 13 - 8 is 5, so a tail may be filled to its last block.
  EXPECT_EQ(FindGap(LibraryBuilder().Add("A", 2).FileBlocks(13).Directory(), 5), 2)
      << "the tail after the last entry";
}

// The search upper-cases the key but not the stored name, so the stored "beta" is not found under
// either spelling. Among duplicates the lowest slot wins, here 3 rather than 4. The length counts
// too: "ALPH" and "ALPHA " both miss "ALPHA".
TEST(LibraryFindEntryTest, UpperCasedKeyAgainstStoredNames) {
  const LibraryDirectory d =
      LibraryBuilder().Add("ALPHA", 1).Add("beta", 1).Add("DUP", 1).Add("DUP", 1).Directory();
  struct Case {
    const char* key;
    std::optional<int> slot;  // nothing: not found
    const char* key_after;
  } cases[] = {
      {"alpha", 1, "ALPHA"},
      {"ALPHA", 1, "ALPHA"},
      {"beta", std::nullopt, "BETA"},
      {"BETA", std::nullopt, "BETA"},
      {"dup", 3, "DUP"},
      {"ALPH", std::nullopt, "ALPH"},
      {"ALPHA ", std::nullopt, "ALPHA "},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // FindEntry changes the key in place, found or not, so every case needs a fresh one.
    LString<15> key = MakeLString<15>(c.key);
    EXPECT_EQ(FindEntry(d, key), c.slot);
    EXPECT_EQ(key.view(), c.key_after);
  }
}

TEST(LibraryFindEntryTest, EmptyDirectoryFindsNothing) {
  const LibraryDirectory d = LibraryBuilder().Directory();
  LString<15> key = MakeLString<15>("anything");
  EXPECT_EQ(FindEntry(d, key), std::nullopt);
  EXPECT_EQ(key.view(), "ANYTHING");
}

// Opening slot 2 moves slots 2 and 3 to 3 and 4 and raises the count, but leaves the old bytes in
// slot 2. That is why B shows twice until a caller fills the slot.
TEST(LibrarySlotTest, OpenSlotMovesLaterSlotsUpAndCloseSlotUndoesIt) {
  const LibraryDirectory original =
      LibraryBuilder().Add("A", 1).Add("B", 2).Add("C", 3).Reserved(5, {1, 2, 3, 4}).Directory();
  LibraryDirectory d = original;
  ASSERT_TRUE(OpenSlot(d, 2));
  EXPECT_EQ(d.Header.EntryCount, 4);
  EXPECT_EQ(Names(d), (std::vector<std::string>{"A", "B", "B", "C"}));
  EXPECT_EQ(std::memcmp(&d.Slot(4), &original.Slot(3), sizeof(LibraryEntry)), 0)
      << "all 26 bytes move";
  ASSERT_TRUE(CloseSlot(d, 2));
  EXPECT_EQ(d.Header.EntryCount, 3);
  EXPECT_EQ(std::memcmp(&d.Header, &original.Header, sizeof(LibraryHeader)), 0);
  EXPECT_EQ(std::memcmp(d.Entries, original.Entries, 3 * sizeof(LibraryEntry)), 0);
  EXPECT_EQ(std::memcmp(&d.Slot(4), &original.Slot(3), sizeof(LibraryEntry)), 0)
      << "the former last slot keeps its bytes";

  d = original;
  ASSERT_TRUE(OpenSlot(d, 4)) << "a slot after the last";
  EXPECT_EQ(d.Header.EntryCount, 4);
  EXPECT_EQ(Names(d).size(), 4u);
  ASSERT_TRUE(CloseSlot(d, 1));
  EXPECT_EQ(Names(d)[0], "B");
}

// With 3 entries, OpenSlot takes slots 1 to 4, one past the last included, while CloseSlot stops
// at 3. A full directory of 77 entries cannot be opened even at a valid slot, and a count below 0
// or above 77 is refused even where k itself lies inside the array.
TEST(LibrarySlotTest, RefusesSlotsOutsideTheDirectory) {
  LibraryBuilder full;
  for (int i = 0; i < 77; ++i) full.Add("E" + std::to_string(i), 0);
  const LibraryDirectory full_dir = full.Directory();
  const LibraryDirectory three = LibraryBuilder().Add("A", 1).Add("B", 1).Add("C", 1).Directory();
  LibraryDirectory too_many = three;
  too_many.Header.EntryCount = 300;
  LibraryDirectory negative = three;
  negative.Header.EntryCount = -2;
  struct Case {
    const char* what;
    const LibraryDirectory& directory;
    bool open;  // OpenSlot, else CloseSlot
    int k;
  } cases[] = {
      {"open in a full directory", full_dir, true, 78},
      {"open at slot 1 of a full directory", full_dir, true, 1},
      {"open at slot 0", three, true, 0},
      {"open two past the last", three, true, 5},
      {"open with a count above 77", too_many, true, 1},
      {"open with a negative count", negative, true, 1},
      {"close slot 0", three, false, 0},
      {"close past the last", three, false, 4},
      {"close with a count above 77", too_many, false, 77},
      {"close with a negative count", negative, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The call works on a copy so that the whole directory can be compared afterwards: a refusal
    // must leave no half-done move and no changed count.
    LibraryDirectory d = c.directory;
    EXPECT_FALSE(c.open ? OpenSlot(d, c.k) : CloseSlot(d, c.k));
    EXPECT_EQ(std::memcmp(&d, &c.directory, sizeof d), 0);
  }
}

// A count of 32000 would carry a search far past the 77 slots, and a name length of 200 past the
// 26 bytes of its entry. The searches must therefore not trust these fields as bounds.
TEST(LibraryDirectoryTest, SearchesStayInsideADamagedDirectory) {
  LibraryDirectory d = LibraryBuilder().Add("A", 1).Directory();
  d.Header.EntryCount = 32000;
  d.Entries[76].EntryName.length = 200;
  LString<15> key = MakeLString<15>("none");
  EXPECT_EQ(FindEntry(d, key), std::nullopt);
  d.Header.FileBlocks = 32767;
  const std::optional<int> slot = FindGap(d, 1);
  ASSERT_TRUE(slot.has_value());
  // Which slot comes back is left open; 78 is the limit because a tail lies one past the last of
  // 77 slots.
  EXPECT_GE(*slot, 1);
  EXPECT_LE(*slot, 78);
}

TEST(LibraryLayoutTest, BannerBlockAndEmptyHeaderBytes) {
  std::uint8_t block[512];
  BuildBannerBlock("Banner", block);
  std::string expected(512, '\0');
  // Records lie 82 bytes apart, so six of them end at 492 and the seventh has 20 bytes left: its
  // length byte and 19 characters. A banner of 80 characters still stores 80 as its length there.
  for (std::size_t offset : {0u, 82u, 164u, 246u, 328u, 410u, 492u}) {
    expected[offset] = 6;
    expected.replace(offset + 1, 6, "Banner");
  }
  EXPECT_EQ(Visible(std::string(reinterpret_cast<char*>(block), 512)), Visible(expected));

  // The seventh record is cut at the block's end: a long banner's 20th
  // byte is the block's last.
  BuildBannerBlock(std::string(80, 'x'), block);
  EXPECT_EQ(block[492], 80);
  EXPECT_EQ(block[511], 'x');

  // The label is upper-cased and loses its trailing spaces but keeps the inner one, which leaves 5
  // characters.
  const LibraryHeader h = EmptyLibraryHeader("lib x  ", 300);
  const std::uint8_t bytes[26] = {0, 0,  6, 0, 0, 0,    5,    'L',  'I', 'B', ' ', 'X', 0,
                                  0, 44, 1, 0, 0, 0x7E, 0xF5, 0x23, 0,   0,   0,   0,   0};
  EXPECT_EQ(std::memcmp(&h, bytes, 26), 0);
  EXPECT_EQ(EmptyLibraryHeader("toolonglabel", 6).LibraryLabel.view(), "TOOLONG");
  // The order shows here: trimming first would find nothing to trim, and the cut would then leave
  // a space at the end.
  EXPECT_EQ(EmptyLibraryHeader("abcdef   x", 6).LibraryLabel.view(), "ABCDEF")
      << "cut to 7 characters, then the trailing spaces go";
}

}  // namespace
}  // namespace qel
