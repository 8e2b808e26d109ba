#include "disk/fat_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "disk/errors.h"

namespace disk {

namespace {

// The bytes a DOS name may not hold: control characters, DEL and the
// separators and wildcards.
constexpr std::array<bool, 256> kBadNameByte = [] {
  std::array<bool, 256> bad{};
  for (int c = 0; c < 0x20; ++c) bad[c] = true;
  bad[0x7F] = true;
  for (const char c : std::string_view("\"*+,./:;<=>?[\\]|"))
    bad[static_cast<std::uint8_t>(c)] = true;
  return bad;
}();

}  // namespace

bool ValidName(const std::uint8_t* name) {
  if (name[0] == ' ') return false;
  for (std::size_t i = 0; i < 11; ++i) {
    const std::uint8_t c = name[i];
    if (kBadNameByte[c] && !(i == 0 && c == 0x05)) return false;
  }
  return true;
}

namespace {

// DOS keeps a subdirectory to 65536 entries; a longer chain is damage.
constexpr std::uint64_t kMaxDirectoryBytes = 65536 * kEntryBytes;
constexpr std::uint32_t kMaxFat12Clusters = 4084;
constexpr std::uint32_t kMaxFat16Clusters = 65524;
constexpr std::uint32_t kMaxFat32Clusters = 0x0FFFFFF5;
// The claim count takes two bits a cluster: 2 MiB for 8M clusters (a
// 32 GiB volume of 4 KiB clusters).
constexpr std::uint32_t kMaxCensusClusters = 1u << 23;
constexpr std::size_t kMbrSector = 512;
constexpr std::size_t kMaxCachedDirectoryBytes = 1 << 20;

bool PowerOfTwo(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::string Trimmed(const std::uint8_t* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  s.erase(s.find_last_not_of(' ') + 1);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The figures of a boot sector that every FAT volume shares; "" when they
// are plausible, else why not. Sector 0 that passes is a volume's boot
// sector, not a partition table.
std::string BasicProblem(const std::uint8_t* boot) {
  const std::uint32_t sector = Le16(boot + 11);
  const std::uint32_t per_cluster = boot[13];
  if (sector < 128 || sector > 4096 || !PowerOfTwo(sector))
    return std::to_string(sector) + " bytes per sector";
  if (per_cluster == 0) return "zero sectors per cluster";
  if (!PowerOfTwo(per_cluster)) return std::to_string(per_cluster) + " sectors per cluster";
  if (Le16(boot + 14) == 0) return "no reserved sectors";
  if (boot[16] == 0) return "no FAT";
  return "";
}

// The entry at e as the utility sees it; false for what is no file nor
// directory (free and deleted entries, the label, "." and "..", pieces of
// long names, names DOS does not allow).
bool ParseEntry(const std::uint8_t* e, bool fat32, FatEntry& entry) {
  if (e[0] == 0 || e[0] == kDeleted || e[0] == '.' || (e[11] & kLongNameMask) == kLongNamePiece ||
      (e[11] & kAttrVolume) || !ValidName(e)) {
    return false;
  }
  std::uint8_t name[11];
  std::memcpy(name, e, sizeof name);
  if (name[0] == 0x05) name[0] = kDeleted;  // a name that really begins with E5h
  const std::string base = Trimmed(name, 8), ext = Trimmed(name + 8, 3);
  entry = FatEntry{};
  entry.name = ext.empty() ? base : base + "." + ext;
  entry.attribute = e[11];
  entry.time = static_cast<std::uint16_t>(Le16(e + 22));
  entry.date = static_cast<std::uint16_t>(Le16(e + 24));
  // FAT12 and FAT16 leave the high word to other uses.
  entry.first_cluster = Le16(e + 26) | (fat32 ? Le16(e + 20) << 16 : 0);
  entry.size = entry.IsDirectory() ? 0 : Le32(e + 28);
  // A directory entry that leads back to the root would make the root a
  // subdirectory of itself.
  return !(entry.IsDirectory() && entry.first_cluster == 0);
}

}  // namespace

// ---------------------------------------------------------------- FatTable

FatTable::FatTable(ImageReader read, std::uint64_t offset, int bits, std::uint32_t entries)
    : read_(std::move(read)),
      offset_(offset),
      bits_(bits),
      entries_(entries),
      bytes_((std::uint64_t{entries} * static_cast<unsigned>(bits) + 7) / 8),
      end_mark_(bits == 12   ? 0xFF8
                : bits == 16 ? 0xFFF8
                             : 0x0FFFFFF8) {}

const std::uint8_t* FatTable::BlockAt(std::uint64_t number) const {
  Block* victim = &cache_[0];
  for (Block& b : cache_) {
    if (b.number == number) {
      b.used = ++clock_;
      return b.bytes.data();
    }
    if (b.used < victim->used) victim = &b;
  }
  const std::uint64_t start = number * kBlockBytes;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, bytes_ - start));
  victim->number = ~std::uint64_t{0};
  victim->bytes.resize(size);
  if (!read_(offset_ + start, victim->bytes.data(), size)) return nullptr;
  victim->number = number;
  victim->used = ++clock_;
  return victim->bytes.data();
}

bool FatTable::Byte(std::uint64_t offset, std::uint8_t& byte) const {
  const std::uint8_t* block = BlockAt(offset / kBlockBytes);
  if (block == nullptr) return false;
  byte = block[offset % kBlockBytes];
  return true;
}

bool FatTable::Get(std::uint32_t cluster, std::uint32_t& value) const {
  if (cluster >= entries_) return false;
  if (bits_ == 12) {
    // An entry of a byte and a half may straddle two blocks.
    const std::uint64_t at = cluster + cluster / 2;
    std::uint8_t lo = 0, hi = 0;
    if (!Byte(at, lo) || !Byte(at + 1, hi)) return false;
    const std::uint32_t v = lo | (hi << 8);
    value = (cluster & 1) ? v >> 4 : v & 0xFFF;
    return true;
  }
  // 16- and 32-bit entries never straddle: blocks hold whole entries.
  const std::uint64_t at = std::uint64_t{cluster} * static_cast<unsigned>(bits_ / 8);
  const std::uint8_t* block = BlockAt(at / kBlockBytes);
  if (block == nullptr) return false;
  const std::uint8_t* p = block + at % kBlockBytes;
  value = bits_ == 16 ? Le16(p) : Le32(p) & 0x0FFFFFFF;
  return true;
}

void FatTable::Forget() const {
  for (Block& b : cache_) b = Block{};
}

bool FatTable::ReadFirstBlock(std::vector<std::uint8_t>& block) const {
  block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, bytes_)));
  return read_(offset_, block.data(), block.size());
}

// ---------------------------------------------------------------- FatReader

std::unique_ptr<FatReader> FatReader::Load(std::unique_ptr<disk::BlockDevice> device, int partition,
                                           std::string& problem) {
  problem.clear();
  auto refuse = [&problem](std::string why) {
    problem = std::move(why);
    return nullptr;
  };
  std::unique_ptr<FatReader> image(new FatReader);
  image->device_ = std::move(device);
  const std::uint64_t image_bytes = image->device_->Size();
  if (image_bytes < kMbrSector) return refuse("not a FAT image (too short for a boot sector)");
  std::uint8_t sector0[kMbrSector];
  if (!image->ReadAt(0, sector0, sizeof sector0))
    return refuse("cannot be read: " + image->device_->Failure());

  // A volume's own boot sector, or a partition table in front of volumes.
  std::uint64_t volume_bytes = image_bytes;
  const std::string basic = BasicProblem(sector0);
  if (!LooksLikePartitionTable(sector0) || (partition == 0 && basic.empty())) {
    if (partition != 0) {
      return refuse("no partition table, so no partition " + std::to_string(partition) +
                    (basic.empty() ? " (the image is one FAT volume)" : ""));
    }
    if (!basic.empty()) return refuse("not a FAT image (" + basic + ")");
  } else {
    const std::vector<Partition> table = ReadPartitions(
        sector0, image_bytes,
        [&image](std::uint64_t at, void* b, std::size_t n) { return image->ReadAt(at, b, n); });
    const auto chosen = std::find_if(table.begin(), table.end(), [partition](const Partition& p) {
      return partition == 0 ? IsFatPartitionType(p.type) : p.number == partition;
    });
    if (chosen == table.end()) {
      if (partition == 0)
        return refuse("no FAT partition in its partition table (" + DescribePartitions(table) +
                      ")");
      return refuse("no partition " + std::to_string(partition) + " in its partition table (" +
                    DescribePartitions(table) + ")");
    }
    const std::string which = "partition " + std::to_string(chosen->number) + ": ";
    if (chosen->first + chosen->sectors > image_bytes / kMbrSector) {
      return refuse(which + "runs past the end of the image (" + std::to_string(image_bytes) +
                    " bytes)");
    }
    image->volume_ = chosen->first * kMbrSector;
    image->partition_number_ = chosen->number;
    volume_bytes = chosen->sectors * kMbrSector;
    if (!image->ReadAt(image->volume_, sector0, sizeof sector0))
      return refuse(which + "cannot be read: " + image->device_->Failure());
    if (const std::string p = BasicProblem(sector0); !p.empty())
      return refuse(which + "not a FAT volume (" + p + ")");
    if (std::string p = image->LoadVolume(image_bytes, volume_bytes); !p.empty())
      return refuse(which + p);
    return image;
  }
  if (std::string p = image->LoadVolume(image_bytes, volume_bytes); !p.empty())
    return refuse(std::move(p));
  return image;
}

// Reads the boot sector at volume_ and lays the volume out; "" when it is
// sound, else the reason.
std::string FatReader::LoadVolume(std::uint64_t image_bytes, std::uint64_t volume_bytes) {
  auto not_fat = [](const std::string& why) { return "not a FAT image (" + why + ")"; };
  auto unreadable = [this] { return "cannot be read: " + device_->Failure(); };
  if (volume_bytes < kMbrSector) return not_fat("too short for a boot sector");
  std::uint8_t first[kMbrSector];
  if (!ReadAt(volume_, first, sizeof first)) return unreadable();
  if (const std::string p = BasicProblem(first); !p.empty()) return not_fat(p);
  const std::uint32_t sector = Le16(first + 11);
  // The whole boot sector: it is what identifies a diskette in a drive.
  boot_.assign(std::max<std::uint32_t>(sector, kMbrSector), 0);
  if (sector > volume_bytes || !ReadAt(volume_, boot_.data(), sector)) {
    if (sector > volume_bytes) return not_fat("too short for a boot sector");
    return unreadable();
  }
  const std::uint8_t* boot = boot_.data();
  const std::uint32_t per_cluster = boot[13];
  const std::uint32_t reserved = Le16(boot + 14);
  const std::uint32_t fats = boot[16];
  const std::uint32_t root_entries = Le16(boot + 17);
  const std::uint32_t total = Le16(boot + 19) != 0 ? Le16(boot + 19) : Le32(boot + 32);
  // FAT32 keeps its FAT size in a 32-bit field and its root in a chain.
  const bool fat32 = Le16(boot + 22) == 0;
  const std::uint32_t fat_sectors = fat32 ? Le32(boot + 36) : Le16(boot + 22);
  if (fat_sectors == 0) return not_fat("no FAT at all");
  if (fat32 && root_entries != 0) return not_fat("a FAT32 volume with a fixed root directory");
  if (!fat32 && root_entries == 0) return not_fat("no root directory");
  // DOS and fsck.fat take the root as whole sectors; one that ends within a
  // sector leaves the start of the data in doubt.
  if (root_entries * kEntryBytes % sector != 0) {
    return not_fat("the root directory's " + std::to_string(root_entries) +
                   " entries do not fill whole sectors");
  }
  const std::uint32_t root_sectors = root_entries * 32 / sector;
  const std::uint64_t data_sector = reserved + std::uint64_t{fats} * fat_sectors + root_sectors;
  if (data_sector >= total) return not_fat("no room for data after the FAT and the root");
  sector_bytes_ = sector;
  cluster_bytes_ = sector * per_cluster;
  const std::uint64_t clusters = (total - data_sector) / per_cluster;
  if (clusters == 0) return not_fat("no data cluster");
  int bits = 32;
  if (!fat32) {
    if (clusters > kMaxFat16Clusters) return not_fat("too many clusters for FAT16");
    bits = clusters <= kMaxFat12Clusters ? 12 : 16;
  } else if (clusters > kMaxFat32Clusters) {
    return not_fat("too many clusters for FAT32");
  }
  clusters_ = static_cast<std::uint32_t>(clusters);
  // The active FAT: the first, unless a FAT32 volume keeps its copies apart
  // and names another.
  std::uint32_t active = 0;
  if (fat32 && (Le16(boot + 40) & 0x80)) {
    active = Le16(boot + 40) & 0x0F;
    if (active >= fats)
      return not_fat("the active FAT " + std::to_string(active) + " of " + std::to_string(fats));
  }
  const std::uint64_t fat_offset =
      volume_ + (reserved + std::uint64_t{active} * fat_sectors) * sector;
  root_offset_ = volume_ + (reserved + std::uint64_t{fats} * fat_sectors) * sector;
  root_bytes_ = root_entries * 32;
  data_offset_ = volume_ + data_sector * sector;
  // The boot sector's figures must fit the file before anything is
  // allocated for them, so a crafted image cannot exhaust memory.
  if (std::uint64_t{total} * sector > volume_bytes) {
    const bool whole = volume_ == 0;
    return "cut short: " + std::to_string(volume_bytes) + " bytes" +
           (whole ? "" : " of partition") + ", the boot sector says " +
           std::to_string(std::uint64_t{total} * sector);
  }
  if (volume_ + std::uint64_t{total} * sector > image_bytes) return "cut short";
  // The FAT must describe every cluster.
  const std::uint64_t fat_needed = ((clusters_ + 2ull) * static_cast<unsigned>(bits) + 7) / 8;
  if (std::uint64_t{fat_sectors} * sector < fat_needed)
    return not_fat("the FAT is too small for its clusters");
  if (fat32) {
    root_cluster_ = Le32(boot + 44) & 0x0FFFFFFF;
    if (root_cluster_ < 2 || root_cluster_ >= clusters_ + 2)
      return not_fat("the root directory's cluster " + std::to_string(root_cluster_) +
                     " is outside the data area");
    // The FSInfo sector and the boot sector's copy lie among the reserved
    // sectors, apart from the boot sector and from each other.
    const std::uint32_t info = Le16(boot + 48), backup = Le16(boot + 50);
    auto placed = [reserved](std::uint32_t s) { return s == 0 || s == 0xFFFF || s < reserved; };
    if (!placed(info) || !placed(backup) || (info == backup && info != 0 && info != 0xFFFF))
      return not_fat("the FSInfo sector or the boot sector's copy overlaps other areas");
  }
  fat_ = std::make_unique<FatTable>(
      [this](std::uint64_t at, void* b, std::size_t n) { return ReadAt(at, b, n); }, fat_offset,
      bits, clusters_ + 2);
  // One read of the FAT's first block shows that it can be read at all;
  // on a drive it identifies the diskette with the boot sector.
  if (!fat_->ReadFirstBlock(fat_start_)) return unreadable();
  FatGeometry& g = geometry_;
  g.bits = bits;
  g.volume = volume_;
  g.sector_bytes = sector;
  g.cluster_bytes = cluster_bytes_;
  g.fat_offset = volume_ + std::uint64_t{reserved} * sector;
  g.fat_bytes = std::uint64_t{fat_sectors} * sector;
  g.fats = fats;
  g.active_fat = active;
  g.root_offset = root_offset_;
  g.root_bytes = root_bytes_;
  g.root_cluster = root_cluster_;
  g.data_offset = data_offset_;
  g.clusters = clusters_;
  if (fat32) {
    const std::uint32_t info = Le16(boot + 48);
    if (info != 0 && info != 0xFFFF) g.fsinfo_offset = volume_ + std::uint64_t{info} * sector;
  }
  return "";
}

FatReader::~FatReader() = default;

bool FatReader::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const {
  return device_->Read(offset, buffer, count);
}

bool FatReader::Unchanged() const {
  if (!device_->Unchanged()) return false;
  if (!device_->Removable()) return true;
  // A diskette in a real drive can change under the open device: what
  // identifies it is its boot sector (the serial number) and its FAT.
  // What was kept of it is read again.
  fat_->Forget();
  directories_.clear();
  directory_bytes_ = 0;
  std::vector<std::uint8_t> boot(boot_.size()), fat;
  return ReadAt(volume_, boot.data(), boot.size()) && boot == boot_ && fat_->ReadFirstBlock(fat) &&
         fat == fat_start_;
}

std::uint64_t FatReader::ClusterOffset(std::uint32_t cluster) const {
  return data_offset_ + std::uint64_t{cluster - 2} * cluster_bytes_;
}

int FatReader::Claims(std::uint32_t cluster) const {
  return (claims_[cluster / 4] >> (2 * (cluster % 4))) & 3;
}

bool FatReader::Census() const {
  if (census_ == CensusState::kTaken || census_ == CensusState::kTooLarge) return true;
  if (census_ == CensusState::kUnreadable) return false;
  if (clusters_ > kMaxCensusClusters) {
    census_ = CensusState::kTooLarge;
    return true;
  }
  census_ = CensusState::kUnreadable;  // until it is done
  claims_.assign((clusters_ + 2 + 3) / 4, 0);
  // Adds one claim to a cluster; how many it had before (2: two or more).
  auto claim = [this](std::uint32_t c) {
    const int had = Claims(c);
    if (had < 2) claims_[c / 4] = static_cast<std::uint8_t>(claims_[c / 4] + (1 << (2 * (c % 4))));
    return had;
  };
  // Every FAT entry that links to a cluster claims it.
  std::uint64_t free = 0;
  for (std::uint32_t c = 2; c < clusters_ + 2; ++c) {
    std::uint32_t next = 0;
    if (!fat_->Get(c, next)) return false;
    if (next == 0) ++free;
    if (next >= 2 && next < clusters_ + 2) claim(next);
  }
  free_clusters_ = free;
  // So does every directory entry its first cluster, and the boot sector
  // the root's. A directory is walked only when its entry is the only
  // claim on its first cluster, so no directory is walked twice and a
  // directory that contains itself ends the walk.
  std::vector<FatEntry> pending{FatEntry{}};
  if (root_cluster_ != 0 && claim(root_cluster_) != 0) pending.clear();
  std::vector<std::uint8_t> bytes;
  const bool fat32 = fat_->bits() == 32;
  while (!pending.empty()) {
    const FatEntry directory = std::move(pending.back());
    pending.pop_back();
    // A damaged directory shows nothing; what it holds is not reached.
    if (!ReadDirectory(directory, bytes)) continue;
    for (std::size_t i = 0; i + kEntryBytes <= bytes.size(); i += kEntryBytes) {
      if (bytes[i] == 0) break;
      FatEntry e;
      if (!ParseEntry(&bytes[i], fat32, e) || e.first_cluster < 2 ||
          e.first_cluster >= clusters_ + 2)
        continue;
      if (claim(e.first_cluster) == 0 && e.IsDirectory()) pending.push_back(std::move(e));
    }
  }
  census_ = CensusState::kTaken;
  return true;
}

// The clusters of a chain from first to its end mark. False when the chain
// is damaged: it comes back to a cluster it passed, names a cluster outside
// the FAT, meets a free or bad cluster before its end, has more than limit
// clusters, or (once the census is taken) passes a cluster that something
// else claims too.
bool FatReader::Chain(std::uint32_t first, std::uint64_t limit, FatChain& chain) const {
  chain = FatChain{};
  if (first == 0) return true;  // an empty file
  const bool census = census_ == CensusState::kTaken;
  for (std::uint32_t c = first;;) {
    if (chain.clusters == limit || c < 2 || c >= clusters_ + 2) return false;
    if (census && Claims(c) != 1) return false;
    if (!chain.runs.empty() && chain.runs.back().first + chain.runs.back().count == c) {
      ++chain.runs.back().count;
    } else {
      chain.runs.push_back({c, 1});
    }
    ++chain.clusters;
    std::uint32_t next = 0;
    if (!fat_->Get(c, next)) return false;
    if (fat_->IsEnd(next)) break;
    if (fat_->IsBad(next) || next == 0) return false;
    c = next;
  }
  // Without the census a loop must be found by the clusters themselves:
  // two runs that overlap.
  if (!census) {
    std::vector<FatChain::Run> runs = chain.runs;
    std::sort(runs.begin(), runs.end(),
              [](const FatChain::Run& a, const FatChain::Run& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < runs.size(); ++i) {
      if (runs[i - 1].first + std::uint64_t{runs[i - 1].count} > runs[i].first) return false;
    }
  }
  return true;
}

bool FatReader::ReadDirectory(const FatEntry& directory, std::vector<std::uint8_t>& bytes) const {
  bytes.clear();
  // Only what was read with every check, the census's included, is kept.
  const bool keep = census_ == CensusState::kTaken || census_ == CensusState::kTooLarge;
  if (keep) {
    if (const auto it = directories_.find(directory.first_cluster); it != directories_.end()) {
      bytes = it->second;
      return true;
    }
  }
  if (!ReadDirectoryFromImage(directory, bytes)) return false;
  if (keep && directory_bytes_ + bytes.size() <= kMaxCachedDirectoryBytes) {
    directories_.emplace(directory.first_cluster, bytes);
    directory_bytes_ += bytes.size();
  }
  return true;
}

bool FatReader::ReadDirectoryFromImage(const FatEntry& directory,
                                       std::vector<std::uint8_t>& bytes) const {
  std::uint32_t first = directory.first_cluster;
  if (first == 0) {
    if (root_cluster_ == 0) {  // the fixed root directory
      bytes.resize(root_bytes_);
      return ReadAt(root_offset_, bytes.data(), bytes.size());
    }
    first = root_cluster_;
  }
  FatChain chain;
  // A chain that loops stops at the limit at the latest.
  if (!Chain(first, kMaxDirectoryBytes / cluster_bytes_, chain)) return false;
  bytes.resize(static_cast<std::size_t>(chain.clusters * cluster_bytes_));
  std::size_t at = 0;
  for (const FatChain::Run& run : chain.runs) {
    const std::size_t n = std::size_t{run.count} * cluster_bytes_;
    if (!ReadAt(ClusterOffset(run.first), &bytes[at], n)) return false;
    at += n;
  }
  return true;
}

std::uint16_t FatReader::List(const FatEntry& directory, std::vector<FatEntry>& entries) const {
  entries.clear();
  // Once the census is taken, a directory whose clusters something else
  // claims too is damaged like a file.
  if (!Census()) return kReadFault;
  std::vector<std::uint8_t> bytes;
  if (!ReadDirectory(directory, bytes)) return kReadFault;
  const bool fat32 = fat_->bits() == 32;
  for (std::size_t i = 0; i + kEntryBytes <= bytes.size(); i += kEntryBytes) {
    if (bytes[i] == 0) break;  // no entries after this one
    FatEntry entry;
    if (!ParseEntry(&bytes[i], fat32, entry)) continue;
    entry.index = i / kEntryBytes;
    entries.push_back(std::move(entry));
  }
  return kOk;
}

std::vector<FatEntry> FatReader::List(const FatEntry& directory) const {
  std::vector<FatEntry> entries;
  List(directory, entries);
  return entries;
}

std::uint16_t FatReader::Lookup(const std::vector<std::string>& names, FatEntry& entry) const {
  entry = FatEntry{};
  std::vector<FatEntry> entries;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!entry.IsDirectory()) return kPathNotFound;
    std::string wanted = names[i];
    for (char& c : wanted) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (const std::uint16_t rc = List(entry, entries)) return rc;
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const FatEntry& e) { return e.name == wanted; });
    if (found == entries.end()) return i + 1 < names.size() ? kPathNotFound : kFileNotFound;
    entry = *found;
  }
  return kOk;
}

std::uint16_t FatReader::Open(const FatEntry& file, FatChain& chain) const {
  chain = FatChain{};
  if (!Census()) return kReadFault;
  // The chain must hold the whole file: a chain that is damaged or ends
  // early would hand on a file cut short or filled from other files.
  const std::uint64_t needed = (std::uint64_t{file.size} + cluster_bytes_ - 1) / cluster_bytes_;
  if (file.size > 0 && file.first_cluster == 0) return kReadFault;
  // The whole chain is followed, also past the file's size, so that a
  // chain that runs on into another file's or a directory's clusters is
  // seen as the cross-link it is.
  if (!Chain(file.first_cluster, clusters_, chain) || chain.clusters < needed) {
    chain = FatChain{};
    return kReadFault;
  }
  return kOk;
}

long FatReader::Read(const FatEntry& file, const FatChain& chain, std::uint32_t offset,
                     void* buffer, std::uint32_t count) const {
  if (offset >= file.size) return 0;
  count = std::min(count, file.size - offset);
  auto* bytes = static_cast<char*>(buffer);
  std::uint32_t done = 0;
  std::uint64_t run_start = 0;  // the run's first byte in the file
  std::size_t r = 0;
  while (done < count) {
    const std::uint64_t at = std::uint64_t{offset} + done;
    while (r < chain.runs.size() &&
           run_start + std::uint64_t{chain.runs[r].count} * cluster_bytes_ <= at) {
      run_start += std::uint64_t{chain.runs[r].count} * cluster_bytes_;
      ++r;
    }
    if (r == chain.runs.size()) return -1;  // not opened for this file
    const std::uint64_t run_bytes = std::uint64_t{chain.runs[r].count} * cluster_bytes_;
    const std::uint64_t within = at - run_start;
    const auto n =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(count - done, run_bytes - within));
    if (!ReadAt(ClusterOffset(chain.runs[r].first) + within, bytes + done, n)) return -1;
    done += n;
  }
  return static_cast<long>(done);
}

long FatReader::Read(const FatEntry& file, std::uint32_t offset, void* buffer,
                     std::uint32_t count) const {
  FatChain chain;
  if (Open(file, chain) != kOk) return -1;
  return Read(file, chain, offset, buffer, count);
}

std::uint64_t FatReader::FreeBytes() const {
  if (!free_clusters_) {
    std::uint64_t free = 0;
    for (std::uint32_t c = 2; c < clusters_ + 2; ++c) {
      std::uint32_t value = 0;
      if (!fat_->Get(c, value)) return 0;
      free += value == 0 ? 1 : 0;
    }
    free_clusters_ = free;
  }
  return *free_clusters_ * cluster_bytes_;
}

std::optional<std::array<char, 11>> FatReader::Label() const {
  std::vector<std::uint8_t> bytes;
  if (!ReadDirectory(FatEntry{}, bytes)) return std::nullopt;
  for (std::size_t i = 0; i + kEntryBytes <= bytes.size(); i += kEntryBytes) {
    const std::uint8_t* e = &bytes[i];
    if (e[0] == 0) break;
    if (e[0] == kDeleted || (e[11] & kLongNameMask) == kLongNamePiece || !(e[11] & kAttrVolume))
      continue;
    std::array<char, 11> label;
    std::memcpy(label.data(), e, label.size());
    return label;
  }
  return std::nullopt;
}

}  // namespace disk
