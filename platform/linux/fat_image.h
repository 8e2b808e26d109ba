// Read-only access to a FAT diskette image (a regular file or a block
// device holding a FAT12, FAT16 or FAT32 volume): its directories in their
// own order, its files, its volume label and its free space. The image is
// read with positioned reads only; nothing is ever written to it.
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
  // be read or holds no FAT volume.
  static std::unique_ptr<FatImage> Load(const std::string& path);
  ~FatImage();
  FatImage(const FatImage&) = delete;
  FatImage& operator=(const FatImage&) = delete;

  // The entries of a directory in their own order: files and directories,
  // without the volume label, "." and "..", deleted entries and the pieces
  // of long names.
  std::vector<FatEntry> List(const FatEntry& directory) const;
  // Finds DOS names from the root (the root itself for none). Returns 0;
  // kFileNotFound when only the last name is missing, kPathNotFound when a
  // directory on the way is.
  std::uint16_t Lookup(const std::vector<std::string>& names, FatEntry& entry) const;
  // Reads up to count bytes of a file from offset; the number read (fewer
  // at the end of the file), or -1 when the image cannot be read.
  long Read(const FatEntry& file, std::uint32_t offset, void* buffer, std::uint32_t count) const;
  // Free clusters times the cluster size.
  std::uint64_t FreeBytes() const;
  // The volume label entry of the root directory, as stored (11 bytes).
  std::optional<std::array<char, 11>> Label() const;

 private:
  FatImage() = default;
  std::uint32_t Raw(std::uint32_t cluster) const;
  std::uint32_t Next(std::uint32_t cluster) const;
  std::vector<std::uint32_t> Chain(std::uint32_t first) const;
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const;
  std::vector<std::uint8_t> ReadDirectory(const FatEntry& directory) const;

  int fd_ = -1;
  int bits_ = 12;  // FAT12, FAT16 or FAT32
  std::uint32_t sector_bytes_ = 512;
  std::uint32_t cluster_bytes_ = 512;
  std::uint64_t root_offset_ = 0;  // FAT12/16: the fixed root directory
  std::uint32_t root_bytes_ = 0;
  std::uint32_t root_cluster_ = 0;  // FAT32: the root directory's chain
  std::uint64_t data_offset_ = 0;   // cluster 2
  std::uint32_t clusters_ = 0;      // data clusters, numbered from 2
  std::vector<std::uint8_t> fat_;
};

}  // namespace host
