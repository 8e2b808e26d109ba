// Read-only access to a FAT volume on a medium (an image file, a block
// device: a disk::BlockDevice): FAT12, FAT16 or FAT32, either the whole
// medium (a diskette, a partition image) or a partition of an MBR
// partition table (a hard-disk image as emulators keep them). It gives the
// volume's directories in their own order, its files, its volume label and
// its free space. Nothing is ever written to the medium.
//
// Everything comes from the medium itself, so every figure and every link
// is checked before it is followed (fat_geometry.h, fat_table.h): a damaged
// image gives a reason or a read fault, never a loop, a read outside the
// image or an allocation larger than the image. A file whose clusters
// another chain or another directory entry also claims (a cross-link)
// gives a read fault rather than bytes that may belong to someone else.
// Memory stays small whatever the volume's size: the FAT is read through a
// small cache of its blocks, never whole.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/block_device.h"
#include "disk/errors.h"
#include "disk/fat_directory.h"
#include "disk/fat_geometry.h"
#include "disk/fat_table.h"

namespace disk {

// The clusters of a file, as runs of consecutive clusters, checked once
// when the file is opened so that each read follows them directly.
struct FatChain {
  struct Run {
    std::uint32_t first;  // cluster number
    std::uint32_t count;
  };
  std::vector<Run> runs;
  std::uint64_t clusters = 0;  // in all runs
};

// The FAT of a volume, read through a small cache of its blocks: an entry
// costs a read only when its block is not cached, and a scan of the whole
// table reads each block once.
class FatBlockCache : public FatEntries {
 public:
  FatBlockCache(BlockDevice& device, const FatGeometry& geometry);
  const FatCodec& codec() const override { return codec_; }
  std::uint32_t clusters() const override { return clusters_; }
  bool Get(std::uint32_t cluster, std::uint32_t& value) override;
  // Decoded a cached block at a time.
  bool GetRun(std::uint32_t first, std::uint32_t count, std::uint32_t* values) override;
  // Forgets every cached block (the medium may have changed).
  void Forget();
  // The table's first block, as the medium holds it now.
  bool ReadFirstBlock(std::vector<std::uint8_t>& block);

 private:
  static constexpr std::size_t kBlockBytes = 32768;
  static constexpr std::size_t kBlocks = 8;
  struct Block {
    std::uint64_t number = ~std::uint64_t{0};
    std::uint64_t used = 0;  // when last used, to find the one to drop
    std::vector<std::uint8_t> bytes;
  };
  const std::uint8_t* BlockAt(std::uint64_t number);

  BlockDevice& device_;
  FatCodec codec_;
  std::uint64_t offset_;  // of the active FAT
  std::uint32_t clusters_;
  std::uint64_t bytes_;  // that the entries take
  std::array<Block, kBlocks> cache_;
  std::uint64_t clock_ = 0;
};

class FatReader {
 public:
  // Reads the boot sector (and finds the volume in a partition table).
  // partition 0 maps the image itself or, when it starts with a partition
  // table, its first FAT partition (primary ones first); partition N maps
  // partition N of the table (1 to 4 primary, 5 up logical). nullptr when
  // the image cannot be read or holds no such FAT volume; problem then says
  // why in a few words ("zero sectors per cluster", "cut short: ...", "no
  // FAT partition in its partition table (1: type 83h, 16 MiB)").
  static std::unique_ptr<FatReader> Load(std::unique_ptr<BlockDevice> device, int partition,
                                         std::string& problem);
  ~FatReader();
  FatReader(const FatReader&) = delete;
  FatReader& operator=(const FatReader&) = delete;

  int bits() const { return geometry_.bits; }  // 12, 16 or 32
  std::uint32_t cluster_bytes() const { return geometry_.cluster_bytes; }

  // The entries of a directory in their own order: files and directories,
  // without the volume label, "." and "..", deleted entries and the pieces
  // of long names. Returns 0, or kReadFault when the directory's clusters
  // cannot be read or its chain is damaged (entries then holds nothing).
  std::uint16_t List(const FatEntry& directory, std::vector<FatEntry>& entries) const;
  // The same; a damaged directory gives no entries.
  std::vector<FatEntry> List(const FatEntry& directory) const;
  // Finds DOS names from the root (the root itself for none). Names match
  // byte for byte, letters a to z in either case. Returns 0; kFileNotFound
  // when only the last name is missing, kPathNotFound when a directory on
  // the way is, kReadFault when a directory on the way is damaged.
  std::uint16_t Lookup(const std::vector<std::string>& names, FatEntry& entry) const;
  // Follows and checks a file's cluster chain. Returns 0, or kReadFault
  // when the image cannot be read or the chain is damaged: it loops,
  // leaves the FAT, meets a free or bad cluster, ends before the file's
  // size, or shares a cluster with another chain or another entry.
  std::uint16_t Open(const FatEntry& file, FatChain& chain) const;
  // Reads up to count bytes of an opened file from offset; the number read
  // (fewer at the end of the file), or -1 when the image cannot be read.
  // Each run of consecutive clusters is read with one call.
  long Read(const FatEntry& file, const FatChain& chain, std::uint32_t offset, void* buffer,
            std::uint32_t count) const;
  // Open and Read at once: -1 also when the chain is damaged.
  long Read(const FatEntry& file, std::uint32_t offset, void* buffer, std::uint32_t count) const;
  // Free clusters times the cluster size, counted in the FAT (the FAT32
  // FSInfo sector's count is only a hint and is not trusted).
  std::uint64_t FreeBytes() const;
  // The volume's layout, for its writer.
  const FatGeometry& Geometry() const { return geometry_; }
  // The partition of the image's table that holds the volume (0: the image
  // is the volume).
  int PartitionNumber() const { return partition_number_; }
  // The volume label entry of the root directory, as stored (11 bytes).
  std::optional<std::array<char, 11>> Label() const;
  // Whether the medium read at Load is still the one on its device: for an
  // image file, the same file, unchanged since (BlockDevice::Unchanged);
  // for a removable one, the same boot sector and start of the FAT. False
  // once the image was replaced, rewritten or the diskette changed, so
  // that a file opened on it stops reading.
  bool Unchanged() const;
  // The same, as far as the open medium tells it alone
  // (BlockDevice::UnchangedOpen); for a removable one, Unchanged.
  bool UnchangedOpen() const;

 private:
  FatReader() = default;
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const;
  // The clusters of a chain to its end mark, at most limit of them.
  bool Chain(std::uint32_t first, std::uint64_t limit, FatChain& chain) const;
  bool ReadDirectory(const FatEntry& directory, std::vector<std::uint8_t>& bytes) const;
  bool ReadDirectoryFromImage(const FatEntry& directory, std::vector<std::uint8_t>& bytes) const;
  // Counts what claims every cluster, once (fat_table.h). False when the
  // image cannot be read.
  bool Census() const;

  std::unique_ptr<BlockDevice> device_;
  FatGeometry geometry_;
  int partition_number_ = 0;  // of the table (0: none)
  std::vector<std::uint8_t> boot_;
  std::vector<std::uint8_t> fat_start_;  // the first block of the FAT as Load found it
  std::unique_ptr<FatBlockCache> fat_;

  // The clusters counted at a time (ClaimCensus): two bits a cluster, 2 MiB
  // for 8M clusters; a larger volume is counted in pieces.
  static constexpr std::uint32_t kMaxCensusClusters = kCensusWindow;
  mutable ClaimCensus census_;
  mutable std::optional<std::uint64_t> free_clusters_;
  // The directories read since Load (after the census), by first cluster
  // (0: the root), up to kMaxCachedDirectoryBytes in all: a search or an
  // open reads each directory on its way once.
  static constexpr std::size_t kMaxCachedDirectoryBytes = 1 << 20;
  mutable std::map<std::uint32_t, std::vector<std::uint8_t>> directories_;
  mutable std::size_t directory_bytes_ = 0;
};

}  // namespace disk
