#include "disk/fat_geometry.h"

#include <algorithm>

#include "disk/gpt_table.h"
#include "disk/little_endian.h"
#include "disk/partition_table.h"

namespace disk {
namespace {

constexpr std::size_t kMbrSector = 512;

// Where the figures of a boot sector lie.
namespace boot_field {
constexpr std::size_t kSectorBytes = 11;
constexpr std::size_t kSectorsPerCluster = 13;
constexpr std::size_t kReserved = 14;
constexpr std::size_t kFats = 16;
constexpr std::size_t kRootEntries = 17;
constexpr std::size_t kSectors16 = 19;
constexpr std::size_t kFatSectors16 = 22;
constexpr std::size_t kSectors32 = 32;
constexpr std::size_t kFatSectors32 = 36;  // FAT32 only, as the rest
constexpr std::size_t kMirroring = 40;     // 80h: one active FAT, its number below
constexpr std::size_t kRootCluster = 44;
constexpr std::size_t kFsInfo = 48;
constexpr std::size_t kBackupBoot = 50;
}  // namespace boot_field

bool PowerOfTwo(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The figures of a boot sector that every FAT volume shares; "" when they
// are plausible, else why not. Sector 0 that passes is a volume's boot
// sector, not a partition table.
std::string BasicProblem(const std::uint8_t* boot) {
  const std::uint32_t sector = Le16(boot + boot_field::kSectorBytes);
  const std::uint32_t per_cluster = boot[boot_field::kSectorsPerCluster];
  if (sector < 128 || sector > 4096 || !PowerOfTwo(sector))
    return std::to_string(sector) + " bytes per sector";
  if (per_cluster == 0) return "zero sectors per cluster";
  if (!PowerOfTwo(per_cluster)) return std::to_string(per_cluster) + " sectors per cluster";
  if (Le16(boot + boot_field::kReserved) == 0) return "no reserved sectors";
  if (boot[boot_field::kFats] == 0) return "no FAT";
  return "";
}

std::string NotFat(const std::string& why) { return "not a FAT image (" + why + ")"; }

// The volume that partition names on a GPT disk, as FindFatVolume finds
// it on an MBR disk: partition 0 is the first basic data or EFI system
// partition that holds a FAT volume.
std::string FindGptVolume(BlockDevice& medium, int partition, VolumePlace& place) {
  GptTable table;
  if (const std::string problem = ReadGpt(medium, table); !problem.empty()) return problem;
  std::uint8_t boot[kMbrSector];
  const GptPartition* chosen = nullptr;
  for (const GptPartition& p : table.partitions) {
    if (partition != 0) {
      if (p.number == partition) chosen = &p;
    } else if (MayHoldFat(p) && medium.Read(p.first * table.sector_bytes, boot, sizeof boot) &&
               BasicProblem(boot).empty()) {
      chosen = &p;
    }
    if (chosen) break;
  }
  if (!chosen) {
    if (partition == 0)
      return "a GPT disk without a FAT partition (" + DescribeGpt(table) +
             "): give a disk with one, or --partition for the partition that holds it";
    return "no partition " + std::to_string(partition) + " in its GPT (" + DescribeGpt(table) + ")";
  }
  const std::string which = "partition " + std::to_string(chosen->number) + ": ";
  place.offset = chosen->first * table.sector_bytes;
  place.bytes = chosen->sectors * table.sector_bytes;
  place.partition = chosen->number;
  if (!medium.Read(place.offset, boot, sizeof boot))
    return which + "cannot be read: " + medium.Failure();
  if (const std::string p = BasicProblem(boot); !p.empty())
    return which + "not a FAT volume (" + p + ")";
  return "";
}

}  // namespace

std::string FindFatVolume(BlockDevice& medium, int partition, VolumePlace& place) {
  place = VolumePlace{};
  const std::uint64_t image_bytes = medium.Size();
  if (image_bytes < kMbrSector) return NotFat("too short for a boot sector");
  std::uint8_t sector0[kMbrSector];
  if (!medium.Read(0, sector0, sizeof sector0)) return "cannot be read: " + medium.Failure();
  // A volume's own boot sector, or a partition table in front of volumes.
  const std::string basic = BasicProblem(sector0);
  if (IsProtectiveMbr(sector0) && !(partition == 0 && basic.empty()))
    return FindGptVolume(medium, partition, place);
  if (!LooksLikePartitionTable(sector0) || (partition == 0 && basic.empty())) {
    if (partition != 0) {
      return "no partition table, so no partition " + std::to_string(partition) +
             (basic.empty() ? " (the image is one FAT volume)" : "");
    }
    if (!basic.empty()) return NotFat(basic);
    place.bytes = image_bytes;
    return "";
  }
  const std::vector<Partition> table = ReadPartitions(
      sector0, image_bytes,
      [&medium](std::uint64_t at, void* b, std::size_t n) { return medium.Read(at, b, n); });
  const auto chosen = std::find_if(table.begin(), table.end(), [partition](const Partition& p) {
    return partition == 0 ? IsFatPartitionType(p.type) : p.number == partition;
  });
  if (chosen == table.end()) {
    if (partition == 0)
      return "no FAT partition in its partition table (" + DescribePartitions(table) + ")";
    return "no partition " + std::to_string(partition) + " in its partition table (" +
           DescribePartitions(table) + ")";
  }
  const std::string which = "partition " + std::to_string(chosen->number) + ": ";
  if (chosen->first + chosen->sectors > image_bytes / kMbrSector)
    return which + "runs past the end of the image (" + std::to_string(image_bytes) + " bytes)";
  place.offset = chosen->first * kMbrSector;
  place.bytes = chosen->sectors * kMbrSector;
  place.partition = chosen->number;
  if (!medium.Read(place.offset, sector0, sizeof sector0))
    return which + "cannot be read: " + medium.Failure();
  if (const std::string p = BasicProblem(sector0); !p.empty())
    return which + "not a FAT volume (" + p + ")";
  return "";
}

std::string ReadFatGeometry(BlockDevice& medium, const VolumePlace& place, FatGeometry& g,
                            std::vector<std::uint8_t>& boot_sector) {
  auto unreadable = [&medium] { return "cannot be read: " + medium.Failure(); };
  const std::uint64_t volume = place.offset, volume_bytes = place.bytes;
  if (volume_bytes < kMbrSector) return NotFat("too short for a boot sector");
  std::uint8_t first[kMbrSector];
  if (!medium.Read(volume, first, sizeof first)) return unreadable();
  if (const std::string p = BasicProblem(first); !p.empty()) return NotFat(p);
  const std::uint32_t sector = Le16(first + boot_field::kSectorBytes);
  // The whole boot sector: it is what identifies a diskette in a drive.
  boot_sector.assign(std::max<std::uint32_t>(sector, kMbrSector), 0);
  if (sector > volume_bytes) return NotFat("too short for a boot sector");
  if (!medium.Read(volume, boot_sector.data(), sector)) return unreadable();
  const std::uint8_t* boot = boot_sector.data();
  using namespace boot_field;
  const std::uint32_t per_cluster = boot[kSectorsPerCluster];
  const std::uint32_t reserved = Le16(boot + kReserved);
  const std::uint32_t fats = boot[kFats];
  const std::uint32_t root_entries = Le16(boot + kRootEntries);
  const std::uint32_t total =
      Le16(boot + kSectors16) != 0 ? Le16(boot + kSectors16) : Le32(boot + kSectors32);
  // FAT32 keeps its FAT size in a 32-bit field and its root in a chain.
  const bool fat32 = Le16(boot + kFatSectors16) == 0;
  const std::uint32_t fat_sectors = fat32 ? Le32(boot + kFatSectors32) : Le16(boot + kFatSectors16);
  if (fat_sectors == 0) return NotFat("no FAT at all");
  if (fat32 && root_entries != 0) return NotFat("a FAT32 volume with a fixed root directory");
  if (!fat32 && root_entries == 0) return NotFat("no root directory");
  // DOS and fsck.fat take the root as whole sectors; one that ends within a
  // sector leaves the start of the data in doubt.
  if (root_entries * kEntryBytes % sector != 0) {
    return NotFat("the root directory's " + std::to_string(root_entries) +
                  " entries do not fill whole sectors");
  }
  const std::uint32_t root_sectors = root_entries * 32 / sector;
  const std::uint64_t data_sector = reserved + std::uint64_t{fats} * fat_sectors + root_sectors;
  if (data_sector >= total) return NotFat("no room for data after the FAT and the root");
  const std::uint64_t clusters = (total - data_sector) / per_cluster;
  if (clusters == 0) return NotFat("no data cluster");
  int bits = 32;
  if (!fat32) {
    if (clusters > kMaxFat16Clusters) return NotFat("too many clusters for FAT16");
    bits = clusters <= kMaxFat12Clusters ? 12 : 16;
  } else if (clusters > kMaxFat32Clusters) {
    return NotFat("too many clusters for FAT32");
  }
  // The active FAT: the first, unless a FAT32 volume keeps its copies apart
  // and names another.
  std::uint32_t active = 0;
  if (fat32 && (Le16(boot + kMirroring) & 0x80)) {
    active = Le16(boot + kMirroring) & 0x0F;
    if (active >= fats)
      return NotFat("the active FAT " + std::to_string(active) + " of " + std::to_string(fats));
  }
  // The boot sector's figures must fit the medium before anything is
  // allocated for them, so a crafted image cannot exhaust memory.
  if (std::uint64_t{total} * sector > volume_bytes) {
    return "cut short: " + std::to_string(volume_bytes) + " bytes" +
           (volume == 0 ? "" : " of partition") + ", the boot sector says " +
           std::to_string(std::uint64_t{total} * sector);
  }
  if (volume + std::uint64_t{total} * sector > medium.Size()) return "cut short";
  // The FAT must describe every cluster.
  if (std::uint64_t{fat_sectors} * sector <
      FatCodec(bits).TableBytes(static_cast<std::uint32_t>(clusters)))
    return NotFat("the FAT is too small for its clusters");
  g = FatGeometry{};
  g.bits = bits;
  g.volume = volume;
  g.sector_bytes = sector;
  g.cluster_bytes = sector * per_cluster;
  g.fat_offset = volume + std::uint64_t{reserved} * sector;
  g.fat_bytes = std::uint64_t{fat_sectors} * sector;
  g.fats = fats;
  g.active_fat = active;
  g.root_offset = volume + (reserved + std::uint64_t{fats} * fat_sectors) * sector;
  g.root_bytes = root_entries * 32;
  g.data_offset = volume + data_sector * sector;
  g.clusters = static_cast<std::uint32_t>(clusters);
  if (fat32) {
    g.root_cluster = Le32(boot + kRootCluster) & 0x0FFFFFFF;
    if (g.root_cluster < 2 || g.root_cluster >= g.clusters + 2)
      return NotFat("the root directory's cluster " + std::to_string(g.root_cluster) +
                    " is outside the data area");
    // The FSInfo sector and the boot sector's copy lie among the reserved
    // sectors, apart from the boot sector and from each other.
    const std::uint32_t info = Le16(boot + kFsInfo), backup = Le16(boot + kBackupBoot);
    auto placed = [reserved](std::uint32_t s) { return s == 0 || s == 0xFFFF || s < reserved; };
    if (!placed(info) || !placed(backup) || (info == backup && info != 0 && info != 0xFFFF))
      return NotFat("the FSInfo sector or the boot sector's copy overlaps other areas");
    if (info != 0 && info != 0xFFFF) g.fsinfo_offset = volume + std::uint64_t{info} * sector;
  }
  return "";
}

}  // namespace disk
