#include "platform/linux/fat_image.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/host.h"

namespace host {
namespace {

constexpr std::size_t kEntryBytes = 32;
constexpr std::uint8_t kDeleted = 0xE5;
// A piece of a long name carries read-only, hidden, system and volume at
// once (the two upper bits are reserved); it is never a file nor the label.
constexpr std::uint8_t kLongNamePiece = 0x0F;
constexpr std::uint8_t kLongNameMask = 0x3F;
// DOS keeps a subdirectory to 65536 entries; a longer chain is damage.
constexpr std::uint64_t kMaxDirectoryBytes = 65536 * kEntryBytes;
constexpr std::uint32_t kMaxFat12Clusters = 4084;
constexpr std::uint32_t kMaxFat16Clusters = 65524;

std::uint32_t Le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return Le16(p) | (static_cast<std::uint32_t>(Le16(p + 2)) << 16);
}

bool PowerOfTwo(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::string Trimmed(const std::uint8_t* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  s.erase(s.find_last_not_of(' ') + 1);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Whether the 11 name bytes of an entry form a DOS name. Anything else
// (control bytes, separators, wildcards) is damage or another system's
// entry, and is kept from the utility and the screen.
bool ValidName(const std::uint8_t* name) {
  if (name[0] == ' ') return false;
  for (std::size_t i = 0; i < 11; ++i) {
    const std::uint8_t c = name[i];
    if (c < 0x20 && !(i == 0 && c == 0x05)) return false;
    if (c == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr) return false;
  }
  return true;
}

std::int64_t ModificationNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::unique_ptr<FatImage> FatImage::Load(const std::string& path) {
  std::string problem;
  return Load(path, problem);
}

std::unique_ptr<FatImage> FatImage::Load(const std::string& path, std::string& problem) {
  problem.clear();
  auto refuse = [&problem](std::string why) {
    problem = std::move(why);
    return nullptr;
  };
  auto not_fat = [&refuse](const std::string& why) {
    return refuse("not a FAT12 or FAT16 image (" + why + ")");
  };
  std::unique_ptr<FatImage> image(new FatImage);
  image->path_ = path;
  image->fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (image->fd_ < 0) return refuse(std::string("cannot be opened: ") + std::strerror(errno));
  struct stat st;
  if (fstat(image->fd_, &st) != 0)
    return refuse(std::string("cannot be read: ") + std::strerror(errno));
  image->block_device_ = S_ISBLK(st.st_mode);
  image->device_ = st.st_dev;
  image->inode_ = st.st_ino;
  image->file_bytes_ = st.st_size;
  image->mtime_ns_ = ModificationNs(st);
  const off_t end = lseek(image->fd_, 0, SEEK_END);
  if (end < 0) return refuse(std::string("cannot be read: ") + std::strerror(errno));
  const auto image_bytes = static_cast<std::uint64_t>(end);
  if (image_bytes < 512) return not_fat("too short for a boot sector");
  image->boot_.assign(512, 0);
  std::uint8_t* boot = image->boot_.data();
  if (!image->ReadAt(0, boot, 512))
    return refuse(std::string("cannot be read: ") + std::strerror(errno));

  const std::uint32_t sector = Le16(boot + 11);
  const std::uint32_t per_cluster = boot[13];
  const std::uint32_t reserved = Le16(boot + 14);
  const std::uint32_t fats = boot[16];
  const std::uint32_t root_entries = Le16(boot + 17);
  const std::uint32_t total = Le16(boot + 19) != 0 ? Le16(boot + 19) : Le32(boot + 32);
  const std::uint32_t fat_sectors = Le16(boot + 22);
  if (sector < 128 || sector > 4096 || !PowerOfTwo(sector))
    return not_fat(std::to_string(sector) + " bytes per sector");
  if (per_cluster == 0) return not_fat("zero sectors per cluster");
  if (!PowerOfTwo(per_cluster))
    return not_fat(std::to_string(per_cluster) + " sectors per cluster");
  if (reserved == 0) return not_fat("no reserved sectors");
  if (fats == 0) return not_fat("no FAT");
  // FAT32 keeps its FAT size and its root elsewhere and has no fixed root.
  if (fat_sectors == 0 || root_entries == 0) return not_fat("a FAT32 volume or no FAT at all");
  const std::uint32_t root_sectors = (root_entries * 32 + sector - 1) / sector;
  const std::uint64_t data_sector = reserved + std::uint64_t{fats} * fat_sectors + root_sectors;
  if (data_sector >= total) return not_fat("no room for data after the FAT and the root");
  image->sector_bytes_ = sector;
  image->cluster_bytes_ = sector * per_cluster;
  image->clusters_ = static_cast<std::uint32_t>((total - data_sector) / per_cluster);
  if (image->clusters_ == 0) return not_fat("no data cluster");
  if (image->clusters_ > kMaxFat16Clusters) return not_fat("too many clusters: a FAT32 volume");
  image->bits_ = image->clusters_ <= kMaxFat12Clusters ? 12 : 16;
  image->fat_offset_ = std::uint64_t{reserved} * sector;
  image->root_offset_ = (reserved + std::uint64_t{fats} * fat_sectors) * sector;
  image->root_bytes_ = root_entries * 32;
  image->data_offset_ = data_sector * sector;
  // The boot sector's figures must fit the file before anything is
  // allocated for them, so a crafted image cannot exhaust memory.
  if (std::uint64_t{total} * sector > image_bytes) {
    return refuse("cut short: " + std::to_string(image_bytes) + " bytes, the boot sector says " +
                  std::to_string(std::uint64_t{total} * sector));
  }
  // The FAT must describe every cluster; only the part that does is read.
  const std::uint64_t fat_bytes = std::uint64_t{fat_sectors} * sector;
  const std::uint64_t fat_needed =
      ((image->clusters_ + 2ull) * static_cast<unsigned>(image->bits_) + 7) / 8;
  if (fat_bytes < fat_needed) return not_fat("the FAT is too small for its clusters");
  // A few zero bytes past the read part keep every lookup of a 12-bit entry
  // inside the table.
  image->fat_.assign(static_cast<std::size_t>(fat_needed) + 4, 0);
  if (!image->ReadAt(image->fat_offset_, image->fat_.data(), static_cast<std::size_t>(fat_needed)))
    return refuse(std::string("cannot be read: ") + std::strerror(errno));
  FatGeometry& g = image->geometry_;
  g.bits = image->bits_;
  g.sector_bytes = sector;
  g.cluster_bytes = image->cluster_bytes_;
  g.fat_offset = image->fat_offset_;
  g.fat_bytes = fat_bytes;
  g.fats = fats;
  g.root_offset = image->root_offset_;
  g.root_bytes = image->root_bytes_;
  g.data_offset = image->data_offset_;
  g.clusters = image->clusters_;
  return image;
}

FatImage::~FatImage() {
  if (fd_ >= 0) close(fd_);
}

bool FatImage::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const {
  auto* bytes = static_cast<char*>(buffer);
  while (count > 0) {
    const ssize_t n = pread(fd_, bytes, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the image ends before the area it names
      return false;
    }
    bytes += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool FatImage::Unchanged() const {
  if (block_device_) {
    // A diskette in a real drive can change under the open device: what
    // identifies it is its boot sector (the serial number) and its FAT.
    std::vector<std::uint8_t> boot(boot_.size()), fat(fat_.size() - 4);
    return ReadAt(0, boot.data(), boot.size()) && boot == boot_ &&
           ReadAt(fat_offset_, fat.data(), fat.size()) &&
           std::equal(fat.begin(), fat.end(), fat_.begin());
  }
  // An image file is replaced (another file at the path) or rewritten in
  // place (another size or modification time).
  struct stat st;
  return stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_ &&
         st.st_size == file_bytes_ && ModificationNs(st) == mtime_ns_;
}

// The FAT's value for a cluster.
std::uint32_t FatImage::Raw(std::uint32_t cluster) const {
  if (bits_ == 12) {
    const std::uint32_t value = Le16(&fat_[cluster + cluster / 2]);
    return (cluster & 1) ? value >> 4 : value & 0xFFF;
  }
  return Le16(&fat_[cluster * 2]);
}

// The clusters of a chain from first to its end mark. False when the chain
// is damaged: it comes back to a cluster it passed, names a cluster outside
// the FAT, or meets a free or bad cluster before its end.
bool FatImage::Chain(std::uint32_t first, std::vector<std::uint32_t>& chain) const {
  chain.clear();
  if (first == 0) return true;  // an empty file
  const std::uint32_t end_mark = bits_ == 12 ? 0xFF8 : 0xFFF8;
  const std::uint32_t bad = end_mark - 1;
  std::vector<bool> seen(clusters_ + 2, false);
  for (std::uint32_t c = first;;) {
    if (c < 2 || c >= clusters_ + 2 || seen[c]) return false;
    seen[c] = true;
    chain.push_back(c);
    const std::uint32_t next = Raw(c);
    if (next >= end_mark) return true;
    if (next == bad) return false;
    c = next;
  }
}

bool FatImage::ReadDirectory(const FatEntry& directory, std::vector<std::uint8_t>& bytes) const {
  bytes.clear();
  if (directory.first_cluster == 0) {  // the fixed root directory
    bytes.resize(root_bytes_);
    return ReadAt(root_offset_, bytes.data(), bytes.size());
  }
  std::vector<std::uint32_t> chain;
  if (!Chain(directory.first_cluster, chain) ||
      std::uint64_t{chain.size()} * cluster_bytes_ > kMaxDirectoryBytes) {
    return false;
  }
  bytes.resize(chain.size() * cluster_bytes_);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (!ReadAt(data_offset_ + std::uint64_t{chain[i] - 2} * cluster_bytes_,
                &bytes[i * cluster_bytes_], cluster_bytes_)) {
      return false;
    }
  }
  return true;
}

std::uint16_t FatImage::List(const FatEntry& directory, std::vector<FatEntry>& entries) const {
  entries.clear();
  std::vector<std::uint8_t> bytes;
  if (!ReadDirectory(directory, bytes)) return kReadFault;
  for (std::size_t i = 0; i + kEntryBytes <= bytes.size(); i += kEntryBytes) {
    const std::uint8_t* e = &bytes[i];
    if (e[0] == 0) break;  // no entries after this one
    if (e[0] == kDeleted || e[0] == '.' || (e[11] & kLongNameMask) == kLongNamePiece ||
        (e[11] & kAttrVolume) || !ValidName(e)) {
      continue;
    }
    FatEntry entry;
    std::uint8_t name[11];
    std::memcpy(name, e, sizeof name);
    if (name[0] == 0x05) name[0] = kDeleted;  // a name that really begins with E5h
    const std::string base = Trimmed(name, 8), ext = Trimmed(name + 8, 3);
    entry.name = ext.empty() ? base : base + "." + ext;
    entry.attribute = e[11];
    entry.time = static_cast<std::uint16_t>(Le16(e + 22));
    entry.date = static_cast<std::uint16_t>(Le16(e + 24));
    entry.first_cluster = Le16(e + 26);
    entry.size = entry.IsDirectory() ? 0 : Le32(e + 28);
    entry.index = i / kEntryBytes;
    // A directory entry that leads back to the root would make the root a
    // subdirectory of itself.
    if (entry.IsDirectory() && entry.first_cluster == 0) continue;
    entries.push_back(std::move(entry));
  }
  return kOk;
}

std::vector<FatEntry> FatImage::List(const FatEntry& directory) const {
  std::vector<FatEntry> entries;
  List(directory, entries);
  return entries;
}

std::uint16_t FatImage::Lookup(const std::vector<std::string>& names, FatEntry& entry) const {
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

long FatImage::Read(const FatEntry& file, std::uint32_t offset, void* buffer,
                    std::uint32_t count) const {
  if (offset >= file.size) return 0;
  count = std::min(count, file.size - offset);
  std::vector<std::uint32_t> chain;
  // The chain must hold the whole file: a chain that is damaged or ends
  // early would hand on a file cut short or filled from other files.
  if (!Chain(file.first_cluster, chain) ||
      std::uint64_t{chain.size()} * cluster_bytes_ < file.size) {
    return -1;
  }
  auto* bytes = static_cast<char*>(buffer);
  std::uint32_t done = 0;
  while (done < count) {
    const std::uint32_t at = offset + done;
    const std::size_t link = at / cluster_bytes_;
    const std::uint32_t within = at % cluster_bytes_;
    const std::uint32_t n = std::min(count - done, cluster_bytes_ - within);
    if (!ReadAt(data_offset_ + std::uint64_t{chain[link] - 2} * cluster_bytes_ + within,
                bytes + done, n)) {
      return -1;
    }
    done += n;
  }
  return static_cast<long>(done);
}

std::uint64_t FatImage::FreeBytes() const {
  std::uint64_t free = 0;
  for (std::uint32_t c = 2; c < clusters_ + 2; ++c) free += Raw(c) == 0 ? 1 : 0;
  return free * cluster_bytes_;
}

std::optional<std::array<char, 11>> FatImage::Label() const {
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

}  // namespace host
