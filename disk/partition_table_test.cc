/*
 * Builds small disks in memory, writes partition entries into them byte by byte and checks what
 * the reader makes of them. Disk supplies both sector 0 and the reader function, so a chain of
 * records is followed without a file or device. Sector numbers are small enough to work out by
 * hand.
 */
#include "disk/partition_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace disk {
namespace {

// A disk of 512-byte sectors in memory, with table entries set by hand.
class Disk {
 public:
  explicit Disk(std::size_t sectors) : bytes_(sectors * 512, '\0') {}
  // Marks the sector as well, so even an entry of zeros gives it the 55h AAh ending. The first
  // sector is stored as given, so the caller counts it from the base the slot needs. Writing a
  // slot again replaces its flag, type and both numbers.
  void Entry(std::uint64_t record, int slot, std::uint8_t type, std::uint32_t first,
             std::uint32_t sectors, std::uint8_t flag = 0) {
    char* e = &bytes_[record * 512 + 446 + slot * 16];
    e[0] = static_cast<char>(flag);
    e[4] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = static_cast<char>(first >> (8 * i));
      e[12 + i] = static_cast<char>(sectors >> (8 * i));
    }
    bytes_[record * 512 + 510] = '\x55';
    bytes_[record * 512 + 511] = '\xAA';
  }
  const std::uint8_t* sector0() const {
    return reinterpret_cast<const std::uint8_t*>(bytes_.data());
  }
  std::vector<Partition> Read() const {
    return ReadPartitions(sector0(), bytes_.size(),
                          [this](std::uint64_t at, void* b, std::size_t n) {
                            if (at + n > bytes_.size()) return false;
                            std::memcpy(b, &bytes_[at], n);
                            return true;
                          });
  }
  std::string bytes_;
};

TEST(PartitionTable, PrimaryAndLogicalPartitionsAreNumberedAsLinuxDoes) {
  Disk d(400);
  d.Entry(0, 0, 0x83, 10, 20, 0x80);
  // slot 1 empty: it keeps number 2
  d.Entry(0, 2, 0x0F, 100, 300);
  d.Entry(100, 0, 0x06, 2, 40);   // logical 5 at 102
  d.Entry(100, 1, 0x05, 50, 60);  // the next record at 150
  d.Entry(150, 0, 0x0B, 4, 20);   // logical 6 at 154
  ASSERT_TRUE(LooksLikePartitionTable(d.sector0()));
  const std::vector<Partition> parts = d.Read();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].number, 1);
  EXPECT_EQ(parts[1].number, 3);
  // Index 2, because the extended partition itself is listed at index 1 as number 3.
  EXPECT_EQ(parts[2].number, 5);
  EXPECT_EQ(parts[2].first, 102u);
  EXPECT_EQ(parts[3].number, 6);
  EXPECT_EQ(parts[3].first, 154u);
  // 20 sectors of 512 bytes are 10 KiB, and 300 are 150 KiB.
  EXPECT_EQ(DescribePartitions(parts),
            "1: type 83h, 10 KiB; 3: type 0Fh, 150 KiB; 5: type 06h, 20 KiB; 6: type 0Bh, 10 KiB");
}

TEST(PartitionTable, ALogicalChainThatLoopsOrLeavesEndsThere) {
  const struct {
    const char* what;
    std::uint32_t next;  // the second record's link, from the extended start
    std::size_t logical;
  } rows[] = {
      {"back to the first record", 0, 2},
      {"to itself", 50, 2},
      {"outside the extended partition", 400, 2},
      {"beyond the image", 100000, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Disk d(400);
    d.Entry(0, 0, 0x05, 100, 200);
    d.Entry(100, 0, 0x06, 2, 10);
    d.Entry(100, 1, 0x05, 50, 10);
    d.Entry(150, 0, 0x06, 2, 10);
    // The extended partition covers sectors 100 to 299, so the links lead to 100 and 150, both
    // already visited, and to 500 and 100100, both outside.
    d.Entry(150, 1, 0x05, row.next, 10);
    const std::vector<Partition> parts = d.Read();
    // One more than the logical partitions, for the extended partition itself.
    EXPECT_EQ(parts.size(), 1 + row.logical);
  }
}

TEST(PartitionTable, WhatIsNoTable) {
  Disk d(4);
  EXPECT_FALSE(LooksLikePartitionTable(d.sector0()));  // no mark
  // The zeros leave the slot unused; only the mark is new.
  d.Entry(0, 0, 0, 0, 0);
  EXPECT_FALSE(LooksLikePartitionTable(d.sector0()));  // the mark, but nothing in use
  // All but the flag would pass, so 12h alone causes the refusal.
  d.Entry(0, 1, 0x06, 1, 2, 0x12);
  EXPECT_FALSE(LooksLikePartitionTable(d.sector0()));  // a boot flag that is none
  d.Entry(0, 1, 0x06, 0, 2);
  EXPECT_FALSE(LooksLikePartitionTable(d.sector0()));  // a partition over the table
  d.Entry(0, 1, 0x06, 1, 2);
  EXPECT_TRUE(LooksLikePartitionTable(d.sector0()));
  EXPECT_EQ(DescribePartitions({}), "no partitions");
  for (const int t : {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E})
    EXPECT_TRUE(IsFatPartitionType(static_cast<std::uint8_t>(t)));
  for (const int t : {0x00, 0x05, 0x07, 0x0F, 0x83, 0xEE})
    EXPECT_FALSE(IsFatPartitionType(static_cast<std::uint8_t>(t)));
}

}  // namespace
}  // namespace disk
