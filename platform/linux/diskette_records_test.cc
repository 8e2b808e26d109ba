/*
 * Checks the TeleDisk CRC against a known header, the expansion by compressing and expanding
 * again, its output limit, and the reasons and marks that the ImageDisk walk gives. The images are
 * built in memory as byte strings.
 */
#include "platform/linux/diskette_records.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/distribution_fixture.h"
#include "tests/teledisk_compress.h"
#include "tests/test_support.h"

namespace host {
namespace {

TEST(DisketteRecords, TeleDiskCrcOfAHeaderDsktransWrote) {
  // The length is given because the header contains zero bytes, which would otherwise end the
  // string early.
  EXPECT_EQ(TeleDiskCrc(std::string("TD\0\xc6\x15\x02\x04\x00\x00\x02", 10)), 0x25C5);
}

// The tests' compressor and the utility's expansion, apart from each other,
// give back every kind of content: repeats, patterns, random bytes.
TEST(DisketteRecords, AdvancedCompressionExpandsToWhatWasCompressed) {
  // The last two bytes are 25C5h, low byte first, the CRC of the test above. The comparison below
  // therefore also shows that the expansion makes the plain header's CRC again.
  const std::string header("TD\0\xc6\x15\x02\x04\x00\x00\x02\xc5\x25", 12);
  const struct {
    const char* what;
    std::string body;
  } rows[] = {{"nothing", ""},
              {"one byte", "x"},
              {"a run", std::string(70000, '\xe5')},
              {"a pattern", qel::test::PatternBytes(200000, 'q')},
              {"text", std::string(3000, 'a') + "the quick brown fox jumps over the lazy dog"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string td = header + row.body;
    std::string plain, problem;
    ASSERT_TRUE(ExpandTeleDisk(qel::test::CompressTeleDisk(td), 1 << 20, plain, problem))
        << problem;
    // The compressor's padding may decode to a few bytes after the end.
    ASSERT_GE(plain.size(), td.size());
    EXPECT_EQ(plain.substr(0, td.size()), td);
  }
}

TEST(DisketteRecords, AnExpansionBeyondItsLimitIsRefused) {
  const std::string td =
      std::string("TD\0\xc6\x15\x02\x04\x00\x00\x02\xc5\x25", 12) + std::string(500000, '\0');
  std::string plain, problem;
  EXPECT_FALSE(ExpandTeleDisk(qel::test::CompressTeleDisk(td), 100000, plain, problem));
  EXPECT_EQ(problem, "it expands to more than a diskette's image");
  EXPECT_TRUE(plain.empty());
}

TEST(DisketteRecords, ImageDiskRecordsPastTheEndAreRefused) {
  std::vector<SectorMark> marks;
  // This header is 32 bytes long with its 1Ah, so the track in each row starts at byte 32.
  const std::string head = "IMD 1.18: 01/01/2000 00:00:00\r\n\x1a";
  const struct {
    std::string track;
    const char* why;
  } rows[] = {
      {std::string("\x05\x00\x00\x01\x02\x01", 6), "a sector record cut short at byte 32"},
      {std::string("\x05\x00\x00\x01\x02\x01\x01", 7) + std::string(100, 'x'),
       "a sector's data cut short at byte 32"},
      {std::string("\x05\x00\x00\x01\x09\x01\x01", 7),
       "a track of an unknown sector size at byte 32"},
      {std::string("\x05\x00\x00\x01\x02\x01\x09", 7),
       "a sector record of an unknown type at byte 32"},
      {std::string("\x07\x00\x00\x01\x02\x01\x01", 7), "a track of unknown mode at byte 32"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(WalkImageDisk(head + row.track, marks), row.why);
  }
  // One track on head 1 with two sectors of 512 bytes, numbered 1 and 2. Type 4 with its fill byte
  // is deleted data, and type 0 has no data, so both leave a mark.
  EXPECT_EQ(
      WalkImageDisk(head + std::string("\x05\x00\x01\x02\x02\x01\x02\x04\x00\x00", 10), marks), "");
  // Stops the test here if the count is wrong, since the lines below index the list.
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].sector, 1);
  EXPECT_EQ(marks[0].fault, SectorImage::Fault::kDeleted);
  EXPECT_EQ(marks[1].sector, 2);
  EXPECT_EQ(marks[1].fault, SectorImage::Fault::kMissing);
}

}  // namespace
}  // namespace host
