// How a FAT volume lies on its medium: found on the medium (the medium
// itself, or a partition of its table) and laid out by its boot sector,
// every figure of which is checked before anything relies on it, so that a
// damaged or crafted boot sector gives a reason, never a read outside the
// medium or an allocation larger than it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/block_device.h"
#include "disk/fat_table.h"

namespace disk {

// Where the parts of a FAT volume lie, as its checked boot sector gives
// them: what its reader and its writer both go by. Offsets are bytes from
// the start of the medium.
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

  // The copy of the FAT that counts.
  std::uint64_t ActiveFatOffset() const {
    return fat_offset + std::uint64_t{active_fat} * fat_bytes;
  }
  // Where cluster (2 up) begins.
  std::uint64_t ClusterOffset(std::uint32_t cluster) const {
    return data_offset + std::uint64_t{cluster - 2} * cluster_bytes;
  }
  // The first cluster of the root directory's chain; 0 for a fixed root.
  std::uint32_t RootChain() const { return bits == 32 ? root_cluster : 0; }
};

// Where a volume lies on its medium.
struct VolumePlace {
  std::uint64_t offset = 0;  // of its boot sector
  std::uint64_t bytes = 0;   // that it may take
  int partition = 0;         // the partition of the medium's table (0: the medium itself)
};

// Finds the volume that partition names on the medium: partition 0 maps
// the medium itself or, when it starts with a partition table, its first
// FAT partition (primary ones first); partition N maps partition N of the
// table (1 to 4 primary, 5 up logical). "" with place set, else why not,
// in a few words ("no FAT partition in its partition table (1: type 83h,
// 16 MiB)", "partition 2: runs past the end of the image (...)").
std::string FindFatVolume(BlockDevice& medium, int partition, VolumePlace& place);

// Reads and checks the boot sector of the volume at place. "" with
// geometry and boot (the boot sector, whole) set, else why not ("not a FAT
// image (zero sectors per cluster)", "cut short: ...").
std::string ReadFatGeometry(BlockDevice& medium, const VolumePlace& place, FatGeometry& geometry,
                            std::vector<std::uint8_t>& boot);

}  // namespace disk
