// Read-only access to a FAT image (an image file, a block device: a
// disk::BlockDevice): a
// FAT12, FAT16 or FAT32 volume, either the whole image (a diskette, a
// partition image) or a partition of an MBR partition table (a hard-disk
// image as emulators keep them). It gives the volume's directories in their
// own order, its files, its volume label and its free space. Nothing is
// ever written to the image.
//
// Everything comes from the image itself, so every figure and every link is
// checked before it is followed: a damaged image gives a reason or a read
// fault, never a loop, a read outside the image or an allocation larger
// than the image. A file whose clusters another chain or another directory
// entry also claims (a cross-link) gives a read fault rather than bytes that
// may belong to someone else. Memory stays small whatever the volume's
// size: the FAT is read through a small cache of its blocks, never whole.
// (fat_reader.cc is longer than most: each of these checks is made where the
// boot sector, the FAT or a directory is read, beside the reading itself.)
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "disk/block_device.h"
#include "disk/errors.h"
#include "disk/partition_table.h"

namespace disk {

// DOS attribute bits of a directory entry.
inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrHidden = 0x02;
inline constexpr std::uint8_t kAttrSystem = 0x04;
inline constexpr std::uint8_t kAttrVolume = 0x08;
inline constexpr std::uint8_t kAttrDirectory = 0x10;

// The directory entry as the reader and the writer both take it.
inline constexpr std::size_t kEntryBytes = 32;
inline constexpr std::uint8_t kDeleted = 0xE5;  // a removed entry's first byte
// A piece of a long name carries read-only, hidden, system and volume at
// once (the two upper bits are reserved); it is never a file nor the label.
inline constexpr std::uint8_t kLongNamePiece = 0x0F;
inline constexpr std::uint8_t kLongNameMask = 0x3F;

// Little-endian fields of the boot sector, the FAT and directory entries.
inline std::uint32_t Le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
inline std::uint32_t Le32(const std::uint8_t* p) {
  return Le16(p) | (static_cast<std::uint32_t>(Le16(p + 2)) << 16);
}

// Whether the 11 name bytes of an entry form a DOS name. Anything else
// (control bytes, separators, wildcards) is damage or another system's
// entry, and is kept from the utility and the screen. Bytes from 128 up
// are the code page's letters and are names like any other.
bool ValidName(const std::uint8_t* name);

// Where the parts of a FAT volume lie in its image, as the boot sector gives
// them once it has been checked: what a writer of the volume needs beside
// the reader. Offsets are bytes from the start of the image.
struct FatGeometry {
  int bits = 12;             // 12, 16 or 32
  std::uint64_t volume = 0;  // the boot sector
  std::uint32_t sector_bytes = 512;
  std::uint32_t cluster_bytes = 512;
  std::uint64_t fat_offset = 0;  // the first FAT; the copies follow it
  std::uint64_t fat_bytes = 0;   // one copy, whole sectors
  std::uint32_t fats = 1;
  std::uint32_t active_fat = 0;   // the copy that counts (FAT32 may keep them apart)
  std::uint64_t root_offset = 0;  // the fixed root directory (FAT12, FAT16)
  std::uint32_t root_bytes = 0;
  std::uint32_t root_cluster = 0;   // the root's first cluster (FAT32)
  std::uint64_t data_offset = 0;    // cluster 2
  std::uint32_t clusters = 0;       // data clusters, numbered from 2
  std::uint64_t fsinfo_offset = 0;  // the FAT32 FSInfo sector; 0 when there is none
};

// One file or directory of the image.
struct FatEntry {
  // DOS name, NAME.EXT, as stored (bytes from 128 up are the volume's code
  // page; a leading 05h is given as E5h); empty for the root.
  std::string name;
  std::uint8_t attribute = kAttrDirectory;
  std::uint16_t time = 0;  // DOS time and date of the entry
  std::uint16_t date = 0;
  std::uint32_t first_cluster = 0;  // 0: the root directory, or an empty file
  std::uint32_t size = 0;
  std::size_t index = 0;  // the entry's position in its directory
  bool IsDirectory() const { return (attribute & kAttrDirectory) != 0; }
};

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
// table reads each block once. The volume's writer is to reach the table
// through here as well.
class FatTable {
 public:
  FatTable(ImageReader read, std::uint64_t offset, int bits, std::uint32_t entries);
  int bits() const { return bits_; }
  std::uint32_t entries() const { return entries_; }  // clusters + 2
  // The value of entry cluster (< entries), 28 bits for FAT32. False when
  // the FAT cannot be read.
  bool Get(std::uint32_t cluster, std::uint32_t& value) const;
  // Whether a value ends a chain, marks a bad cluster.
  bool IsEnd(std::uint32_t value) const { return value >= end_mark_; }
  bool IsBad(std::uint32_t value) const { return value == end_mark_ - 1; }
  // Forgets every cached block (the medium may have changed).
  void Forget() const;
  // The bytes of the table that the entries take, and its first block's.
  std::uint64_t bytes() const { return bytes_; }
  bool ReadFirstBlock(std::vector<std::uint8_t>& block) const;

 private:
  static constexpr std::size_t kBlockBytes = 32768;
  static constexpr std::size_t kBlocks = 8;
  struct Block {
    std::uint64_t number = ~std::uint64_t{0};
    std::uint64_t used = 0;  // when last used, to find the one to drop
    std::vector<std::uint8_t> bytes;
  };
  const std::uint8_t* BlockAt(std::uint64_t number) const;
  bool Byte(std::uint64_t offset, std::uint8_t& byte) const;

  ImageReader read_;
  std::uint64_t offset_;
  int bits_;
  std::uint32_t entries_;
  std::uint64_t bytes_;
  std::uint32_t end_mark_;
  mutable std::array<Block, kBlocks> cache_;
  mutable std::uint64_t clock_ = 0;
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
  static std::unique_ptr<FatReader> Load(std::unique_ptr<disk::BlockDevice> device, int partition,
                                         std::string& problem);
  ~FatReader();
  FatReader(const FatReader&) = delete;
  FatReader& operator=(const FatReader&) = delete;

  int bits() const { return fat_->bits(); }  // 12, 16 or 32
  std::uint32_t cluster_bytes() const { return cluster_bytes_; }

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

 private:
  FatReader() = default;
  std::string LoadVolume(std::uint64_t image_bytes, std::uint64_t volume_bytes);
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const;
  std::uint64_t ClusterOffset(std::uint32_t cluster) const;
  // The clusters of a chain to its end mark, at most limit of them.
  bool Chain(std::uint32_t first, std::uint64_t limit, FatChain& chain) const;
  bool ReadDirectory(const FatEntry& directory, std::vector<std::uint8_t>& bytes) const;
  bool ReadDirectoryFromImage(const FatEntry& directory, std::vector<std::uint8_t>& bytes) const;
  // Counts, for every cluster, the FAT entries and directory entries that
  // claim it, once per image. False when the image cannot be read.
  bool Census() const;
  int Claims(std::uint32_t cluster) const;

  std::unique_ptr<disk::BlockDevice> device_;
  std::vector<std::uint8_t> boot_;
  std::vector<std::uint8_t> fat_start_;  // the first block of the FAT as Load found it

  std::uint64_t volume_ = 0;  // where the volume starts in the image
  int partition_number_ = 0;  // of the table (0: none)

  std::uint32_t sector_bytes_ = 512;
  std::uint32_t cluster_bytes_ = 512;
  std::uint64_t root_offset_ = 0;  // the fixed root directory (FAT12, FAT16)
  std::uint32_t root_bytes_ = 0;
  std::uint32_t root_cluster_ = 0;  // the root's chain (FAT32)
  std::uint64_t data_offset_ = 0;   // cluster 2
  std::uint32_t clusters_ = 0;      // data clusters, numbered from 2
  std::unique_ptr<FatTable> fat_;

  // Two bits per cluster: how many claim it (0, 1, or 2 for two or more).
  // A volume of more than kMaxCensusClusters is not counted (kTooLarge):
  // its chains are then checked on their own only.
  enum class CensusState { kNotTaken, kTaken, kTooLarge, kUnreadable };
  mutable CensusState census_ = CensusState::kNotTaken;
  mutable std::vector<std::uint8_t> claims_;
  mutable std::optional<std::uint64_t> free_clusters_;
  // The directories read since Load (after the census), by first cluster
  // (0: the root), up to kMaxCachedDirectoryBytes in all: a search or an
  // open reads each directory on its way once.
  mutable std::map<std::uint32_t, std::vector<std::uint8_t>> directories_;
  mutable std::size_t directory_bytes_ = 0;
  FatGeometry geometry_;
};

}  // namespace disk
