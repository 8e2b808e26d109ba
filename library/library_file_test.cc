#include "library/library_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::DirectoryOf;
using test::Expect;
using test::LibraryBuilder;
using test::LibraryMachine;
using test::Visible;

std::string Name(const LibraryEntry& e) { return std::string(e.EntryName.view()); }

std::vector<std::string> Names(const LibraryDirectory& d) {
  std::vector<std::string> names;
  for (int k = 1; k <= d.Count(); ++k) names.push_back(Name(d.Slot(k)));
  return names;
}

TEST(LibraryFindGapTest, FirstFitOverGapsAndTail) {
  // A at 6-8, a gap of 3, B at 11-13, a gap of 8, C at 21-22, a tail of 2.
  const LibraryDirectory gaps =
      LibraryBuilder().At("A", 6, 2).At("B", 11, 2).At("C", 21, 1).FileBlocks(24).Directory();
  const LibraryDirectory empty = LibraryBuilder().FileBlocks(10).Directory();
  const LibraryDirectory exact_empty = LibraryBuilder().FileBlocks(6).Directory();
  const LibraryDirectory packed = LibraryBuilder().Add("A", 3).Add("B", 0).Directory();
  struct Case {
    const char* what;
    const LibraryDirectory& directory;
    Integer blocks;
    bool no_room;
    int slot;
  } cases[] = {
      {"0 blocks in an ordered directory", gaps, 0, false, 1},
      {"0 blocks, packed directory without a tail", packed, 0, false, 1},
      {"0 blocks, empty library of exactly 6 blocks", exact_empty, 0, false, 1},
      {"the 3-block gap wins over the 8-block gap", gaps, 3, false, 2},
      {"4 blocks skip the 3-block gap", gaps, 4, false, 3},
      {"8 blocks fill the second gap", gaps, 8, false, 3},
      {"2 blocks: the first gap although the tail fits exactly", gaps, 2, false, 2},
      {"9 blocks: no room anywhere", gaps, 9, true, -1},
      {"empty directory, the tail fits", empty, 4, false, 1},
      {"empty directory, one block too many", empty, 5, true, -1},
      {"packed directory, 1 block", packed, 1, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int slot = -1;
    EXPECT_EQ(FindGap(c.directory, c.blocks, slot), c.no_room);
    EXPECT_EQ(slot, c.slot);
  }
  int slot = 0;
  ASSERT_FALSE(FindGap(LibraryBuilder().Add("A", 2).FileBlocks(13).Directory(), 5, slot));
  EXPECT_EQ(slot, 2) << "the tail after the last entry";
}

TEST(LibraryFindEntryTest, UpperCasedKeyAgainstStoredNames) {
  const LibraryDirectory d =
      LibraryBuilder().Add("ALPHA", 1).Add("beta", 1).Add("DUP", 1).Add("DUP", 1).Directory();
  struct Case {
    const char* key;
    bool found;
    int slot;
    const char* key_after;
  } cases[] = {
      {"alpha", true, 1, "ALPHA"},     {"ALPHA", true, 1, "ALPHA"}, {"beta", false, 99, "BETA"},
      {"BETA", false, 99, "BETA"},     {"dup", true, 3, "DUP"},     {"ALPH", false, 99, "ALPH"},
      {"ALPHA ", false, 99, "ALPHA "}, {"", false, 99, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    LString<15> key = MakeLString<15>(c.key);
    int slot = 99;
    EXPECT_EQ(FindEntry(d, key, slot), c.found);
    EXPECT_EQ(slot, c.slot);
    EXPECT_EQ(key.view(), c.key_after);
  }
}

TEST(LibraryFindEntryTest, EmptyDirectoryLeavesSlotUnchanged) {
  const LibraryDirectory d = LibraryBuilder().Directory();
  LString<15> key = MakeLString<15>("anything");
  int slot = 7;
  EXPECT_FALSE(FindEntry(d, key, slot));
  EXPECT_EQ(slot, 7);
  EXPECT_EQ(key.view(), "ANYTHING");
}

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
    LibraryDirectory d = c.directory;
    EXPECT_FALSE(c.open ? OpenSlot(d, c.k) : CloseSlot(d, c.k));
    EXPECT_EQ(std::memcmp(&d, &c.directory, sizeof d), 0);
  }
}

TEST(LibraryDirectoryTest, SearchesStayInsideADamagedDirectory) {
  LibraryDirectory d = LibraryBuilder().Add("A", 1).Directory();
  d.Header.EntryCount = 32000;
  d.Entries[76].EntryName.length = 200;
  LString<15> key = MakeLString<15>("none");
  int slot = 5;
  EXPECT_FALSE(FindEntry(d, key, slot));
  d.Header.FileBlocks = 32767;
  EXPECT_FALSE(FindGap(d, 1, slot));
  EXPECT_GE(slot, 1);
  EXPECT_LE(slot, 78);
}

TEST(LibraryDirectoryTest, DamagedDirectoriesAreRefusedByTheHeaderRead) {
  const LibraryBuilder base = LibraryBuilder().Add("A", 2).Add("B", 3).FileBlocks(20);
  struct Case {
    const char* what;
    void (*damage)(LibraryDirectory&);
  } cases[] = {
      {"entry count 78", [](LibraryDirectory& d) { d.Header.EntryCount = 78; }},
      {"negative entry count", [](LibraryDirectory& d) { d.Header.EntryCount = -1; }},
      {"name of 16 characters", [](LibraryDirectory& d) { d.Slot(2).EntryName.length = 16; }},
      {"end below first", [](LibraryDirectory& d) { d.Slot(2).EndBlock = 7; }},
      {"overlapping extents", [](LibraryDirectory& d) { d.Slot(2).FirstBlock = 7; }},
      {"unordered extents", [](LibraryDirectory& d) { std::swap(d.Entries[0], d.Entries[1]); }},
      {"reserved area ending at block 5, entries after it",
       [](LibraryDirectory& d) { d.Header.EndBlock = 5; }},
      {"reserved area that ends before it starts",
       [](LibraryDirectory& d) { d.Header.FirstBlock = 7; }},
      {"entry count 32767", [](LibraryDirectory& d) { d.Header.EntryCount = 32767; }},
      {"name of 255 characters", [](LibraryDirectory& d) { d.Slot(1).EntryName.length = 255; }},
      {"entry inside the header area",
       [](LibraryDirectory& d) {
         d.Header.EndBlock = 2;
         d.Slot(1).FirstBlock = 3;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryMachine m;
    std::string image = base.Image();
    LibraryDirectory d = DirectoryOf(image);
    c.damage(d);
    std::memcpy(image.data() + 1024, &d, sizeof d);
    m.PutTarget(image);
    EXPECT_FALSE(DirectoryIsSound(d));
    Word handle = 0;
    Integer error = 0;
    LibraryDirectory read{};
    EXPECT_TRUE(ReadLibraryHeader(m.state, test::kTargetPath, handle, error, read));
    EXPECT_EQ(error, kDamagedLibrary);
    EXPECT_GT(handle, 4) << "the file stays open for the caller to close";
    EXPECT_EQ(m.observed.OpenFiles().size(), 1u);
    EXPECT_EQ(m.Screen(), "");
  }
}

TEST(LibraryDirectoryTest, HeaderReadOfSoundMissingAndShortFiles) {
  LibraryMachine m;
  const std::string image = LibraryBuilder().Add("A", 2).Add("zero", 0).FileBlocks(30).Image();
  m.PutTarget(image);
  m.PutTarget(image.substr(0, 5 * 512), "SHORT.LIB");
  struct Case {
    const char* path;
    bool failed;
    Integer error;
    bool open;
  } cases[] = {
      {"PRODUCT.LIB", false, 0, true},
      {"SHORT.LIB", true, 19, true},
      {"MISSING.LIB", true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Word handle = 77;
    Integer error = 0;
    LibraryDirectory d{};
    EXPECT_EQ(ReadLibraryHeader(m.state, c.path, handle, error, d), c.failed);
    if (c.failed) {
      EXPECT_EQ(error, c.error);
    }
    if (c.open) {
      EXPECT_GT(handle, 4);
      Integer close_error = 0;
      EXPECT_EQ(m.dos.FCLOSE(handle, close_error), 0);
    } else {
      EXPECT_EQ(handle, 0) << "no handle to close after a failed open";
    }
    if (!c.failed) {
      EXPECT_EQ(std::memcmp(&d, image.data() + 1024, sizeof d), 0);
    }
  }
  EXPECT_TRUE(m.observed.OpenFiles().empty());
  EXPECT_EQ(m.Screen(), "");
}

// The header area with FileBlocks set as a reservation sets it.
std::string WithFileBlocks(std::string image, Integer blocks) {
  std::memcpy(image.data() + 1038, &blocks, 2);
  return image;
}

TEST(ReserveLibrarySpaceTest, SetsLengthFromTheEndOfTheLastEntry) {
  struct Case {
    const char* what;
    LibraryBuilder library;
    std::uint64_t free_blocks;
    Integer request;
    Integer new_end;
  } cases[] = {
      {"empty library of 6 blocks grows to 6 + n", LibraryBuilder().FileBlocks(6), 100, 9, 15},
      {"0 blocks cut back to the last entry's end",
       LibraryBuilder().Add("A", 2).Add("B", 4).FileBlocks(20), 0, 0, 12},
      {"a free tail of 10 and a request of 4 shrinks by 6",
       LibraryBuilder().Add("A", 10).FileBlocks(26), 0, 4, 20},
      {"32767 free and a 100-block library, 50 requested",
       LibraryBuilder().Add("A", 94).FileBlocks(100), 40000, 50, 150},
      {"exactly the free space after FileBlocks", LibraryBuilder().Add("A", 4).FileBlocks(12), 3, 5,
       15},
      {"no free space, room left below FileBlocks", LibraryBuilder().Add("A", 4).FileBlocks(12), 0,
       1, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryMachine m;
    std::string image = c.library.Image();
    // The 20 bytes after the directory must come back as they were.
    for (int i = 0; i < 20; ++i) image[3052 + i] = static_cast<char>(0xA0 + i);
    m.PutTarget(image);
    m.SetFreeBlocks(c.free_blocks);
    ASSERT_TRUE(ReserveLibrarySpace(m.state, c.request));
    const std::string after = m.Target();
    ASSERT_EQ(after.size(), static_cast<std::size_t>(c.new_end) * 512);
    std::string expected = WithFileBlocks(image, c.new_end);
    expected.resize(after.size(), '\0');
    EXPECT_TRUE(after == expected) << "only FileBlocks and the length change";
    EXPECT_EQ(m.Screen(), "");
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

TEST(ReserveLibrarySpaceTest, RefusesWithoutRoomAndLeavesTheFileUnchanged) {
  struct Case {
    const char* what;
    LibraryBuilder library;
    std::uint64_t free_blocks;
    Integer request;
  } cases[] = {
      {"one block more than the drive has", LibraryBuilder().Add("A", 4).FileBlocks(12), 3, 6},
      {"a negative request", LibraryBuilder().Add("A", 4).FileBlocks(12), 100, -1},
      {"a sum that overflows 16 bits",
       LibraryBuilder().At("BIG", 32000, 760).FileBlocks(32760).LengthBlocks(6), 40000, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryMachine m;
    const std::string image = c.library.Image();
    m.PutTarget(image);
    m.SetFreeBlocks(c.free_blocks);
    EXPECT_FALSE(ReserveLibrarySpace(m.state, c.request));
    EXPECT_TRUE(m.Target() == image);
    EXPECT_EQ(m.observed.Writes(test::kTargetPath).size(), 0u);
    const std::string screen = Expect(m.messages).T("PRODUCT.LIB").Nl().Error(m.messages[14]);
    EXPECT_EQ(Visible(m.Screen()), Visible(screen));
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

TEST(ReserveLibrarySpaceTest, FailingCallsShowTheirCodeAndClose) {
  const std::string good = LibraryBuilder().Add("A", 4).FileBlocks(12).Image();
  const std::string short_file = good.substr(0, 5 * 512);
  std::string damaged = good;
  damaged[1040] = 78;  // EntryCount
  struct Case {
    const char* what;
    const std::string* image;  // nullptr: no library
    int fail_write;
    int message;
  } cases[] = {
      {"no library", nullptr, 0, 10},
      {"a library of 5 blocks", &short_file, 0, 15},
      {"a damaged directory", &damaged, 0, 17},
      {"the header write falls short", &good, 1, 15},
      {"the length setting falls short", &good, 2, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryMachine m;
    if (c.image) m.PutTarget(*c.image);
    m.FailWrite(c.fail_write);
    EXPECT_FALSE(ReserveLibrarySpace(m.state, 2));
    EXPECT_EQ(Visible(m.Screen()), Visible(Expect(m.messages).DosError(c.message).str()));
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

TEST(ReserveLibrarySpaceTest, AllWritesAreTheHeaderAndTheLength) {
  LibraryMachine m;
  m.PutTarget(LibraryBuilder().Add("A", 4).FileBlocks(12).Image());
  ASSERT_TRUE(ReserveLibrarySpace(m.state, 3));
  const auto writes = m.observed.Writes(test::kTargetPath);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].position, 1024u);
  EXPECT_EQ(writes[0].bytes, 2048u);
  EXPECT_EQ(writes[1].position, 13u * 512);
  EXPECT_EQ(writes[1].bytes, 0u);
}

TEST(LibraryLayoutTest, BannerBlockAndEmptyHeaderBytes) {
  std::uint8_t block[512];
  BuildBannerBlock("Banner", block);
  std::string expected(512, '\0');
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

  const LibraryHeader h = EmptyLibraryHeader("lib x  ", 300);
  const std::uint8_t bytes[26] = {0, 0,  6, 0, 0, 0,    5,    'L',  'I', 'B', ' ', 'X', 0,
                                  0, 44, 1, 0, 0, 0x7E, 0xF5, 0x23, 0,   0,   0,   0,   0};
  EXPECT_EQ(std::memcmp(&h, bytes, 26), 0);
  EXPECT_EQ(EmptyLibraryHeader("toolonglabel", 6).LibraryLabel.view(), "TOOLONG");
  EXPECT_EQ(EmptyLibraryHeader("abcdef   x", 6).LibraryLabel.view(), "ABCDEF")
      << "cut to 7 characters, then the trailing spaces go";
}

}  // namespace
}  // namespace qel
