/*
 * Checks the header read and the space reservation against library images built in memory, with a
 * fresh machine for each reservation and each damaged directory. Images are put on the machine,
 * the call runs, and then the file's bytes, the recorded writes, the open files and the screen are
 * compared. Offsets into an image follow from the header area starting at block 2, byte 1024.
 */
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

// In the base library A occupies blocks 6 to 7 and B blocks 8 to 10, so their EndBlocks are 8 and
// 11. Each case breaks one rule from there: a FirstBlock of 7 for B lies below A's end of 8, and
// an EndBlock of 7 lies below B's own start.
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
         // With the reserved extent ending at 2, an entry starting at 3 is still in order, so only
         // the rule that the reserved extent must reach block 6 refuses this directory.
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
    // The check is asked directly first, so a failure shows whether the check or the read around
    // it is at fault.
    EXPECT_FALSE(DirectoryIsSound(d));
    Word handle = 0;
    Integer error = 0;
    LibraryDirectory read{};
    EXPECT_FALSE(ReadLibraryHeader(m.state, test::kTargetPath, handle, error, read));
    EXPECT_EQ(error, kDamagedLibrary);
    // DOS gives handles 0 to 4 to the standard devices, so a file opened by the program has a
    // higher one.
    EXPECT_GT(handle, 4) << "the file stays open for the caller to close";
    EXPECT_EQ(m.observed.OpenFiles().size(), 1u);
    EXPECT_EQ(m.Screen(), "");
  }
}

// The header area ends with block 5, so a file of 5 blocks opens but cannot deliver all four
// header blocks. It must report 19 and stay open, unlike the missing file, which leaves nothing to
// close.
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
    // Starts at a value other than 0, so that the 0 expected after a failed open proves that the
    // call set it.
    Word handle = 77;
    Integer error = 0;
    LibraryDirectory d{};
    EXPECT_EQ(ReadLibraryHeader(m.state, c.path, handle, error, d), !c.failed);
    if (c.failed) {
      EXPECT_EQ(error, c.error);
    }
    if (c.open) {
      EXPECT_GT(handle, 4);
      // Closed here as the caller's duty, in the failed read as well; the check for open files
      // after the loop depends on it.
      Integer close_error = 0;
      EXPECT_FALSE(m.dos.FCLOSE(handle, close_error).Failed());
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
  // FileBlocks lies 14 bytes into the header, so at 1024 + 14 = 1038 in the file.
  std::memcpy(image.data() + 1038, &blocks, 2);
  return image;
}

// The new end is the last entry's end plus the request, whatever FileBlocks was. An entry of 10
// blocks ends at 16, so a request of 4 gives 20 and cuts a file of 26 blocks. With an entry ending
// at 10, FileBlocks 12 and 3 blocks free, a request of 5 gives 15, which is exactly the room.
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
    ASSERT_TRUE(ReserveLibrarySpace(m.state, m.state.TargetLibraryPath, c.request));
    const std::string after = m.Target();
    ASSERT_EQ(after.size(), static_cast<std::size_t>(c.new_end) * 512);
    std::string expected = WithFileBlocks(image, c.new_end);
    // Cuts the expected image when the library shrinks and pads it with zeros when it grows, so
    // blocks gained must read as zero.
    expected.resize(after.size(), '\0');
    EXPECT_TRUE(after == expected) << "only FileBlocks and the length change";
    EXPECT_EQ(m.Screen(), "");
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

// The first case needs 10 + 6 = 16 blocks where 12 + 3 = 15 are to be had. The second ends at 9,
// below the last entry's end of 10. In the third, 32760 + 10 wraps to a negative number.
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
    EXPECT_FALSE(ReserveLibrarySpace(m.state, m.state.TargetLibraryPath, c.request));
    EXPECT_TRUE(m.Target() == image);
    // An equal image would not reveal a write of the same bytes, so the recorded writes are
    // counted too.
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
  // Byte 16 of the header is the low byte of EntryCount. The high byte is 0 for a single entry, so
  // the count becomes 78, one above the limit.
  damaged[1040] = 78;  // EntryCount
  struct Case {
    const char* what;
    const std::string* image;  // nullptr: no library
    // Which write of the reservation fails: 1 is the header area, 2 the setting of the length.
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
    EXPECT_FALSE(ReserveLibrarySpace(m.state, m.state.TargetLibraryPath, 2));
    // The whole screen is compared, so an error shown twice, or a second one from the close, would
    // fail the case.
    EXPECT_EQ(Visible(m.Screen()), Visible(Expect(m.messages).DosError(c.message).str()));
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

// The order is checked as well: the four header blocks go out first, then a write of no bytes at
// the new end, 10 + 3 = 13, which sets the length.
TEST(ReserveLibrarySpaceTest, AllWritesAreTheHeaderAndTheLength) {
  LibraryMachine m;
  m.PutTarget(LibraryBuilder().Add("A", 4).FileBlocks(12).Image());
  ASSERT_TRUE(ReserveLibrarySpace(m.state, m.state.TargetLibraryPath, 3));
  const auto writes = m.observed.Writes(test::kTargetPath);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].position, 1024u);
  EXPECT_EQ(writes[0].bytes, 2048u);
  EXPECT_EQ(writes[1].position, 13u * 512);
  EXPECT_EQ(writes[1].bytes, 0u);
}

}  // namespace
}  // namespace qel
