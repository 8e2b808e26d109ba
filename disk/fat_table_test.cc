// The claim count of a volume, taken at once and in pieces: the same
// clusters are found claimed more than once, whatever the size of the
// pieces, and the count in pieces keeps only what it must.
#include "disk/fat_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace disk
