// Read-only access to a FAT diskette image (a regular file or a block
// device holding a FAT12 or FAT16 volume: the floppy formats from 360K to
// 2.88M and small hard-disk images): its directories in their own order,
// its files, its volume label and its free space. The image is read with
// positioned reads only; nothing is ever written to it.
//
// Everything comes from the image itself, so every figure and every link is
// checked before it is followed: a damaged image gives a reason or a read
// fault, never a loop, a read outside the image or an allocation larger
// than the image.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

// DOS attribute bits of a directory entry.
inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrHidden = 0x02;
inline constexpr std::uint8_t kAttrSystem = 0x04;
inline constexpr std::uint8_t kAttrVolume = 0x08;
inline constexpr std::uint8_t kAttrDirectory = 0x10;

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
  std::uint64_t root_offset = 0;  // the fixed root directory (FAT12, FAT16)
  std::uint32_t root_bytes = 0;
  std::uint32_t root_cluster = 0;   // the root's first cluster (FAT32)
  std::uint64_t data_offset = 0;    // cluster 2
  std::uint32_t clusters = 0;       // data clusters, numbered from 2
  std::uint64_t fsinfo_offset = 0;  // the FAT32 FSInfo sector; 0 when there is none
};

// One file or directory of the image.
struct FatEntry {
  std::string name;  // upper-case DOS name, NAME.EXT (empty for the root)
  std::uint8_t attribute = kAttrDirectory;
  std::uint16_t time = 0;  // DOS time and date of the entry
  std::uint16_t date = 0;
  std::uint32_t first_cluster = 0;  // 0: the root directory, or an empty file
  std::uint32_t size = 0;
  std::size_t index = 0;  // the entry's position in its directory
  bool IsDirectory() const { return (attribute & kAttrDirectory) != 0; }
};

class FatImage {
 public:
  // Reads the boot sector and the first FAT. nullptr when the image cannot
  // be read or holds no FAT12 or FAT16 volume; problem then says why in a
  // few words ("zero sectors per cluster", "cut short: ...").
  static std::unique_ptr<FatImage> Load(const std::string& path, std::string& problem);
  static std::unique_ptr<FatImage> Load(const std::string& path);
  ~FatImage();
  FatImage(const FatImage&) = delete;
  FatImage& operator=(const FatImage&) = delete;

  // The entries of a directory in their own order: files and directories,
  // without the volume label, "." and "..", deleted entries and the pieces
  // of long names. Returns 0, or kReadFault when the directory's clusters
  // cannot be read or its chain is damaged (entries then holds nothing).
  std::uint16_t List(const FatEntry& directory, std::vector<FatEntry>& entries) const;
  // The same; a damaged directory gives no entries.
  std::vector<FatEntry> List(const FatEntry& directory) const;
  // Finds DOS names from the root (the root itself for none). Returns 0;
  // kFileNotFound when only the last name is missing, kPathNotFound when a
  // directory on the way is, kReadFault when a directory on the way is
  // damaged.
  std::uint16_t Lookup(const std::vector<std::string>& names, FatEntry& entry) const;
  // Reads up to count bytes of a file from offset; the number read (fewer
  // at the end of the file), or -1 when the image cannot be read or the
  // file's cluster chain is damaged (it loops, leaves the FAT, meets a free
  // or bad cluster, or ends before the file's size).
  long Read(const FatEntry& file, std::uint32_t offset, void* buffer, std::uint32_t count) const;
  // Free clusters times the cluster size.
  std::uint64_t FreeBytes() const;
  // The volume's layout, for its writer.
  const FatGeometry& Geometry() const { return geometry_; }
  // The volume label entry of the root directory, as stored (11 bytes).
  std::optional<std::array<char, 11>> Label() const;
  // Whether the medium read at Load is still the one at its path: for an
  // image file, the same file, unchanged since; for a block device, the
  // same boot sector and FAT. False once the image was replaced, rewritten
  // or the diskette changed, so that a file opened on it stops reading.
  bool Unchanged() const;

 private:
  FatImage() = default;
  std::uint32_t Raw(std::uint32_t cluster) const;
  bool Chain(std::uint32_t first, std::vector<std::uint32_t>& chain) const;
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const;
  bool ReadDirectory(const FatEntry& directory, std::vector<std::uint8_t>& bytes) const;

  std::string path_;
  int fd_ = -1;
  bool block_device_ = false;
  std::uint64_t device_ = 0;  // the image file as Load found it
  std::uint64_t inode_ = 0;
  std::int64_t file_bytes_ = 0;
  std::int64_t mtime_ns_ = 0;
  std::vector<std::uint8_t> boot_;

  int bits_ = 12;  // FAT12 or FAT16
  std::uint32_t sector_bytes_ = 512;
  std::uint32_t cluster_bytes_ = 512;
  std::uint64_t root_offset_ = 0;  // the fixed root directory
  std::uint32_t root_bytes_ = 0;
  std::uint64_t data_offset_ = 0;  // cluster 2
  std::uint32_t clusters_ = 0;     // data clusters, numbered from 2
  std::uint64_t fat_offset_ = 0;
  std::vector<std::uint8_t> fat_;
  FatGeometry geometry_;
};

}  // namespace host
