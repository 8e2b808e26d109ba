/*
 * Turns the four entries of sector 0, and the chain of records behind the first extended one, into
 * a flat list of partitions whose first sectors count from the start of the image. SlotAt decodes
 * an entry wherever it lies; adding the right base is left to ReadPartitions. ReadPartitions does
 * not test sector 0 for its mark, so LooksLikePartitionTable has to accept the sector beforehand.
 */
#include "disk/partition_table.h"

#include <array>
#include <cstdio>
#include <set>

#include "disk/little_endian.h"

namespace disk {
namespace {

constexpr std::size_t kSector = 512;
constexpr std::size_t kTable = 446;  // the four 16-byte entries
constexpr std::size_t kEntryBytes = 16;

bool IsExtended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

struct Slot {
  std::uint8_t type;
  std::uint64_t first;  // relative to the record's base
  std::uint64_t sectors;
  bool used() const { return type != 0 && sectors != 0; }
};

// Both 32-bit fields are widened to 64 bits, so a base can be added to them later without
// wrapping.
Slot SlotAt(const std::uint8_t* sector, int i) {
  const std::uint8_t* e = sector + kTable + i * kEntryBytes;
  return {e[4], Le32(e + 8), Le32(e + 12)};
}

bool Marked(const std::uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// Picks the largest unit that divides the size exactly, so nothing is rounded: 2048 sectors give 1
// MiB, 3072 give 1536 KiB, and 3 give 1536 bytes.
std::string Size(std::uint64_t sectors) {
  const std::uint64_t bytes = sectors * kSector;
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

bool IsFatPartitionType(std::uint8_t type) {
  switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0B:
    case 0x0C:
    case 0x0E:
      return true;
    default:
      return false;
  }
}

bool LooksLikePartitionTable(const std::uint8_t* sector0) {
  if (!Marked(sector0)) return false;
  bool used = false;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t flag = sector0[kTable + i * kEntryBytes];
    if (flag != 0x00 && flag != 0x80) return false;
    const Slot s = SlotAt(sector0, i);
    if (s.used()) {
      // Sector 0 is the table itself: no partition starts there.
      if (s.first == 0) return false;
      used = true;
    }
  }
  return used;
}

std::vector<Partition> ReadPartitions(const std::uint8_t* sector0, std::uint64_t image_bytes,
                                      const ImageReader& read) {
  std::vector<Partition> partitions;
  std::vector<Slot> extended;
  for (int i = 0; i < 4; ++i) {
    const Slot s = SlotAt(sector0, i);
    if (!s.used()) continue;
    partitions.push_back({i + 1, s.type, s.first, s.sectors});
    if (IsExtended(s.type)) extended.push_back(s);
  }
  // Linux follows the first extended partition only.
  if (extended.empty()) return partitions;
  const Slot& ext = extended.front();
  const std::uint64_t image_sectors = image_bytes / kSector;
  std::set<std::uint64_t> visited;
  std::array<std::uint8_t, kSector> record{};
  int number = 5;
  // Records without a data partition leave number unchanged, so the limit alone would not stop a
  // loop of them; the visited set does.
  for (std::uint64_t at = ext.first; number < 5 + kMaxLogical;) {
    // A record outside the extended partition or the image, or one seen
    // before, ends the chain.
    if (at < ext.first || at >= ext.first + ext.sectors || at >= image_sectors ||
        !visited.insert(at).second || !read(at * kSector, record.data(), record.size()) ||
        !Marked(record.data())) {
      break;
    }
    const Slot data = SlotAt(record.data(), 0), next = SlotAt(record.data(), 1);
    if (data.used() && !IsExtended(data.type))
      partitions.push_back({number++, data.type, at + data.first, data.sectors});
    if (!next.used() || !IsExtended(next.type)) break;
    // Links count from the extended partition, data from the record holding it: with the extended
    // partition at 100, a link of 50 leads to 150, where data at 4 starts at 154.
    at = ext.first + next.first;
  }
  return partitions;
}

std::string DescribePartitions(const std::vector<Partition>& partitions) {
  if (partitions.empty()) return "no partitions";
  std::string text;
  for (const Partition& p : partitions) {
    char type[8];
    std::snprintf(type, sizeof type, "%02Xh", p.type);
    if (!text.empty()) text += "; ";
    text += std::to_string(p.number) + ": type " + type + ", " + Size(p.sectors);
  }
  return text;
}

}  // namespace disk
