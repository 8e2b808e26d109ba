// The file allocation table of a FAT volume, for its reader and its writer
// alike: how FAT12, FAT16 and FAT32 store an entry, the chains of clusters
// the entries form and the checks a chain must pass before anything is
// read along it or written to it, the count of what claims each cluster
// (which finds cross-links), and the count of free clusters.
//
// Where the entries' bytes come from is the caller's: the reader keeps a
// small cache of the table's blocks, the writer the table with its changes
// (FatEntries).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "disk/fat_directory.h"

namespace disk {

// The most clusters a volume of each width may have.
inline constexpr std::uint32_t kMaxFat12Clusters = 4084;
inline constexpr std::uint32_t kMaxFat16Clusters = 65524;
inline constexpr std::uint32_t kMaxFat32Clusters = 0x0FFFFFF5;

// How entries of one width (12, 16 or 32 bits) are stored.
class FatCodec {
 public:
  explicit FatCodec(int bits) : bits_(bits) {}
  int bits() const { return bits_; }
  // The value written to end a chain, and whether a value ends one.
  std::uint32_t EndMark() const { return bits_ == 12 ? 0xFFF : bits_ == 16 ? 0xFFFF : 0x0FFFFFFF; }
  bool IsEnd(std::uint32_t value) const { return value >= EndMark() - 7; }
  // Whether a value marks a bad cluster.
  bool IsBad(std::uint32_t value) const { return value == EndMark() - 8; }
  // Where entry cluster's bytes begin in the table, and how many it
  // touches: two for FAT12, whose entries take a byte and a half each
  // (and so may straddle a block of the table), else 2 or 4 that never do.
  std::uint64_t Offset(std::uint32_t cluster) const {
    return bits_ == 12 ? cluster + cluster / 2
                       : std::uint64_t{cluster} * static_cast<unsigned>(bits_ / 8);
  }
  std::size_t Span() const { return bits_ == 32 ? 4 : 2; }
  // The value of entry cluster from its Span() bytes at p (28 bits for
  // FAT32).
  std::uint32_t Decode(std::uint32_t cluster, const std::uint8_t* p) const;
  // Stores value as entry cluster at p, keeping the bits around it that
  // are not the entry's (the neighbour's half byte of FAT12, the upper
  // four bits of FAT32).
  void Encode(std::uint32_t cluster, std::uint8_t* p, std::uint32_t value) const;
  // The bytes that entries first to first + count - 1 touch, from
  // Offset(first) on.
  std::uint64_t RunBytes(std::uint32_t first, std::uint32_t count) const {
    return count == 0 ? 0 : Offset(first + count - 1) + Span() - Offset(first);
  }
  // How many entries, from entry 0 on, lie whole in the table's first
  // bytes bytes.
  std::uint64_t EntriesWithin(std::uint64_t bytes) const {
    return bits_ == 12 ? bytes * 2 / 3 : bytes / static_cast<unsigned>(bits_ / 8);
  }
  // The values of count entries from first on, into values, from their
  // RunBytes(first, count) bytes at p (which holds Offset(first)): what
  // Decode gives for each, a FAT12 pair of entries from its three bytes at
  // once.
  void DecodeRun(std::uint32_t first, std::uint32_t count, const std::uint8_t* p,
                 std::uint32_t* values) const;
  // The bytes the entries of a table of clusters data clusters take
  // (entries 0 and 1 included).
  std::uint64_t TableBytes(std::uint32_t clusters) const {
    return ((clusters + 2ull) * static_cast<unsigned>(bits_) + 7) / 8;
  }

 private:
  int bits_;
};

// The entries of a volume's FAT, as the chain walk and the census read
// them.
class FatEntries {
 public:
  virtual ~FatEntries() = default;
  virtual const FatCodec& codec() const = 0;
  // The volume's data clusters, numbered from 2.
  virtual std::uint32_t clusters() const = 0;
  // The value of entry cluster (2 <= cluster < clusters() + 2). False when
  // it cannot be read.
  virtual bool Get(std::uint32_t cluster, std::uint32_t& value) = 0;
  // The values of count entries from first on, into values (2 <= first,
  // first + count <= clusters() + 2): what Get gives for each, for a pass
  // over the table. False when one cannot be read. This one asks Get for
  // each; a table that holds its bytes decodes them a block at a time.
  virtual bool GetRun(std::uint32_t first, std::uint32_t count, std::uint32_t* values);
};

// The entries a pass over the table (the census, the free count) decodes
// at a time.
inline constexpr std::uint32_t kFatRunEntries = 2048;

// The most clusters a claim count takes at a time: 2 MiB of counts (a
// 32 GiB volume of 4 KiB clusters); a larger volume is counted in pieces.
inline constexpr std::uint32_t kCensusWindow = 1u << 23;

// What claims each cluster: every FAT entry that links to it, every
// directory entry that names it as its first cluster, and the boot sector
// the FAT32 root's. A cluster claimed more than once lies on two chains at
// once (a cross-link, or a chain that loops): a file or a directory on it
// may hold bytes of someone else's, and writing to it, growing it or
// freeing it would change them. Reader and writer alike follow no chain
// of a file before the count is taken, and the writer grows no directory
// before it.
// The count takes two bits a cluster (0, 1, or 2 for two or more), for as
// many clusters at a time as its caller lets it: a larger volume is counted
// in pieces, a pass over the FAT for each, and what it keeps then is the
// clusters that more than one thing claims, which a sound volume has none
// of, and the first clusters its directory entries name.
class ClaimCensus {
 public:
  // The bytes of a directory, as read from the volume: false when it
  // cannot be read or its chain is damaged (what it holds is then not
  // counted, and cannot be reached either).
  using DirectoryReader =
      std::function<bool(const FatEntry& directory, std::vector<std::uint8_t>&)>;

  // Which directories the count reads, each once: kUnclaimed, only those
  // whose first cluster nothing else claims (for the reader, which lists no
  // other); kEvery, every one an entry names (for the writer, which lists
  // them all, so that the files of a directory that something else claims
  // too are counted as well).
  enum class Walk { kUnclaimed, kEvery };

  // Counts the claims of a volume whose FAT is fat and whose root is
  // root_cluster (0: a fixed root), reading its directories from the root
  // with read; once: a count taken stands, one that failed fails again.
  // window: the most clusters counted at a time (window / 4 bytes); a
  // volume of more is counted in pieces of that many, its directories
  // walked once, every one that an entry names (as kEvery). False when the
  // FAT cannot be read.
  bool Take(FatEntries& fat, std::uint32_t root_cluster, const DirectoryReader& read,
            std::uint32_t window, Walk walk = Walk::kUnclaimed);
  bool taken() const { return state_ == State::kTaken; }
  // Whether Take was called: the count stands, or failed.
  bool tried() const { return state_ != State::kNotTaken; }
  // A count that was left out for the volume's size: never, as any size is
  // counted in pieces.
  bool too_large() const { return false; }
  // How many claim cluster (2: two or more); 0 before the count is taken.
  // Counted in pieces, 2 for a cluster claimed more than once and 1 for any
  // other.
  int Claims(std::uint32_t cluster) const {
    if (!taken()) return 0;
    if (!pieces_) return (claims_[cluster / 4] >> (2 * (cluster % 4))) & 3;
    return std::binary_search(shared_.begin(), shared_.end(), cluster) ? 2 : 1;
  }
  // Whether something besides one chain claims cluster.
  bool Shared(std::uint32_t cluster) const { return Claims(cluster) >= 2; }
  // The bytes the count keeps, for the tests of its bounds.
  std::size_t KeptBytes() const {
    return claims_.capacity() + shared_.capacity() * sizeof(std::uint32_t);
  }
  // The free clusters the count found.
  std::uint64_t free_clusters() const { return free_; }

 private:
  enum class State { kNotTaken, kTaken, kUnreadable };
  // Adds one claim; how many the cluster had before.
  int Claim(std::uint32_t cluster);
  // The count of a volume larger than window, in pieces.
  bool TakeInPieces(FatEntries& fat, std::uint32_t root_cluster, const DirectoryReader& read,
                    std::uint32_t window);

  State state_ = State::kNotTaken;
  bool pieces_ = false;
  std::vector<std::uint8_t> claims_;
  std::vector<std::uint32_t> shared_;  // counted in pieces: those claimed more than once, ascending
  std::uint64_t free_ = 0;
};

// Follows the chain from first to its end mark, calling visit(cluster) for
// each cluster on it in order; nothing for first 0 (an empty file). False
// when the chain is damaged: it names a cluster outside the FAT, meets a
// free or bad cluster before its end, runs past limit clusters (a chain
// that loops ends there at the latest), or, with the census taken, passes
// a cluster that something else claims too; false also when the FAT
// cannot be read.
bool FollowChain(FatEntries& fat, std::uint32_t first, std::uint64_t limit,
                 const ClaimCensus& census, const std::function<void(std::uint32_t)>& visit);

// The free clusters of the FAT, and the lowest of them (clusters() + 2
// when none is free). False when the FAT cannot be read.
bool CountFree(FatEntries& fat, std::uint64_t& free, std::uint32_t& lowest);

}  // namespace disk
