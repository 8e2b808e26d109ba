// The GUID partition table of a hard-disk image, as sfdisk, gdisk,
// emulators and firmware write it: a protective MBR in sector 0 (one
// partition of type EEh), the primary header in sector 1 with the array of
// partition entries after it, and a backup header in the last sector with
// its own array before it. Both headers and both arrays carry a CRC32,
// which is checked; the backup is used when the primary header or its
// array is damaged. Partitions are numbered as Linux numbers them: the
// entry's place in the array, from 1 (an empty entry keeps its number).
//
// Every figure comes from the image: the array's size is bounded, and
// every partition is checked to lie inside the disk's usable sectors.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "disk/block_device.h"

namespace disk {

struct GptPartition {
  int number = 0;                       // from 1, the entry's place
  std::array<std::uint8_t, 16> type{};  // the partition type GUID, as it lies on disk
  std::uint64_t first = 0;              // the first sector, of sector_bytes
  std::uint64_t sectors = 0;
};

struct GptTable {
  std::uint32_t sector_bytes = 512;
  std::vector<GptPartition> partitions;  // the entries in use, in number order
  bool from_backup = false;              // the primary header or its array was damaged
};

// Whether sector 0 (512 bytes) is a protective MBR: the 55h AAh mark and a
// primary entry of type EEh.
bool IsProtectiveMbr(const std::uint8_t* sector0);

// Reads the table of the disk whose sector 0 is a protective MBR: "" with
// table set, else why not ("a GPT disk whose primary and backup headers
// are both damaged (...)").
std::string ReadGpt(BlockDevice& medium, GptTable& table);

// Whether the partition's type is one that holds a FAT volume: basic data
// (Microsoft's) or an EFI system partition.
bool MayHoldFat(const GptPartition& partition);

// "1: EFI system, 32 MiB; 2: Linux filesystem, 64 MiB", or "no partitions".
std::string DescribeGpt(const GptTable& table);

}  // namespace disk
