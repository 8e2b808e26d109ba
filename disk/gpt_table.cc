/*
 * Finds the partitions of a GPT disk and describes them in words. ReadGpt tries the primary and
 * then the backup header through ReadHeader, for each sector size in turn, and the first that
 * passes every check fills the table. Problems travel back as text, with an empty string meaning
 * success, and end up in ReadGpt's message. The caller is expected to have found a protective MBR
 * first; the finished table then serves MayHoldFat and DescribeGpt.
 */
#include "disk/gpt_table.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "disk/little_endian.h"

namespace disk {
namespace {

using Guid = std::array<std::uint8_t, 16>;

// Type GUIDs as they lie on disk (the first three fields little-endian).
constexpr Guid kBasicData = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                             0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr Guid kEfiSystem = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                             0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

struct KnownType {
  Guid guid;
  const char* name;
};
constexpr KnownType kKnownTypes[] = {
    {kBasicData, "basic data"},
    {kEfiSystem, "EFI system"},
    {{0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47, 0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D,
      0xE4},
     "Linux filesystem"},
    {{0x6D, 0xFD, 0x57, 0x06, 0xAB, 0xA4, 0xC4, 0x43, 0x84, 0xE5, 0x09, 0x33, 0xC8, 0x4B, 0x4F,
      0x4F},
     "Linux swap"},
    {{0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D, 0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15,
      0xAE},
     "Microsoft reserved"},
    {{0x48, 0x61, 0x68, 0x21, 0x49, 0x64, 0x6F, 0x6E, 0x74, 0x4E, 0x65, 0x65, 0x64, 0x45, 0x46,
      0x49},
     "BIOS boot"},
};

// Where a header's figures lie.
namespace header {
constexpr std::size_t kSize = 12;
constexpr std::size_t kCrc = 16;
constexpr std::size_t kMyLba = 24;
constexpr std::size_t kFirstUsable = 40;
constexpr std::size_t kLastUsable = 48;
constexpr std::size_t kEntriesLba = 72;
constexpr std::size_t kEntries = 80;
constexpr std::size_t kEntryBytes = 84;
constexpr std::size_t kEntriesCrc = 88;
// The last field read starts at byte 88 and is 4 bytes long, so a header of at least 92 bytes has
// all of them under its CRC.
constexpr std::uint32_t kMinSize = 92;
}  // namespace header

// The largest array of entries read (the usual one is 16 KiB).
constexpr std::uint64_t kMaxArrayBytes = 1 << 20;

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count) {
  return static_cast<std::uint32_t>(crc32(0L, bytes, static_cast<uInt>(count)));
}

// Reads and checks the header at lba and its array: "" with table set,
// else what is wrong with it.
std::string ReadHeader(BlockDevice& medium, std::uint32_t sector, std::uint64_t lba,
                       GptTable& table) {
  const std::uint64_t disk_sectors = medium.Size() / sector;
  std::vector<std::uint8_t> h(sector);
  if (!medium.Read(lba * sector, h.data(), h.size())) return "cannot be read: " + medium.Failure();
  if (std::memcmp(h.data(), "EFI PART", 8) != 0) return "no header";
  // The size comes from the image and sets how many bytes the CRC covers, so it has to be bounded
  // by the sector before it is used.
  const std::uint32_t size = Le32(&h[header::kSize]);
  if (size < header::kMinSize || size > sector)
    return "a header of " + std::to_string(size) + " bytes";
  const std::uint32_t crc = Le32(&h[header::kCrc]);
  // The stored CRC was computed with its own field zero. It must be saved first and then cleared,
  // or the sum would never match.
  Set32(&h[header::kCrc], 0);
  if (Crc32(h.data(), size) != crc) return "the header's CRC does not match";
  if (Le64(&h[header::kMyLba]) != lba) return "the header is not where it says it is";
  const std::uint64_t first_usable = Le64(&h[header::kFirstUsable]);
  const std::uint64_t last_usable = Le64(&h[header::kLastUsable]);
  const std::uint64_t entries_lba = Le64(&h[header::kEntriesLba]);
  const std::uint32_t entries = Le32(&h[header::kEntries]);
  const std::uint32_t entry_bytes = Le32(&h[header::kEntryBytes]);
  if (first_usable > last_usable || last_usable >= disk_sectors)
    return "its usable sectors lie outside the disk";
  // A power of two has a single bit set, so 128 & 127 is 0 and passes, while 192 & 191 is 128 and
  // is refused.
  if (entry_bytes < 128 || (entry_bytes & (entry_bytes - 1)) != 0)
    return "entries of " + std::to_string(entry_bytes) + " bytes";
  // Widened to 64 bits before multiplying, so that a huge entry count cannot wrap round and slip
  // under the limit. The usual 128 entries of 128 bytes make 16384 bytes, or 32 sectors of 512.
  const std::uint64_t array_bytes = std::uint64_t{entries} * entry_bytes;
  if (array_bytes > kMaxArrayBytes) return std::to_string(entries) + " entries";
  const std::uint64_t array_sectors = (array_bytes + sector - 1) / sector;
  // Sectors 0 and 1 are taken by the MBR and the primary header, so no array can start there.
  if (entries_lba < 2 || entries_lba + array_sectors > disk_sectors)
    return "its entries lie outside the disk";
  std::vector<std::uint8_t> array(static_cast<std::size_t>(array_bytes));
  if (!array.empty() && !medium.Read(entries_lba * sector, array.data(), array.size()))
    return "its entries cannot be read: " + medium.Failure();
  if (Crc32(array.data(), array.size()) != Le32(&h[header::kEntriesCrc]))
    return "its entries' CRC does not match";
  table.sector_bytes = sector;
  // Entries are added while they are still being checked. When a later one is refused, table keeps
  // those before it, so its contents count only if the result is "".
  table.partitions.clear();
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint8_t* e = array.data() + std::size_t{i} * entry_bytes;
    GptPartition p;
    std::memcpy(p.type.data(), e, 16);
    // An all-zero type marks an unused entry. It is skipped, but i still advances, so the
    // partitions after it keep their numbers.
    if (p.type == Guid{}) continue;
    p.number = static_cast<int>(i + 1);
    p.first = Le64(e + 32);
    const std::uint64_t last = Le64(e + 40);
    if (last < p.first || p.first < first_usable || last > last_usable)
      return "partition " + std::to_string(p.number) + " lies outside the usable sectors";
    // The last sector is inclusive: 2048 to 6143 is 4096 sectors.
    p.sectors = last - p.first + 1;
    table.partitions.push_back(p);
  }
  return "";
}

// The first three fields are little-endian numbers on disk and are turned round for printing; the
// last eight bytes print in the order they lie.
std::string TypeName(const Guid& type) {
  for (const KnownType& k : kKnownTypes) {
    if (k.guid == type) return k.name;
  }
  char text[48];
  std::snprintf(text, sizeof text, "type %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(Le32(type.data())), static_cast<unsigned>(Le16(&type[4])),
                static_cast<unsigned>(Le16(&type[6])), type[8], type[9], type[10], type[11],
                type[12], type[13], type[14], type[15]);
  return text;
}

// Picks the largest unit that divides evenly, so nothing is rounded: 2097152 gives "2 MiB",
// 1572864 gives "1536 KiB" and 1536 gives "1536 bytes".
std::string Size(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// The four primary entries start at byte 446, 16 bytes each, with the type at byte 4 of an entry.
// Any of the four may carry EEh.
bool IsProtectiveMbr(const std::uint8_t* sector0) {
  if (sector0[510] != 0x55 || sector0[511] != 0xAA) return false;
  for (int i = 0; i < 4; ++i) {
    if (sector0[446 + 16 * i + 4] == 0xEE) return true;
  }
  return false;
}

std::string ReadGpt(BlockDevice& medium, GptTable& table) {
  table = GptTable{};
  // The primary header lies in sector 1, the backup in the last sector,
  // of 512 bytes or of a disk's 4 KiB.
  std::string primary, backup;
  for (const std::uint32_t sector : {512u, 4096u}) {
    // An MBR and two headers need at least three sectors. A disk too small for 512-byte sectors is
    // also too small for 4096, hence break.
    if (medium.Size() < 3ull * sector) break;
    const std::string first = ReadHeader(medium, sector, 1, table);
    if (first.empty()) return "";
    // On a 20 MiB disk the last sector is 40959 at 512 bytes and 5119 at 4096.
    const std::string last = ReadHeader(medium, sector, medium.Size() / sector - 1, table);
    if (last.empty()) {
      table.from_backup = true;
      return "";
    }
    // Keeps the reasons from the first sector size tried; those of the second pass are dropped.
    if (primary.empty()) {
      primary = first;
      backup = last;
    }
  }
  return "a GPT disk whose primary and backup headers are both damaged (primary: " + primary +
         "; backup: " + backup + "): repair it with gdisk or sfdisk";
}

// Judges by type alone; whether a FAT volume is really there is not looked at.
bool MayHoldFat(const GptPartition& partition) {
  return partition.type == kBasicData || partition.type == kEfiSystem;
}

std::string DescribeGpt(const GptTable& table) {
  if (table.partitions.empty()) return "no partitions";
  std::string text;
  for (const GptPartition& p : table.partitions) {
    if (!text.empty()) text += "; ";
    text += std::to_string(p.number) + ": " + TypeName(p.type) + ", " +
            Size(p.sectors * table.sector_bytes);
  }
  return text;
}

}  // namespace disk
