#include "platform/linux/fat_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/host.h"

namespace host {
namespace {

constexpr std::size_t kEntryBytes = 32;
constexpr std::uint8_t kLongNamePiece = 0x0F;  // read-only, hidden, system and volume at once
constexpr std::uint8_t kDeleted = 0xE5;

std::uint32_t Le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return Le16(p) | (static_cast<std::uint32_t>(Le16(p + 2)) << 16);
}

std::string Trimmed(const std::uint8_t* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  s.erase(s.find_last_not_of(' ') + 1);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

std::unique_ptr<FatImage> FatImage::Load(const std::string& path) {
  std::unique_ptr<FatImage> image(new FatImage);
  image->fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (image->fd_ < 0) return nullptr;
  std::uint8_t boot[512];
  if (!image->ReadAt(0, boot, sizeof boot)) return nullptr;
  const std::uint32_t sector = Le16(boot + 11);
  const std::uint32_t per_cluster = boot[13];
  const std::uint32_t reserved = Le16(boot + 14);
  const std::uint32_t fats = boot[16];
  const std::uint32_t root_entries = Le16(boot + 17);
  const std::uint32_t total = Le16(boot + 19) != 0 ? Le16(boot + 19) : Le32(boot + 32);
  const std::uint32_t fat_sectors = Le16(boot + 22) != 0 ? Le16(boot + 22) : Le32(boot + 36);
  const bool sizes_ok = sector >= 128 && sector <= 4096 && (sector & (sector - 1)) == 0 &&
                        per_cluster != 0 && (per_cluster & (per_cluster - 1)) == 0 &&
                        reserved != 0 && fats != 0 && fat_sectors != 0;
  if (!sizes_ok) return nullptr;
  const std::uint32_t root_sectors = (root_entries * 32 + sector - 1) / sector;
  const std::uint64_t data_sector = reserved + std::uint64_t{fats} * fat_sectors + root_sectors;
  if (data_sector >= total) return nullptr;
  image->sector_bytes_ = sector;
  image->cluster_bytes_ = sector * per_cluster;
  image->clusters_ = static_cast<std::uint32_t>((total - data_sector) / per_cluster);
  image->bits_ = image->clusters_ < 4085 ? 12 : image->clusters_ < 65525 ? 16 : 32;
  image->root_offset_ = (reserved + std::uint64_t{fats} * fat_sectors) * sector;
  image->root_bytes_ = root_entries * 32;
  image->root_cluster_ = image->bits_ == 32 ? Le32(boot + 44) : 0;
  image->data_offset_ = data_sector * sector;
  // The FAT must describe every cluster; only the part that does is read.
  // Every figure comes from the image itself, so the areas it names must
  // lie inside the image before anything is allocated for them.
  const std::uint64_t fat_bytes = std::uint64_t{fat_sectors} * sector;
  const std::uint64_t fat_needed =
      ((image->clusters_ + 2ull) * static_cast<unsigned>(image->bits_) + 7) / 8;
  const std::uint64_t fat_read = std::min(fat_bytes, fat_needed + 4);
  const off_t image_bytes = lseek(image->fd_, 0, SEEK_END);
  if (fat_bytes < fat_needed || image_bytes < 0 ||
      std::uint64_t{reserved} * sector + fat_read > static_cast<std::uint64_t>(image_bytes) ||
      image->data_offset_ > static_cast<std::uint64_t>(image_bytes)) {
    return nullptr;
  }
  // A few zero bytes past the read part keep every lookup of a 12-bit entry
  // inside the table.
  image->fat_.assign(static_cast<std::size_t>(fat_read) + 4, 0);
  if (!image->ReadAt(std::uint64_t{reserved} * sector, image->fat_.data(),
                     static_cast<std::size_t>(fat_read))) {
    return nullptr;
  }
  return image;
}

FatImage::~FatImage() {
  if (fd_ >= 0) close(fd_);
}

bool FatImage::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const {
  auto* bytes = static_cast<char*>(buffer);
  while (count > 0) {
    const ssize_t n = pread(fd_, bytes, count, static_cast<off_t>(offset));
    if (n <= 0) return false;
    bytes += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// The FAT's value for a cluster.
std::uint32_t FatImage::Raw(std::uint32_t cluster) const {
  if (bits_ == 12) {
    const std::uint32_t value = Le16(&fat_[cluster + cluster / 2]);
    return (cluster & 1) ? value >> 4 : value & 0xFFF;
  }
  if (bits_ == 16) return Le16(&fat_[cluster * 2]);
  return Le32(&fat_[cluster * 4]) & 0x0FFFFFFF;
}

// The cluster after `cluster`, or 0 at the end of a chain (and for any
// value that names no data cluster, so a damaged FAT cannot lead astray).
std::uint32_t FatImage::Next(std::uint32_t cluster) const {
  const std::uint32_t value = Raw(cluster);
  return value >= 2 && value < clusters_ + 2 ? value : 0;
}

std::vector<std::uint32_t> FatImage::Chain(std::uint32_t first) const {
  std::vector<std::uint32_t> chain;
  for (std::uint32_t c = first; c >= 2 && c < clusters_ + 2 && chain.size() < clusters_;
       c = Next(c)) {
    chain.push_back(c);
  }
  return chain;
}

std::vector<std::uint8_t> FatImage::ReadDirectory(const FatEntry& directory) const {
  std::vector<std::uint8_t> bytes;
  const std::uint32_t first =
      directory.first_cluster != 0 ? directory.first_cluster : root_cluster_;
  if (first == 0) {  // the fixed root directory of FAT12 and FAT16
    bytes.resize(root_bytes_);
    if (!ReadAt(root_offset_, bytes.data(), bytes.size())) bytes.clear();
    return bytes;
  }
  for (std::uint32_t c : Chain(first)) {
    const std::size_t at = bytes.size();
    bytes.resize(at + cluster_bytes_);
    if (!ReadAt(data_offset_ + std::uint64_t{c - 2} * cluster_bytes_, &bytes[at], cluster_bytes_)) {
      bytes.resize(at);
      break;
    }
  }
  return bytes;
}

std::vector<FatEntry> FatImage::List(const FatEntry& directory) const {
  std::vector<FatEntry> entries;
  const std::vector<std::uint8_t> bytes = ReadDirectory(directory);
  for (std::size_t i = 0; i + kEntryBytes <= bytes.size(); i += kEntryBytes) {
    const std::uint8_t* e = &bytes[i];
    if (e[0] == 0) break;  // no entries after this one
    if (e[0] == kDeleted || e[0] == '.' || e[11] == kLongNamePiece || (e[11] & kAttrVolume)) {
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
    entry.first_cluster = Le16(e + 26) | (bits_ == 32 ? Le16(e + 20) << 16 : 0);
    entry.size = entry.IsDirectory() ? 0 : Le32(e + 28);
    entry.index = i / kEntryBytes;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::uint16_t FatImage::Lookup(const std::vector<std::string>& names, FatEntry& entry) const {
  entry = FatEntry{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!entry.IsDirectory()) return kPathNotFound;
    std::string wanted = names[i];
    for (char& c : wanted) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const std::vector<FatEntry> entries = List(entry);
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
  const std::vector<std::uint32_t> chain = Chain(file.first_cluster);
  auto* bytes = static_cast<char*>(buffer);
  std::uint32_t done = 0;
  while (done < count) {
    const std::uint32_t at = offset + done;
    const std::size_t link = at / cluster_bytes_;
    if (link >= chain.size()) break;  // the chain is shorter than the file says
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
  const std::vector<std::uint8_t> bytes = ReadDirectory(FatEntry{});
  for (std::size_t i = 0; i + kEntryBytes <= bytes.size(); i += kEntryBytes) {
    const std::uint8_t* e = &bytes[i];
    if (e[0] == 0) break;
    if (e[0] == kDeleted || e[11] == kLongNamePiece || !(e[11] & kAttrVolume)) continue;
    std::array<char, 11> label;
    std::memcpy(label.data(), e, label.size());
    return label;
  }
  return std::nullopt;
}

}  // namespace host
