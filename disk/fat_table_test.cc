// The claim count of a volume, taken at once and in pieces: the same
// clusters are found claimed more than once, whatever the size of the
// pieces, and the count in pieces keeps only what it must. And the runs of
// entries decoded at once, by the writer's table and the reader's cache
// alike: the values one-at-a-time decoding gives.
#include "disk/fat_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "disk/fat_allocation.h"
#include "disk/fat_reader.h"
#include "disk/image_store.h"
#include "disk/little_endian.h"

namespace disk {
namespace {

// A FAT32 table in memory.
class MemoryFat : public FatEntries {
 public:
  explicit MemoryFat(std::uint32_t clusters) : values_(clusters + 2, 0) {}
  const FatCodec& codec() const override { return codec_; }
  std::uint32_t clusters() const override { return static_cast<std::uint32_t>(values_.size() - 2); }
  bool Get(std::uint32_t cluster, std::uint32_t& value) override {
    if (cluster >= values_.size()) return false;
    value = values_[cluster];
    return true;
  }
  std::vector<std::uint32_t> values_;

 private:
  FatCodec codec_{32};
};

// A directory entry of a file or a directory starting at first.
std::string Entry(int n, std::uint32_t first, bool directory) {
  std::string e(kEntryBytes, '\0');
  const std::string name = "F" + std::to_string(100000 + n).substr(1) + "  TXT";
  std::memcpy(e.data(), name.data(), 11);
  e[entry_field::kAttribute] = static_cast<char>(directory ? kAttrDirectory : 0);
  auto* bytes = reinterpret_cast<std::uint8_t*>(e.data());
  Set16(bytes + entry_field::kClusterHigh, static_cast<std::uint16_t>(first >> 16));
  Set16(bytes + entry_field::kCluster, static_cast<std::uint16_t>(first & 0xFFFF));
  return e;
}

TEST(ClaimCensusTest, AVolumeCountedInPiecesFindsWhatACountAtOnceFinds) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto clusters = static_cast<std::uint32_t>(500 + random() % 2000);
    MemoryFat fat(clusters);
    std::map<std::uint32_t, std::string> directories;  // by first cluster; 0: the root
    // Chains of a few clusters each, from a shuffled order of the clusters.
    std::vector<std::uint32_t> order;
    for (std::uint32_t c = 2; c < clusters + 2; ++c) order.push_back(c);
    std::shuffle(order.begin(), order.end(), random);
    std::vector<std::uint32_t> heads;
    for (std::size_t i = 0; i + 4 < order.size() * 3 / 4; i += 4) {
      for (std::size_t k = 0; k < 3; ++k) fat.values_[order[i + k]] = order[i + k + 1];
      fat.values_[order[i + 3]] = 0x0FFFFFFF;
      heads.push_back(order[i]);
    }
    // A few cross-links: a link into another chain's cluster, and a
    // first cluster named twice.
    for (int k = 0; k < 3; ++k) {
      fat.values_[order[random() % (order.size() / 2)]] = order[random() % (order.size() / 2)];
    }
    // Directories: the root, two below it, the files spread among them.
    std::uint32_t root = heads[0];
    const std::uint32_t sub1 = heads[1], sub2 = heads[2];
    directories[root] = Entry(1, sub1, true) + Entry(2, sub2, true);
    for (std::size_t h = 3; h < heads.size(); ++h) {
      directories[h % 3 == 0   ? root
                  : h % 3 == 1 ? sub1
                               : sub2] += Entry(static_cast<int>(h), heads[h], false);
    }
    directories[sub2] += Entry(9999, heads[5], false);  // named twice
    const ClaimCensus::DirectoryReader read = [&](const FatEntry& d,
                                                  std::vector<std::uint8_t>& bytes) {
      const auto it = directories.find(d.first_cluster == 0 ? root : d.first_cluster);
      if (it == directories.end()) return false;
      bytes.assign(it->second.begin(), it->second.end());
      return true;
    };
    ClaimCensus at_once;
    ASSERT_TRUE(at_once.Take(fat, root, read, kCensusWindow, ClaimCensus::Walk::kEvery));
    for (const std::uint32_t window : {4u, 64u, 333u, clusters / 2}) {
      SCOPED_TRACE(window);
      ClaimCensus pieces;
      ASSERT_TRUE(pieces.Take(fat, root, read, window, ClaimCensus::Walk::kEvery));
      ASSERT_TRUE(pieces.taken());
      EXPECT_EQ(pieces.free_clusters(), at_once.free_clusters());
      int shared = 0;
      for (std::uint32_t c = 2; c < clusters + 2; ++c) {
        EXPECT_EQ(pieces.Shared(c), at_once.Shared(c)) << c;
        shared += at_once.Shared(c) ? 1 : 0;
      }
      EXPECT_GT(shared, 0);
      EXPECT_LE(pieces.KeptBytes(), static_cast<std::size_t>(shared + 16) * 4);
    }
  }
}

// A FAT that cannot be read fails the count in pieces as it does at once.
TEST(ClaimCensusTest, AnUnreadableFatFailsTheCountInPieces) {
  class Failing : public MemoryFat {
   public:
    using MemoryFat::MemoryFat;
    bool Get(std::uint32_t cluster, std::uint32_t& value) override {
      return cluster < 50 && MemoryFat::Get(cluster, value);
    }
  };
  Failing fat(100);
  const ClaimCensus::DirectoryReader read = [](const FatEntry&, std::vector<std::uint8_t>& b) {
    b.clear();
    return true;
  };
  ClaimCensus census;
  EXPECT_FALSE(census.Take(fat, 0, read, 16));
  EXPECT_FALSE(census.taken());
  EXPECT_FALSE(census.Take(fat, 0, read, 16));
}

// An image in memory, for the writer's table (through its store) and the
// reader's cache.
class MemoryImage : public ImageIo, public BlockDevice {
 public:
  explicit MemoryImage(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint64_t offset, void* buffer, std::size_t count) override {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    std::memcpy(buffer, &bytes_[offset], count);
    return true;
  }
  bool Write(std::uint64_t, const void*, std::size_t) override { return false; }
  bool Sync() override { return true; }
  std::string Failure() const override { return "beyond the image"; }
  bool JournalSize(std::uint64_t& bytes) override {
    bytes = 0;
    return true;
  }
  bool ReadJournal(std::uint64_t, void*, std::size_t) override { return false; }
  bool WriteJournal(std::uint64_t, const void*, std::size_t) override { return false; }
  bool SyncJournal() override { return true; }
  void RemoveJournal() override {}

 private:
  std::vector<std::uint8_t>& bytes_;
};

TEST(FatRunTest, EntriesDecodedARunAtATimeAreThoseDecodedOneAtATime) {
  struct Case {
    int bits;
    std::uint32_t clusters;
    std::uint32_t first;
    std::uint32_t count;  // 0: to the last cluster
  };
  const Case cases[] = {
      {12, 4084, 2, 0},        // the whole of the largest FAT12 table
      {12, 4084, 3, 1},        // one odd entry
      {12, 4084, 3, 2},        // an odd and an even one
      {12, 4084, 2, 1},        // one even entry
      {12, 4084, 341, 0},      // an odd start to the last cluster (4085, odd)
      {12, 4083, 340, 0},      // an even start to the last cluster (4084, even)
      {12, 4083, 4084, 1},     // the last cluster alone, even
      {12, 4084, 4085, 1},     // the last cluster alone, odd
      {12, 4084, 339, 7},      // across sector 0's end (entries 341 and 342)
      {12, 30000, 21840, 20},  // across the reader's 32 KiB block (entry 21845 straddles it)
      {12, 30000, 2, 0},      {16, 65524, 2, 0},     {16, 65524, 255, 3},  // across a sector
      {16, 65524, 16383, 0},  {16, 65524, 65525, 1}, {32, 30000, 2, 0},
      {32, 30000, 8190, 5},   // across the writer's 32 KiB page
      {32, 30000, 16381, 0},  // across the reader's block, to the last cluster
      {32, 30000, 30001, 1},  {32, 30000, 5, 0},
  };
  std::mt19937 random(27);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + "-bit, " + std::to_string(c.clusters) +
                 " clusters from " + std::to_string(c.first));
    const FatCodec codec(c.bits);
    const std::uint32_t count = c.count != 0 ? c.count : c.clusters + 2 - c.first;
    // A table of random bytes: every packing of FAT12 and the reserved top
    // bits of FAT32 set and clear.
    FatGeometry g;
    g.bits = c.bits;
    g.fat_offset = 512;
    g.fat_bytes = (codec.TableBytes(c.clusters) + 511) / 512 * 512;
    g.clusters = c.clusters;
    std::vector<std::uint8_t> image(g.fat_offset + g.fat_bytes);
    for (std::uint8_t& b : image) b = static_cast<std::uint8_t>(random());
    const std::uint8_t* table = &image[g.fat_offset];
    std::vector<std::uint32_t> one(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      one[i] = codec.Decode(c.first + i, table + codec.Offset(c.first + i));
    }
    std::vector<std::uint32_t> run(count + 1, 0xDEADBEEF);
    codec.DecodeRun(c.first, count, table + codec.Offset(c.first), run.data());
    EXPECT_EQ(std::vector<std::uint32_t>(run.begin(), run.begin() + count), one);
    EXPECT_EQ(run[count], 0xDEADBEEFu);  // nothing past the run
    EXPECT_LE(codec.Offset(c.first) + codec.RunBytes(c.first, count), codec.TableBytes(c.clusters));
    if (c.bits == 32) {
      for (std::uint32_t v : one) EXPECT_EQ(v & 0xF0000000, 0u);
    }

    // The writer's table (FAT32: at most two pages held), and the reader's
    // cache: what Get gives one at a time, and the run at once.
    ImageStore store(std::make_unique<MemoryImage>(image), 512);
    FatAllocation writer(store, g, 2);
    ASSERT_EQ(writer.Load(), "");
    MemoryImage device(image);
    FatBlockCache reader(device, g);
    for (FatEntries* fat : {static_cast<FatEntries*>(&writer), static_cast<FatEntries*>(&reader)}) {
      std::vector<std::uint32_t> got(count);
      for (std::uint32_t i = 0; i < count; ++i) ASSERT_TRUE(fat->Get(c.first + i, got[i]));
      EXPECT_EQ(got, one);
      std::fill(run.begin(), run.end(), 0xDEADBEEF);
      ASSERT_TRUE(fat->GetRun(c.first, count, run.data()));
      EXPECT_EQ(std::vector<std::uint32_t>(run.begin(), run.begin() + count), one);
      EXPECT_EQ(run[count], 0xDEADBEEFu);
      // Nothing past the last cluster, nor below cluster 2.
      std::vector<std::uint32_t> past(c.clusters + 3 - c.first);
      EXPECT_FALSE(fat->GetRun(c.first, c.clusters + 3 - c.first, past.data()));
      EXPECT_FALSE(fat->GetRun(1, 1, run.data()));
    }
  }
}

// The free count and the claim count read the table a run at a time: the
// same figures as from the table's entries one at a time.
TEST(FatRunTest, TheFreeCountOfTheWritersTableMatchesItsEntries) {
  std::mt19937 random(3);
  for (const int bits : {12, 16, 32}) {
    SCOPED_TRACE(bits);
    const FatCodec codec(bits);
    FatGeometry g;
    g.bits = bits;
    g.clusters = bits == 12 ? 4084 : 20000;
    g.fat_offset = 512;
    g.fat_bytes = (codec.TableBytes(g.clusters) + 511) / 512 * 512;
    std::vector<std::uint8_t> image(g.fat_offset + g.fat_bytes);
    // The clusters below 1500 in use, a third of the others.
    for (std::uint32_t c = 2; c < g.clusters + 2; ++c) {
      const auto value =
          static_cast<std::uint32_t>(c < 1500 || random() % 3 == 0 ? 1 + random() % 4000 : 0);
      codec.Encode(c, &image[g.fat_offset + codec.Offset(c)], value);
    }
    // Cluster 1500 free; for FAT32 with its reserved top bits set.
    if (bits == 32) {
      Set32(&image[g.fat_offset + codec.Offset(1500)], 0xF0000000);
    } else {
      codec.Encode(1500, &image[g.fat_offset + codec.Offset(1500)], 0);
    }
    std::uint64_t expected = 0;
    std::uint32_t lowest = 0;
    for (std::uint32_t c = g.clusters + 1; c >= 2; --c) {
      if (codec.Decode(c, &image[g.fat_offset + codec.Offset(c)]) == 0) {
        ++expected;
        lowest = c;
      }
    }
    ImageStore store(std::make_unique<MemoryImage>(image), 512);
    FatAllocation writer(store, g, 1);
    ASSERT_EQ(writer.Load(), "");
    EXPECT_EQ(writer.free_clusters(), expected);
    std::uint64_t free = 0;
    std::uint32_t first = 0;
    ASSERT_TRUE(CountFree(writer, free, first));
    EXPECT_EQ(free, expected);
    EXPECT_EQ(first, lowest);
    EXPECT_EQ(first, 1500u);
  }
}

}  // namespace
}  // namespace disk
