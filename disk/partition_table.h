// The MBR partition table at the start of a hard-disk image or device, as
// partitioning tools, emulators and virtual machines write it: four primary
// entries in sector 0, and the logical partitions of an extended partition
// (types 05h, 0Fh, 85h) in a chain of extended boot records. Partitions are
// numbered as Linux numbers them: 1 to 4 for the primary slots (an empty
// slot keeps its number), 5 up for the logical partitions in chain order.
//
// Every figure comes from the image, so the chain is bounded (a record that
// comes back, or more than kMaxLogical logical partitions, ends it) and
// every partition is checked to lie inside the image.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace disk {

struct Partition {
  int number = 0;           // 1 to 4 primary, 5 up logical
  std::uint8_t type = 0;    // the system id: 06h FAT16, 0Ch FAT32 (LBA), ...
  std::uint64_t first = 0;  // the first sector (512 bytes) from the start of the image
  std::uint64_t sectors = 0;
};

// Reads size bytes at offset of the image into buffer; false when it cannot.
using ImageReader = std::function<bool(std::uint64_t offset, void* buffer, std::size_t size)>;

inline constexpr int kMaxLogical = 124;

// Whether the system id is one that DOS gives a FAT volume: 01h, 04h, 06h,
// 0Bh, 0Ch, 0Eh.
bool IsFatPartitionType(std::uint8_t type);

// Whether sector 0 (512 bytes) holds a partition table: the 55h AAh mark,
// every primary entry's boot flag 00h or 80h, and at least one entry in
// use. A FAT boot sector is told apart by its caller first (a diskette's
// boot code can look like an empty table).
bool LooksLikePartitionTable(const std::uint8_t* sector0);

// The partitions of the table whose sector 0 is given, in number order:
// the primary entries in use (type and size not 0), then the logical ones.
// A logical chain that loops or leaves the extended partition ends there.
// Partitions reaching past image_bytes are kept (the caller refuses them).
std::vector<Partition> ReadPartitions(const std::uint8_t* sector0, std::uint64_t image_bytes,
                                      const ImageReader& read);

// "1: type 83h, 64 MiB; 5: type 06h, 16 MiB", or "no partitions".
std::string DescribePartitions(const std::vector<Partition>& partitions);

}  // namespace disk
