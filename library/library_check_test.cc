// The check finds each kind of damage in small library images, reports
// every fault rather than the first, and passes sound libraries.
#include "library/library_check.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "library/library_file.h"
#include "tests/library_fixtures.h"

namespace qel {
namespace {

using test::LibraryBuilder;
using test::LibraryMachine;
using test::TestMachine;
using Kind = LibraryFaultKind;

// Byte offsets in a library image.
constexpr std::size_t kHeader = 1024;
constexpr std::size_t Slot(int k) { return kHeader + 26 * static_cast<std::size_t>(k); }
constexpr std::size_t kFirst = 0, kEnd = 2, kLabel = 6, kFileBlocks = 14, kCount = 16, kName = 6;

void Put16(std::string& image, std::size_t at, int value) {
  image[at] = static_cast<char>(value & 0xFF);
  image[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// Three entries with a gap between the second and the third and a free tail.
std::string Sound() {
  return LibraryBuilder().Add("ONE", 2).Add("TWO", 1).At("THREE", 11, 3).FileBlocks(16).Image();
}

std::vector<std::pair<Kind, int>> KindsOf(const std::vector<LibraryFault>& faults) {
  std::vector<std::pair<Kind, int>> kinds;
  for (const LibraryFault& f : faults) kinds.emplace_back(f.kind, f.slot);
  return kinds;
}

TEST(LibraryCheckTest, PassesSoundLibraries) {
  const std::string images[] = {
      Sound(),
      LibraryBuilder().FileBlocks(6).Image(),                   // empty
      LibraryBuilder().Add("A", 0).Add("B", 0).Image(),         // empty entries
      LibraryBuilder().Add("LAST", 1).LengthBlocks(9).Image(),  // longer than FileBlocks
  };
  for (const std::string& image : images) {
    EXPECT_TRUE(CheckLibrary(image).empty()) << CheckLibrary(image)[0].text;
  }
}

TEST(LibraryCheckTest, FindsEachKindOfDamage) {
  struct Case {
    const char* what;
    std::function<std::string()> image;
    std::vector<std::pair<Kind, int>> faults;
  };
  const Case cases[] = {
      {"shorter than 6 blocks", [] { return Sound().substr(0, 3071); }, {{Kind::kTooShort, -1}}},
      {"banner length 81",
       [] {
         std::string i = Sound();
         i[0] = 81;
         return i;
       },
       {{Kind::kBannerTooLong, -1}}},
      {"label length 8",
       [] {
         std::string i = Sound();
         i[Slot(0) + kLabel] = 8;
         return i;
       },
       {{Kind::kLabelTooLong, 0}}},
      {"count 78",
       [] {
         std::string i = Sound();
         Put16(i, Slot(0) + kCount, 78);
         return i;
       },
       // Slots 4 to 77 are zero: slot 4 starts at block 0, before slot 3;
       // the empty extents after it are in order.
       {{Kind::kCountAbove77, 0}, {Kind::kEntryUnordered, 4}}},
      {"count -1",
       [] {
         std::string i = Sound();
         Put16(i, Slot(0) + kCount, -1);
         return i;
       },
       {{Kind::kCountNegative, 0}}},
      {"reserved area ends at block 4",
       [] {
         std::string i = LibraryBuilder().FileBlocks(6).Image();
         Put16(i, Slot(0) + kEnd, 4);
         return i;
       },
       {{Kind::kReservedBelow6, 0}}},
      {"reserved area ends before it starts",
       [] {
         std::string i = LibraryBuilder().FileBlocks(8).Image();
         Put16(i, Slot(0) + kFirst, 7);
         return i;
       },
       {{Kind::kReservedBackwards, 0}}},
      {"FileBlocks below the data area",
       [] {
         std::string i = LibraryBuilder().FileBlocks(6).Image();
         Put16(i, Slot(0) + kFileBlocks, 5);
         return i;
       },
       {{Kind::kFileBlocksTooSmall, 0}}},
      {"name of 16 characters",
       [] {
         std::string i = Sound();
         i[Slot(2) + kName] = 16;
         return i;
       },
       {{Kind::kNameTooLong, 2}}},
      {"lower-case name",
       [] { return LibraryBuilder().Add("ONE", 1).Add("Two", 1).Image(); },
       {{Kind::kNameLowerCase, 2}}},
      {"entry ends before it starts",
       [] {
         std::string i = Sound();
         Put16(i, Slot(3) + kEnd, 10);
         return i;
       },
       {{Kind::kEntryBackwards, 3}}},
      {"entry overlaps the one before",
       [] { return LibraryBuilder().Add("ONE", 3).At("TWO", 8, 2).Image(); },
       {{Kind::kEntryOverlaps, 2}}},
      {"entry starts before the one before",
       [] { return LibraryBuilder().At("ONE", 9, 2).At("TWO", 6, 2).FileBlocks(11).Image(); },
       {{Kind::kEntryUnordered, 2}}},
      {"entry inside the reserved area",
       [] { return LibraryBuilder().At("ONE", 5, 2).Image(); },
       {{Kind::kEntryOverlaps, 1}}},
      {"entry past FileBlocks",
       [] { return LibraryBuilder().Add("ONE", 2).Add("TWO", 2).FileBlocks(9).Image(); },
       {{Kind::kEntryPastFileBlocks, 2}}},
      {"entry past the end of the file",
       [] {
         return LibraryBuilder().Add("ONE", 2).Add("TWO", 2).FileBlocks(10).LengthBlocks(9).Image();
       },
       {{Kind::kFileShort, -1}, {Kind::kEntryPastFileEnd, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KindsOf(CheckLibrary(c.image())), c.faults);
  }
}

TEST(LibraryCheckTest, ReportsEveryFaultWithItsSlotAndNumbers) {
  std::string i = LibraryBuilder()
                      .Add("ONE", 2)
                      .Add("TWO", 2)
                      .At("THREE", 9, 2)
                      .Add("four", 1)
                      .FileBlocks(12)
                      .LengthBlocks(11)
                      .Image();
  i[Slot(1) + kName] = 20;
  const std::vector<LibraryFault> faults = CheckLibrary(i);
  const std::vector<std::pair<Kind, int>> expected = {
      {Kind::kFileShort, -1},    {Kind::kNameTooLong, 1},      {Kind::kEntryOverlaps, 3},
      {Kind::kNameLowerCase, 4}, {Kind::kEntryPastFileEnd, 4},
  };
  EXPECT_EQ(KindsOf(faults), expected);
  ASSERT_EQ(faults.size(), expected.size());
  EXPECT_EQ(faults[0].text, "the file is 5632 bytes long, shorter than its 12 blocks (6144 bytes)");
  EXPECT_EQ(faults[2].text,
            "slot 3: entry THREE (blocks 9 to 11) overlaps slot 2, which ends at block 10");
}

// The header read refuses every directory the check finds damaged in its
// order or count, and takes the sound one. (The check also reports faults
// the header read has no need to see, such as a file shorter than
// FileBlocks.)
TEST(LibraryCheckTest, AgreesWithTheHeaderRead) {
  const std::string images[] = {
      Sound(),
      LibraryBuilder().Add("ONE", 3).At("TWO", 8, 2).Image(),
      LibraryBuilder().At("ONE", 5, 2).Image(),
      [] {
        std::string i = Sound();
        Put16(i, Slot(0) + kCount, 78);
        return i;
      }(),
  };
  for (const std::string& image : images) {
    LibraryDirectory d{};
    std::memcpy(&d, image.data() + kHeader, sizeof d);
    EXPECT_EQ(DirectoryIsSound(d), CheckLibrary(image).empty());
  }
}

// The test machines check, at a test's end, every library the utility
// wrote in it; a damaged one fails the test, one that was no library
// before, or one the test marks as disturbed, does not.
void WriteHeader(UtilityState& s, Integer count, Integer file_blocks = 6) {
  Word handle = 0;
  Integer error = 0;
  ASSERT_FALSE(s.dos.FOPEN("PRODUCT.LIB", handle, error).Failed());
  LibraryHeaderArea area{};
  area.Directory.Header = EmptyLibraryHeader("LIB", file_blocks);
  area.Directory.Header.EntryCount = count;
  ASSERT_FALSE(s.dos.BWRITE(handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks, error).Failed());
  s.dos.FCLOSE(handle, error);
}

TEST(LibraryCheckTest, TestMachinesCheckTheLibrariesTheUtilityWrote) {
  EXPECT_NONFATAL_FAILURE(
      {
        LibraryMachine m;
        m.PutTarget(LibraryBuilder().FileBlocks(6).Image());
        WriteHeader(m.state, -1);
      },
      "slot 0: EntryCount is -1, below 0");
  EXPECT_NONFATAL_FAILURE(
      {
        TestMachine m;
        test::WriteHostFile(m.MapDrive('C') / "PRODUCT.LIB",
                            LibraryBuilder().FileBlocks(6).Image());
        m.Start('C');
        WriteHeader(m.state, 0, 5);
      },
      "slot 0: FileBlocks is 5, below the end of the reserved area at block 6");
  {
    // A test that damages a library after the utility wrote it says so.
    LibraryMachine m;
    m.PutTarget(LibraryBuilder().FileBlocks(6).Image());
    WriteHeader(m.state, 0);
    std::string damaged = m.Target();
    damaged[1040] = 99;
    m.PutTarget(damaged);
    m.libraries.Disturbed();
  }
  {
    TestMachine m;
    test::WriteHostFile(m.MapDrive('C') / "PRODUCT.LIB", std::string(4096, 'x'));
    m.Start('C');
    WriteHeader(m.state, 99);  // the file was no library before
  }
}

}  // namespace
}  // namespace qel
