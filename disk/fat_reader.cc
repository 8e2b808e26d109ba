#include "disk/fat_reader.h"

#include <algorithm>
#include <utility>

namespace disk {

// ---------------------------------------------------------------- FatBlockCache

FatBlockCache::FatBlockCache(BlockDevice& device, const FatGeometry& geometry)
    : device_(device),
      codec_(geometry.bits),
      offset_(geometry.ActiveFatOffset()),
      clusters_(geometry.clusters),
      bytes_(codec_.TableBytes(geometry.clusters)) {}

const std::uint8_t* FatBlockCache::BlockAt(std::uint64_t number) {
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
  if (!device_.Read(offset_ + start, victim->bytes.data(), size)) return nullptr;
  victim->number = number;
  victim->used = ++clock_;
  return victim->bytes.data();
}

bool FatBlockCache::Get(std::uint32_t cluster, std::uint32_t& value) {
  if (cluster >= clusters_ + 2) return false;
  const std::uint64_t at = codec_.Offset(cluster);
  const std::uint8_t* block = BlockAt(at / kBlockBytes);
  if (block == nullptr) return false;
  const std::size_t within = at % kBlockBytes;
  if (within + codec_.Span() <= kBlockBytes) {
    value = codec_.Decode(cluster, block + within);
    return true;
  }
  // A FAT12 entry of a byte and a half may straddle two blocks.
  const std::uint8_t lo = block[within];
  const std::uint8_t* next = BlockAt(at / kBlockBytes + 1);
  if (next == nullptr) return false;
  const std::uint8_t bytes[2] = {lo, next[0]};
  value = codec_.Decode(cluster, bytes);
  return true;
}

bool FatBlockCache::GetRun(std::uint32_t first, std::uint32_t count, std::uint32_t* values) {
  const std::uint32_t end = clusters_ + 2;
  if (first < 2 || first > end || count > end - first) return false;
  while (count > 0) {
    const std::uint64_t at = codec_.Offset(first);
    const std::uint64_t number = at / kBlockBytes;
    // The entries that lie whole in this block, decoded from it at once;
    // a FAT12 entry that straddles the next block is read by Get.
    const std::uint64_t whole = codec_.EntriesWithin((number + 1) * kBlockBytes);
    std::uint32_t n = 1;
    if (whole > first) {
      n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, whole - first));
      const std::uint8_t* block = BlockAt(number);
      if (block == nullptr) return false;
      codec_.DecodeRun(first, n, block + at % kBlockBytes, values);
    } else if (!Get(first, values[0])) {
      return false;
    }
    first += n;
    values += n;
    count -= n;
  }
  return true;
}

void FatBlockCache::Forget() {
  for (Block& b : cache_) b = Block{};
}

bool FatBlockCache::ReadFirstBlock(std::vector<std::uint8_t>& block) {
  block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, bytes_)));
  return device_.Read(offset_, block.data(), block.size());
}

// ---------------------------------------------------------------- FatReader

std::unique_ptr<FatReader> FatReader::Load(std::unique_ptr<BlockDevice> device, int partition,
                                           std::string& problem) {
  std::unique_ptr<FatReader> image(new FatReader);
  image->device_ = std::move(device);
  VolumePlace place;
  problem = FindFatVolume(*image->device_, partition, place);
  if (!problem.empty()) return nullptr;
  const std::string which =
      place.partition == 0 ? "" : "partition " + std::to_string(place.partition) + ": ";
  image->partition_number_ = place.partition;
  problem = ReadFatGeometry(*image->device_, place, image->geometry_, image->boot_);
  if (problem.empty()) {
    image->fat_ = std::make_unique<FatBlockCache>(*image->device_, image->geometry_);
    // One read of the FAT's first block shows that it can be read at all;
    // on a drive it identifies the diskette with the boot sector.
    if (!image->fat_->ReadFirstBlock(image->fat_start_))
      problem = "cannot be read: " + image->device_->Failure();
  }
  if (!problem.empty()) {
    problem = which + problem;
    return nullptr;
  }
  return image;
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
  return ReadAt(geometry_.volume, boot.data(), boot.size()) && boot == boot_ &&
         fat_->ReadFirstBlock(fat) && fat == fat_start_;
}

bool FatReader::UnchangedOpen() const {
  if (device_->Removable()) return Unchanged();
  return device_->UnchangedOpen();
}

bool FatReader::Census() const {
  return census_.Take(
      *fat_, geometry_.RootChain(),
      [this](const FatEntry& directory, std::vector<std::uint8_t>& bytes) {
        return ReadDirectory(directory, bytes);
      },
      kMaxCensusClusters);
}

bool FatReader::Chain(std::uint32_t first, std::uint64_t limit, FatChain& chain) const {
  chain = FatChain{};
  return FollowChain(*fat_, first, limit, census_, [&chain](std::uint32_t c) {
    if (!chain.runs.empty() && chain.runs.back().first + chain.runs.back().count == c) {
      ++chain.runs.back().count;
    } else {
      chain.runs.push_back({c, 1});
    }
    ++chain.clusters;
  });
}

bool FatReader::ReadDirectory(const FatEntry& directory, std::vector<std::uint8_t>& bytes) const {
  bytes.clear();
  // Only what was read with every check, the census's included, is kept.
  const bool keep = census_.taken() || census_.too_large();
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
    if (geometry_.root_cluster == 0) {  // the fixed root directory
      bytes.resize(geometry_.root_bytes);
      return ReadAt(geometry_.root_offset, bytes.data(), bytes.size());
    }
    first = geometry_.root_cluster;
  }
  FatChain chain;
  // A chain that loops stops at the limit at the latest.
  if (!Chain(first, kMaxDirectoryBytes / geometry_.cluster_bytes, chain)) return false;
  bytes.resize(static_cast<std::size_t>(chain.clusters * geometry_.cluster_bytes));
  std::size_t at = 0;
  for (const FatChain::Run& run : chain.runs) {
    const std::size_t n = std::size_t{run.count} * geometry_.cluster_bytes;
    if (!ReadAt(geometry_.ClusterOffset(run.first), &bytes[at], n)) return false;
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
  for (std::size_t i = 0; i + kEntryBytes <= bytes.size(); i += kEntryBytes) {
    if (EndsDirectory(&bytes[i])) break;  // no entries after this one
    std::optional<FatEntry> entry = ParseEntry(&bytes[i], geometry_.bits);
    if (!entry) continue;
    entry->index = i / kEntryBytes;
    entries.push_back(std::move(*entry));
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
  const std::uint32_t cluster_bytes = geometry_.cluster_bytes;
  // The chain must hold the whole file: a chain that is damaged or ends
  // early would hand on a file cut short or filled from other files.
  const std::uint64_t needed = (std::uint64_t{file.size} + cluster_bytes - 1) / cluster_bytes;
  if (file.size > 0 && file.first_cluster == 0) return kReadFault;
  // The whole chain is followed, also past the file's size, so that a
  // chain that runs on into another file's or a directory's clusters is
  // seen as the cross-link it is.
  if (!Chain(file.first_cluster, geometry_.clusters, chain) || chain.clusters < needed) {
    chain = FatChain{};
    return kReadFault;
  }
  return kOk;
}

long FatReader::Read(const FatEntry& file, const FatChain& chain, std::uint32_t offset,
                     void* buffer, std::uint32_t count) const {
  if (offset >= file.size) return 0;
  count = std::min(count, file.size - offset);
  const std::uint64_t cluster_bytes = geometry_.cluster_bytes;
  auto* bytes = static_cast<char*>(buffer);
  std::uint32_t done = 0;
  std::uint64_t run_start = 0;  // the run's first byte in the file
  std::size_t r = 0;
  while (done < count) {
    const std::uint64_t at = std::uint64_t{offset} + done;
    while (r < chain.runs.size() && run_start + chain.runs[r].count * cluster_bytes <= at) {
      run_start += chain.runs[r].count * cluster_bytes;
      ++r;
    }
    if (r == chain.runs.size()) return -1;  // not opened for this file
    const std::uint64_t run_bytes = chain.runs[r].count * cluster_bytes;
    const std::uint64_t within = at - run_start;
    const auto n =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(count - done, run_bytes - within));
    if (!ReadAt(geometry_.ClusterOffset(chain.runs[r].first) + within, bytes + done, n)) return -1;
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
  if (census_.taken()) free_clusters_ = census_.free_clusters();
  if (!free_clusters_) {
    std::uint64_t free = 0;
    std::uint32_t lowest = 0;
    if (!CountFree(*fat_, free, lowest)) return 0;
    free_clusters_ = free;
  }
  return *free_clusters_ * geometry_.cluster_bytes;
}

std::optional<std::array<char, 11>> FatReader::Label() const {
  std::vector<std::uint8_t> bytes;
  if (!ReadDirectory(FatEntry{}, bytes)) return std::nullopt;
  for (std::size_t i = 0; i + kEntryBytes <= bytes.size(); i += kEntryBytes) {
    if (EndsDirectory(&bytes[i])) break;
    if (std::optional<std::array<char, 11>> label = LabelOf(&bytes[i])) return label;
  }
  return std::nullopt;
}

}  // namespace disk
