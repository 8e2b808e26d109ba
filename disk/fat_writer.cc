#include "disk/fat_writer.h"

#include <algorithm>
#include <cstring>

#include "disk/errors.h"

namespace disk {
namespace {

constexpr std::uint8_t kLastLongNamePiece = 0x40;
constexpr std::uint8_t kAttrArchive = 0x20;
constexpr std::size_t kMaxDirectoryEntries = 65536;

void Set16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Set32(std::uint8_t* p, std::uint32_t v) {
  Set16(p, v & 0xFFFF);
  Set16(p + 2, v >> 16);
}
std::uint8_t Upper(std::uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

// The 11 bytes under which a DOS name (NAME.EXT) is stored; a first byte
// E5h is stored as 05h, as E5h marks a removed entry.
std::optional<std::array<std::uint8_t, 11>> StoredName(const std::string& name) {
  std::array<std::uint8_t, 11> out;
  out.fill(' ');
  const std::size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos)
    return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) out[i] = Upper(static_cast<std::uint8_t>(base[i]));
  for (std::size_t i = 0; i < ext.size(); ++i)
    out[8 + i] = Upper(static_cast<std::uint8_t>(ext[i]));
  if (out[0] == kDeleted) out[0] = 0x05;
  return out;
}

// A file or directory's entry (not removed, not "." or "..", not a piece of
// a long name, not the label).
bool Live(const std::uint8_t* e) {
  return e[0] != 0 && e[0] != kDeleted && e[0] != '.' &&
         (e[11] & kLongNameMask) != kLongNamePiece && !(e[11] & kAttrVolume) && ValidName(e);
}

bool SameName(const std::uint8_t* stored, const std::array<std::uint8_t, 11>& name) {
  for (std::size_t i = 0; i < 11; ++i) {
    if (Upper(stored[i]) != name[i]) return false;
  }
  return true;
}

// The check byte that a long name's pieces carry of their short name.
std::uint8_t LongNameCheck(const std::uint8_t* name) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 11; ++i) {
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  }
  return sum;
}

std::string Trimmed(const std::uint8_t* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  s.erase(s.find_last_not_of(' ') + 1);
  for (char& c : s) c = static_cast<char>(Upper(static_cast<std::uint8_t>(c)));
  return s;
}

}  // namespace

FatWriter::FatWriter(std::unique_ptr<ImageIo> io, const FatGeometry& geometry,
                     const FatWriterOptions& options)
    : g_(geometry), options_(options), store_(std::move(io), geometry.sector_bytes) {}

std::unique_ptr<FatWriter> FatWriter::Open(std::unique_ptr<ImageIo> io, const FatGeometry& geometry,
                                           const FatWriterOptions& options, std::string& problem) {
  std::unique_ptr<FatWriter> volume(new FatWriter(std::move(io), geometry, options));
  if (!volume->Load(problem)) return nullptr;
  return volume;
}

bool FatWriter::Load(std::string& problem) {
  if (!store_.Recover()) {
    problem = "its unfinished change cannot be put back";
    return false;
  }
  const std::uint64_t needed = ((g_.clusters + 2ull) * static_cast<unsigned>(g_.bits) + 7) / 8;
  const std::uint64_t bytes = (needed + g_.sector_bytes - 1) / g_.sector_bytes * g_.sector_bytes;
  if (bytes > g_.fat_bytes) {
    problem = "the FAT is too small for its clusters";
    return false;
  }
  fat_length_ = static_cast<std::size_t>(bytes);
  if (g_.bits != 32) {
    fat_.assign(fat_length_, 0);
    if (!store_.Read(g_.fat_offset + std::uint64_t{g_.active_fat} * g_.fat_bytes, fat_.data(),
                     fat_.size())) {
      problem = "its FAT cannot be read";
      return false;
    }
  }
  fat_dirty_.assign(fat_length_ / g_.sector_bytes, false);
  fresh_.assign(g_.clusters + 2, false);
  freed_.assign(g_.clusters + 2, false);
  free_ = 0;
  lowest_free_ = g_.clusters + 2;
  for (std::uint32_t c = 2; c < g_.clusters + 2; ++c) {
    if (Get(c) == 0) {
      ++free_;
      lowest_free_ = std::min(lowest_free_, c);
    }
  }
  if (broken()) {
    problem = "its FAT cannot be read";
    return false;
  }
  return true;
}

std::uint8_t* FatWriter::FatAt(std::size_t at) {
  if (g_.bits != 32) return &fat_[at];
  const std::size_t page = at / kFatPageBytes;
  auto it = fat_pages_.find(page);
  if (it == fat_pages_.end()) {
    // Room for one more: the page used longest ago goes, unless it holds
    // changes not yet committed.
    while (fat_pages_.size() >= options_.fat_pages) {
      auto oldest = fat_pages_.end();
      for (auto p = fat_pages_.begin(); p != fat_pages_.end(); ++p) {
        if (!p->second.dirty &&
            (oldest == fat_pages_.end() || p->second.used < oldest->second.used))
          oldest = p;
      }
      if (oldest == fat_pages_.end()) break;  // all hold changes
      fat_pages_.erase(oldest);
    }
    FatPage fresh;
    fresh.bytes.resize(std::min(kFatPageBytes, fat_length_ - page * kFatPageBytes));
    const std::uint64_t offset =
        g_.fat_offset + std::uint64_t{g_.active_fat} * g_.fat_bytes + page * kFatPageBytes;
    // A FAT that cannot be read reads as clusters in use that lead nowhere,
    // and is not kept (the store is broken then, and every change fails).
    if (!store_.Read(offset, fresh.bytes.data(), fresh.bytes.size())) {
      unreadable_page_.assign(kFatPageBytes, 0xFF);
      return &unreadable_page_[at % kFatPageBytes];
    }
    it = fat_pages_.emplace(page, std::move(fresh)).first;
  }
  it->second.used = ++fat_clock_;
  return &it->second.bytes[at % kFatPageBytes];
}

std::uint32_t FatWriter::Get(std::uint32_t cluster) {
  switch (g_.bits) {
    case 12: {
      const std::uint32_t v = Le16(&fat_[cluster + cluster / 2]);
      return (cluster & 1) ? v >> 4 : v & 0xFFF;
    }
    case 16:
      return Le16(&fat_[cluster * 2]);
    default:
      return Le32(FatAt(std::size_t{cluster} * 4)) & 0x0FFFFFFF;
  }
}

void FatWriter::Set(std::uint32_t cluster, std::uint32_t value) {
  std::size_t at = 0, span = 0;
  switch (g_.bits) {
    case 12: {
      at = cluster + cluster / 2;
      span = 2;
      std::uint8_t* p = &fat_[at];
      if (cluster & 1) {
        p[0] = static_cast<std::uint8_t>((p[0] & 0x0F) | ((value << 4) & 0xF0));
        p[1] = static_cast<std::uint8_t>(value >> 4);
      } else {
        p[0] = static_cast<std::uint8_t>(value);
        p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
      }
      break;
    }
    case 16:
      at = cluster * 2;
      span = 2;
      Set16(&fat_[at], value);
      break;
    default: {  // the upper four bits of a FAT32 entry are kept as they are
      at = std::size_t{cluster} * 4;
      span = 4;
      std::uint8_t* p = FatAt(at);
      Set32(p, (Le32(p) & 0xF0000000) | (value & 0x0FFFFFFF));
      fat_pages_[at / kFatPageBytes].dirty = true;
      break;
    }
  }
  fat_dirty_[at / g_.sector_bytes] = true;
  fat_dirty_[(at + span - 1) / g_.sector_bytes] = true;
}

std::uint32_t FatWriter::EndMark() const {
  return g_.bits == 12 ? 0xFFF : g_.bits == 16 ? 0xFFFF : 0x0FFFFFFF;
}

bool FatWriter::IsEnd(std::uint32_t value) const {
  return value >= (g_.bits == 12 ? 0xFF8u : g_.bits == 16 ? 0xFFF8u : 0x0FFFFFF8u);
}

bool FatWriter::Chain(std::uint32_t first, std::vector<std::uint32_t>& chain) {
  chain.clear();
  if (first == 0) return true;
  for (std::uint32_t c = first;;) {
    if (c < 2 || c >= g_.clusters + 2 || chain.size() > g_.clusters) return false;
    chain.push_back(c);
    const std::uint32_t next = Get(c);
    if (IsEnd(next)) return true;
    c = next;
  }
}

std::uint32_t FatWriter::Allocatable() const { return free_ - freed_count_; }

bool FatWriter::MakeRoom(std::uint32_t count) {
  if (Allocatable() >= count || freed_count_ == 0) return true;
  return Commit() == kOk;
}

bool FatWriter::Grow(std::vector<std::uint32_t>& chain, std::uint32_t count) {
  if (count == 0) return true;
  if (Allocatable() < count) return false;
  std::uint32_t c = lowest_free_;
  std::uint32_t taken = 0;
  // Never past the last cluster: a FAT that could not be read (the store
  // is broken then) reads as clusters in use.
  for (; taken < count && c < g_.clusters + 2 && !broken(); ++c) {
    if (Get(c) != 0 || freed_[c]) continue;
    Set(c, EndMark());
    if (!chain.empty()) Set(chain.back(), c);
    chain.push_back(c);
    fresh_[c] = true;
    --free_;
    ++taken;
  }
  lowest_free_ = c;
  return taken == count;
}

void FatWriter::Free(std::vector<std::uint32_t>& chain, std::size_t keep) {
  for (std::size_t i = keep; i < chain.size(); ++i) {
    const std::uint32_t c = chain[i];
    Set(c, 0);
    ++free_;
    if (fresh_[c]) {
      // Free at the last commit too: it may be used again at once.
      fresh_[c] = false;
      lowest_free_ = std::min(lowest_free_, c);
    } else {
      freed_[c] = true;
      ++freed_count_;
    }
  }
  chain.resize(std::min(keep, chain.size()));
  if (!chain.empty()) Set(chain.back(), EndMark());
}

std::uint64_t FatWriter::ClusterOffset(std::uint32_t cluster) const {
  return g_.data_offset + std::uint64_t{cluster - 2} * g_.cluster_bytes;
}

bool FatWriter::PutCluster(std::uint32_t cluster, std::uint32_t within, const void* bytes,
                           std::size_t count, bool directory) {
  const std::uint64_t at = ClusterOffset(cluster) + within;
  if (!fresh_[cluster]) return store_.Write(at, bytes, count);
  return directory ? store_.Stage(at, bytes, count) : store_.WriteFree(at, bytes, count);
}

bool FatWriter::Put(std::uint64_t offset, const void* bytes, std::size_t count) {
  if (!directories_.empty() && count == kEntryBytes)
    EntryWritten(offset, static_cast<const std::uint8_t*>(bytes));
  if (offset < g_.data_offset) return store_.Write(offset, bytes, count);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    const auto cluster =
        static_cast<std::uint32_t>((offset - g_.data_offset) / g_.cluster_bytes + 2);
    const auto within = static_cast<std::uint32_t>((offset - g_.data_offset) % g_.cluster_bytes);
    const std::size_t n = std::min<std::size_t>(count, g_.cluster_bytes - within);
    if (!PutCluster(cluster, within, p, n, true)) return false;
    p += n;
    offset += n;
    count -= n;
  }
  return true;
}

bool FatWriter::ZeroClusters(const std::vector<std::uint32_t>& clusters, std::size_t from,
                             bool directory) {
  const std::vector<std::uint8_t> zeros(g_.cluster_bytes, 0);
  for (std::size_t i = from; i < clusters.size(); ++i) {
    if (!PutCluster(clusters[i], 0, zeros.data(), zeros.size(), directory)) return false;
  }
  return true;
}

void FatWriter::EntryWritten(std::uint64_t offset, const std::uint8_t* bytes) {
  for (auto it = directories_.begin(); it != directories_.end(); ++it) {
    Directory& d = it->second;
    std::optional<std::size_t> index;
    if (d.first_cluster == 0) {
      if (offset >= g_.root_offset && offset < g_.root_offset + g_.root_bytes)
        index = (offset - g_.root_offset) / kEntryBytes;
    } else if (offset >= g_.data_offset) {
      const auto cluster =
          static_cast<std::uint32_t>((offset - g_.data_offset) / g_.cluster_bytes + 2);
      const auto at = std::find(d.clusters.begin(), d.clusters.end(), cluster);
      if (at != d.clusters.end()) {
        index =
            static_cast<std::size_t>(at - d.clusters.begin()) * (g_.cluster_bytes / kEntryBytes) +
            (offset - ClusterOffset(cluster)) / kEntryBytes;
      }
    }
    if (!index) continue;
    // An entry past the kept ones, or one that moves the directory's end,
    // leaves the copy to be read again.
    if (*index >= d.entries.size() || (d.entries[*index].bytes[0] == 0) != (bytes[0] == 0)) {
      Reread(d.first_cluster);
    } else {
      std::memcpy(d.entries[*index].bytes, bytes, kEntryBytes);
    }
    return;
  }
}

void FatWriter::Reread(std::uint32_t first_cluster) {
  const auto kept = directories_.find(first_cluster);
  if (kept == directories_.end()) return;
  directory_entries_ -= kept->second.entries.size();
  directories_.erase(kept);
}

std::uint16_t FatWriter::ReadDirectory(std::uint32_t first_cluster, Directory& directory) {
  const auto kept = directories_.find(first_cluster);
  if (kept != directories_.end()) {
    directory = kept->second;
    return kOk;
  }
  directory = Directory{};
  directory.first_cluster = first_cluster;
  std::vector<std::uint64_t> pieces;  // where each cluster (or the fixed root) lies
  std::uint32_t piece_bytes = g_.cluster_bytes;
  if (first_cluster == 0) {
    pieces.push_back(g_.root_offset);
    piece_bytes = g_.root_bytes;
  } else {
    if (!Chain(first_cluster, directory.clusters) ||
        directory.clusters.size() * g_.cluster_bytes > kMaxDirectoryEntries * kEntryBytes) {
      return kReadFault;
    }
    for (std::uint32_t c : directory.clusters) pieces.push_back(ClusterOffset(c));
  }
  // The entries up to the first that was never used, which ends the
  // directory: everything after it is never looked at, and a new entry
  // takes that one first.
  std::vector<std::uint8_t> bytes(piece_bytes);
  for (std::uint64_t at : pieces) {
    if (!store_.ReadKept(at, bytes.data(), bytes.size())) return kReadFault;
    for (std::size_t i = 0; i + kEntryBytes <= bytes.size(); i += kEntryBytes) {
      Entry e;
      e.offset = at + i;
      std::memcpy(e.bytes, &bytes[i], kEntryBytes);
      directory.entries.push_back(e);
      if (e.bytes[0] == 0) break;
    }
    if (directory.entries.back().bytes[0] == 0) break;
  }
  // Kept up to 512 KiB of entries; a larger directory is read each time.
  constexpr std::size_t kKeptEntries = (std::size_t{512} << 10) / sizeof(Entry);
  if (directory.entries.size() > kKeptEntries) return kOk;
  if (directory_entries_ + directory.entries.size() > kKeptEntries) {
    directories_.clear();
    directory_entries_ = 0;
  }
  directory_entries_ += directory.entries.size();
  directories_.emplace(first_cluster, directory);
  return kOk;
}

namespace {

FatEntry ToFatEntry(const std::uint8_t* e, std::size_t index, int bits) {
  FatEntry entry;
  std::uint8_t name[11];
  std::memcpy(name, e, sizeof name);
  if (name[0] == 0x05) name[0] = kDeleted;
  const std::string base = Trimmed(name, 8), ext = Trimmed(name + 8, 3);
  entry.name = ext.empty() ? base : base + "." + ext;
  entry.attribute = e[11];
  entry.time = static_cast<std::uint16_t>(Le16(e + 22));
  entry.date = static_cast<std::uint16_t>(Le16(e + 24));
  entry.first_cluster = Le16(e + 26) | (bits == 32 ? Le16(e + 20) << 16 : 0);
  entry.size = entry.IsDirectory() ? 0 : Le32(e + 28);
  entry.index = index;
  return entry;
}

}  // namespace

std::uint16_t FatWriter::Find(const std::vector<std::string>& names, Found& found) {
  const std::uint32_t root = g_.bits == 32 ? g_.root_cluster : 0;
  if (const std::uint16_t rc = ReadDirectory(root, found.parent)) return rc;
  found.entry = FatEntry{};
  found.entry.first_cluster = root;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    if (i > 0) {
      if (const std::uint16_t rc = ReadDirectory(found.entry.first_cluster, found.parent))
        return rc;
    }
    const auto wanted = StoredName(names[i]);
    bool hit = false;
    if (wanted) {
      for (std::size_t k = 0; k < found.parent.entries.size(); ++k) {
        const std::uint8_t* e = found.parent.entries[k].bytes;
        if (e[0] == 0) break;
        if (!SameName(e, *wanted) || !Live(e)) continue;
        found.index = k;
        found.entry = ToFatEntry(e, k, g_.bits);
        // A directory entry that leads back to the root is damage.
        if (found.entry.IsDirectory() && found.entry.first_cluster == 0) continue;
        hit = true;
        break;
      }
    }
    if (!hit) return last ? kFileNotFound : kPathNotFound;
    if (!last && !found.entry.IsDirectory()) return kPathNotFound;
  }
  return kOk;
}

std::uint16_t FatWriter::FindParent(const std::vector<std::string>& path, Directory& parent) {
  if (path.empty()) return kAccessDenied;
  Found found;
  const std::vector<std::string> up(path.begin(), path.end() - 1);
  const std::uint16_t rc = Find(up, found);
  if (rc == kFileNotFound) return kPathNotFound;
  if (rc != kOk) return rc;
  if (!found.entry.IsDirectory()) return kPathNotFound;
  if (up.empty()) {
    parent = std::move(found.parent);
    return kOk;
  }
  return ReadDirectory(found.entry.first_cluster, parent);
}

std::uint16_t FatWriter::List(const std::vector<std::string>& directory,
                              std::vector<FatEntry>& entries) {
  entries.clear();
  Found found;
  if (const std::uint16_t rc = Find(directory, found)) return rc;
  if (!found.entry.IsDirectory()) return kPathNotFound;
  Directory dir;
  if (!directory.empty()) {
    if (const std::uint16_t rc = ReadDirectory(found.entry.first_cluster, dir)) return rc;
  } else {
    dir = std::move(found.parent);
  }
  for (std::size_t k = 0; k < dir.entries.size(); ++k) {
    const std::uint8_t* e = dir.entries[k].bytes;
    if (e[0] == 0) break;
    if (!Live(e)) continue;
    FatEntry entry = ToFatEntry(e, k, g_.bits);
    if (entry.IsDirectory() && entry.first_cluster == 0) continue;
    entries.push_back(std::move(entry));
  }
  return kOk;
}

std::uint16_t FatWriter::Lookup(const std::vector<std::string>& names, FatEntry& entry) {
  Found found;
  const std::uint16_t rc = Find(names, found);
  entry = found.entry;
  return rc;
}

std::optional<std::uint64_t> FatWriter::Slot(const std::vector<std::string>& names) {
  Found found;
  if (names.empty() || Find(names, found) != kOk || found.entry.IsDirectory()) return std::nullopt;
  return found.parent.entries[found.index].offset;
}

std::optional<std::array<char, 11>> FatWriter::Label() {
  Directory root;
  if (ReadDirectory(g_.bits == 32 ? g_.root_cluster : 0, root) != kOk) return std::nullopt;
  for (const Entry& entry : root.entries) {
    const std::uint8_t* e = entry.bytes;
    if (e[0] == 0) break;
    if (e[0] == kDeleted || (e[11] & kLongNameMask) == kLongNamePiece || !(e[11] & kAttrVolume))
      continue;
    std::array<char, 11> label;
    std::memcpy(label.data(), e, label.size());
    return label;
  }
  return std::nullopt;
}

std::uint64_t FatWriter::FreeBytes() const { return std::uint64_t{free_} * g_.cluster_bytes; }

std::shared_ptr<FatFile> FatWriter::FileAt(const Entry& entry) {
  const auto it = files_.find(entry.offset);
  if (it != files_.end()) {
    if (std::shared_ptr<FatFile> open = it->second.lock()) return open;
  }
  auto file = std::make_shared<FatFile>();
  const FatEntry e = ToFatEntry(entry.bytes, 0, g_.bits);
  file->slot = entry.offset;
  file->first_cluster = e.first_cluster;
  file->size = e.size;
  file->damaged =
      !Chain(e.first_cluster, file->chain) ||
      file->chain.size() != (std::uint64_t{e.size} + g_.cluster_bytes - 1) / g_.cluster_bytes;
  // A chain that shares a cluster with another chain or a directory (a
  // cross-link) is damage too: writing to it, or freeing it, would change
  // another file.
  if (!file->damaged) {
    if (!census_taken_) TakeCensus();
    for (const std::uint32_t c : file->chain) {
      if (claimed_twice_[c]) file->damaged = true;
    }
  }
  files_[entry.offset] = file;
  return file;
}

void FatWriter::TakeCensus() {
  census_taken_ = true;
  claimed_.assign(g_.clusters + 2, false);
  claimed_twice_.assign(g_.clusters + 2, false);
  auto claim = [this](std::uint32_t c) {
    if (claimed_[c]) claimed_twice_[c] = true;
    claimed_[c] = true;
  };
  // Directories from the root, each once (a damaged tree may lead back).
  std::vector<std::uint32_t> pending = {g_.bits == 32 ? g_.root_cluster : 0};
  std::vector<bool> listed(g_.clusters + 2, false);
  while (!pending.empty()) {
    const std::uint32_t first = pending.back();
    pending.pop_back();
    Directory dir;
    if (ReadDirectory(first, dir) != kOk) continue;
    for (const std::uint32_t c : dir.clusters) claim(c);
    for (const Entry& entry : dir.entries) {
      const std::uint8_t* e = entry.bytes;
      if (e[0] == 0) break;
      if (!Live(e)) continue;
      const FatEntry found = ToFatEntry(e, 0, g_.bits);
      if (found.IsDirectory()) {
        if (found.first_cluster >= 2 && found.first_cluster < g_.clusters + 2 &&
            !listed[found.first_cluster]) {
          listed[found.first_cluster] = true;
          pending.push_back(found.first_cluster);
        }
        continue;
      }
      std::vector<std::uint32_t> chain;
      if (Chain(found.first_cluster, chain)) {
        for (const std::uint32_t c : chain) claim(c);
      }
    }
  }
}

bool FatWriter::PutEntry(const Entry& entry) { return Put(entry.offset, entry.bytes, kEntryBytes); }

bool FatWriter::UpdateEntry(FatFile& file, bool touch) {
  std::uint8_t e[kEntryBytes];
  if (!store_.Read(file.slot, e, sizeof e)) return false;
  file.first_cluster = file.chain.empty() ? 0 : file.chain.front();
  Set16(e + 26, file.first_cluster & 0xFFFF);
  if (g_.bits == 32) Set16(e + 20, file.first_cluster >> 16);
  Set32(e + 28, file.size);
  if (touch) {
    const DosStamp now = options_.now();
    Set16(e + 22, now.time);
    Set16(e + 24, now.date);
    e[11] |= kAttrArchive;
  }
  return Put(file.slot, e, sizeof e);
}

std::uint16_t FatWriter::OpenFile(const std::vector<std::string>& path,
                                  std::shared_ptr<FatFile>& file) {
  Found found;
  if (const std::uint16_t rc = Find(path, found)) return rc;
  if (path.empty() || (found.entry.attribute & (kAttrDirectory | kAttrVolume | kAttrReadOnly)))
    return kAccessDenied;
  file = FileAt(found.parent.entries[found.index]);
  return kOk;
}

std::uint16_t FatWriter::FreeEntry(Directory& directory, std::size_t& index) {
  for (index = 0; index < directory.entries.size(); ++index) {
    const std::uint8_t first = directory.entries[index].bytes[0];
    if (first == 0 || first == kDeleted) return kOk;
  }
  // A fixed root cannot grow; a subdirectory grows by a zeroed cluster.
  if (directory.first_cluster == 0 ||
      directory.entries.size() + g_.cluster_bytes / kEntryBytes > kMaxDirectoryEntries) {
    return kAccessDenied;
  }
  if (!MakeRoom(1)) return kWriteFault;
  const std::size_t had = directory.clusters.size();
  if (!Grow(directory.clusters, 1)) return kAccessDenied;
  Reread(directory.first_cluster);
  if (!ZeroClusters(directory.clusters, had, true)) return kWriteFault;
  index = directory.entries.size();
  for (std::uint32_t i = 0; i < g_.cluster_bytes; i += kEntryBytes) {
    Entry e;
    e.offset = ClusterOffset(directory.clusters.back()) + i;
    directory.entries.push_back(e);
  }
  return kOk;
}

namespace {

void FillNewEntry(std::uint8_t* e, const std::array<std::uint8_t, 11>& name, std::uint8_t attribute,
                  std::uint32_t cluster, int bits, DosStamp now) {
  std::memset(e, 0, kEntryBytes);
  std::memcpy(e, name.data(), name.size());
  e[11] = attribute;
  Set16(e + 14, now.time);  // made
  Set16(e + 16, now.date);
  Set16(e + 18, now.date);  // last used
  Set16(e + 22, now.time);  // written
  Set16(e + 24, now.date);
  Set16(e + 26, cluster & 0xFFFF);
  if (bits == 32) Set16(e + 20, cluster >> 16);
}

}  // namespace

std::uint16_t FatWriter::Create(const std::vector<std::string>& path,
                                std::shared_ptr<FatFile>& file) {
  if (broken()) return kWriteFault;
  Directory parent;
  if (const std::uint16_t rc = FindParent(path, parent)) return rc;
  const auto name = StoredName(path.back());
  if (!name) return kAccessDenied;
  for (Entry& entry : parent.entries) {
    std::uint8_t* e = entry.bytes;
    if (e[0] == 0) break;
    if (e[0] == kDeleted || (e[11] & kLongNameMask) == kLongNamePiece || !SameName(e, *name))
      continue;
    if (e[11] & (kAttrDirectory | kAttrVolume | kAttrReadOnly)) return kAccessDenied;
    // Emptied: its clusters go, its long name stays.
    file = FileAt(entry);
    // A damaged chain is let go without freeing what others may own.
    if (file->damaged) {
      file->chain.clear();
    } else {
      Free(file->chain, 0);
    }
    file->size = 0;
    file->damaged = false;
    e[11] = kAttrArchive | (e[11] & (kAttrHidden | kAttrSystem));
    if (!PutEntry(entry) || !UpdateEntry(*file, true)) return kWriteFault;
    return kOk;
  }
  std::size_t index = 0;
  if (const std::uint16_t rc = FreeEntry(parent, index)) return rc;
  Entry& entry = parent.entries[index];
  FillNewEntry(entry.bytes, *name, kAttrArchive, 0, g_.bits, options_.now());
  if (!PutEntry(entry)) return kWriteFault;
  file = FileAt(entry);
  return kOk;
}

std::uint16_t FatWriter::Delete(const std::vector<std::string>& path) {
  if (broken()) return kWriteFault;
  Found found;
  if (const std::uint16_t rc = Find(path, found)) return rc;
  if (path.empty() || (found.entry.attribute & (kAttrDirectory | kAttrReadOnly)))
    return kAccessDenied;
  std::vector<Entry>& entries = found.parent.entries;
  std::shared_ptr<FatFile> file = FileAt(entries[found.index]);
  if (!file->damaged) Free(file->chain, 0);
  file->removed = true;
  files_.erase(file->slot);
  if (!RemoveEntry(entries, found.index)) return kWriteFault;
  return kOk;
}

bool FatWriter::RemoveEntry(std::vector<Entry>& entries, std::size_t index) {
  // The pieces of its long name lie just before it, last piece first.
  const std::uint8_t check = LongNameCheck(entries[index].bytes);
  for (std::size_t k = index; k-- > 0;) {
    std::uint8_t* e = entries[k].bytes;
    if (e[0] == kDeleted || (e[11] & kLongNameMask) != kLongNamePiece || e[13] != check) break;
    const bool last_piece = (e[0] & kLastLongNamePiece) != 0;
    e[0] = kDeleted;
    if (!PutEntry(entries[k])) return false;
    if (last_piece) break;
  }
  entries[index].bytes[0] = kDeleted;
  return PutEntry(entries[index]);
}

std::uint16_t FatWriter::Rename(const std::vector<std::string>& from,
                                const std::vector<std::string>& to) {
  if (broken()) return kWriteFault;
  Found source;
  if (const std::uint16_t rc = Find(from, source)) return rc;
  if (from.empty() || source.entry.IsDirectory()) return kAccessDenied;
  Directory parent;
  if (const std::uint16_t rc = FindParent(to, parent)) return rc;
  const auto name = StoredName(to.back());
  if (!name) return kAccessDenied;
  const std::uint64_t from_slot = source.parent.entries[source.index].offset;
  // The file at to, if there is one, gives up its entry and its clusters.
  std::optional<std::size_t> target;
  for (std::size_t k = 0; k < parent.entries.size(); ++k) {
    const std::uint8_t* e = parent.entries[k].bytes;
    if (e[0] == 0) break;
    if (e[0] == kDeleted || (e[11] & kLongNameMask) == kLongNamePiece || !SameName(e, *name))
      continue;
    if (e[11] & (kAttrDirectory | kAttrVolume | kAttrReadOnly)) return kAccessDenied;
    target = k;
    break;
  }
  if (target && parent.entries[*target].offset == from_slot) return kOk;
  std::size_t index = 0;
  if (target) {
    index = *target;
    std::shared_ptr<FatFile> old = FileAt(parent.entries[index]);
    if (!old->damaged) Free(old->chain, 0);
    old->removed = true;
    files_.erase(old->slot);
  } else if (const std::uint16_t rc = FreeEntry(parent, index)) {
    return rc;
  }
  // The moved entry keeps everything but its name; a long name of the
  // replaced file stays with the name it belongs to.
  Entry moved = source.parent.entries[source.index];
  std::memcpy(moved.bytes, name->data(), name->size());
  moved.offset = parent.entries[index].offset;
  if (!RemoveEntry(source.parent.entries, source.index) || !PutEntry(moved)) return kWriteFault;
  const auto open = files_.find(from_slot);
  if (open != files_.end()) {
    if (std::shared_ptr<FatFile> file = open->second.lock()) {
      file->slot = moved.offset;
      files_[moved.offset] = file;
    }
    files_.erase(from_slot);
  }
  return kOk;
}

std::uint16_t FatWriter::MakeDirectory(const std::vector<std::string>& path) {
  if (broken()) return kWriteFault;
  Directory parent;
  if (const std::uint16_t rc = FindParent(path, parent)) return rc;
  const auto name = StoredName(path.back());
  if (!name) return kAccessDenied;
  for (const Entry& entry : parent.entries) {
    const std::uint8_t* e = entry.bytes;
    if (e[0] == 0) break;
    if (e[0] != kDeleted && (e[11] & kLongNameMask) != kLongNamePiece && SameName(e, *name))
      return kAccessDenied;
  }
  if (!MakeRoom(2)) return kWriteFault;
  std::vector<std::uint32_t> chain;
  if (!Grow(chain, 1)) return kAccessDenied;
  std::size_t index = 0;
  if (const std::uint16_t rc = FreeEntry(parent, index)) {
    Free(chain, 0);
    return rc;
  }
  // The new directory's cluster: zeroed, then "." and "..".
  const DosStamp now = options_.now();
  std::uint8_t dots[2 * kEntryBytes];
  std::array<std::uint8_t, 11> dot;
  dot.fill(' ');
  dot[0] = '.';
  FillNewEntry(dots, dot, kAttrDirectory, chain[0], g_.bits, now);
  dot[1] = '.';
  const std::uint32_t up =
      parent.first_cluster == (g_.bits == 32 ? g_.root_cluster : 0) ? 0 : parent.first_cluster;
  FillNewEntry(dots + kEntryBytes, dot, kAttrDirectory, up, g_.bits, now);
  std::vector<std::uint8_t> cluster(g_.cluster_bytes, 0);
  std::copy(std::begin(dots), std::end(dots), cluster.begin());
  if (!PutCluster(chain[0], 0, cluster.data(), cluster.size(), true)) return kWriteFault;
  Entry& entry = parent.entries[index];
  FillNewEntry(entry.bytes, *name, kAttrDirectory, chain[0], g_.bits, now);
  if (!PutEntry(entry)) return kWriteFault;
  return kOk;
}

std::uint16_t FatWriter::Read(FatFile& file, std::uint64_t offset, void* buffer,
                              std::uint16_t count, std::uint16_t& moved) {
  moved = 0;
  if (broken() || file.damaged) return kReadFault;
  if (offset >= file.size) return kOk;
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, file.size - offset));
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint32_t done = 0; done < n;) {
    const std::uint64_t at = offset + done;
    const std::size_t link = at / g_.cluster_bytes;
    const auto within = static_cast<std::uint32_t>(at % g_.cluster_bytes);
    // A run of consecutive clusters is one read.
    std::size_t run = 1;
    while (link + run < file.chain.size() && file.chain[link + run] == file.chain[link] + run &&
           run * g_.cluster_bytes - within < n - done) {
      ++run;
    }
    const auto piece = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(n - done, run * g_.cluster_bytes - within));
    if (!store_.Read(ClusterOffset(file.chain[link]) + within, out + done, piece))
      return kReadFault;
    done += piece;
  }
  moved = static_cast<std::uint16_t>(n);
  return kOk;
}

std::uint16_t FatWriter::Write(FatFile& file, std::uint64_t offset, const void* buffer,
                               std::uint16_t count, std::uint16_t& moved) {
  moved = 0;
  if (broken() || file.damaged) return kWriteFault;
  if (file.removed) return kAccessDenied;
  const std::uint64_t cb = g_.cluster_bytes;
  const std::uint64_t end = std::min<std::uint64_t>(offset + count, UINT32_MAX);
  const std::uint64_t need = (end + cb - 1) / cb;
  const std::size_t had = file.chain.size();
  if (need > had) {
    const auto more = static_cast<std::uint32_t>(need - had);
    if (!MakeRoom(more)) return kWriteFault;
    Grow(file.chain, std::min(more, Allocatable()));
  }
  const std::uint64_t room = file.chain.size() * cb;
  if (offset >= room || offset > UINT32_MAX) {  // a full volume takes nothing
    Free(file.chain, had);
    return UpdateEntry(file, false) ? kOk : kWriteFault;
  }
  const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, room) - offset);
  // A gap before the bytes reads as zeros.
  const std::vector<std::uint8_t> zeros(std::min<std::uint64_t>(cb, 65536), 0);
  auto put = [&](std::uint64_t at, const std::uint8_t* bytes, std::uint64_t n, bool zero) {
    while (n > 0) {
      const std::size_t link = at / cb;
      const auto within = static_cast<std::uint32_t>(at % cb);
      std::size_t run = 1;
      const bool fresh = fresh_[file.chain[link]];
      while (!zero && link + run < file.chain.size() &&
             file.chain[link + run] == file.chain[link] + run &&
             fresh_[file.chain[link + run]] == fresh && run * cb - within < n) {
        ++run;
      }
      const std::uint64_t piece =
          std::min<std::uint64_t>({n, run * cb - within, zero ? zeros.size() : UINT64_MAX});
      const std::uint64_t abs = ClusterOffset(file.chain[link]) + within;
      const bool ok = fresh ? store_.WriteFree(abs, zero ? zeros.data() : bytes, piece)
                            : store_.Write(abs, zero ? zeros.data() : bytes, piece);
      if (!ok) return false;
      at += piece;
      n -= piece;
      if (!zero) bytes += piece;
    }
    return true;
  };
  if (offset > file.size && !put(file.size, nullptr, offset - file.size, true)) return kWriteFault;
  if (!put(offset, static_cast<const std::uint8_t*>(buffer), wanted, false)) return kWriteFault;
  file.size = std::max<std::uint32_t>(file.size, static_cast<std::uint32_t>(offset + wanted));
  if (!UpdateEntry(file, true)) return kWriteFault;
  moved = static_cast<std::uint16_t>(wanted);
  return kOk;
}

std::uint16_t FatWriter::SetLength(FatFile& file, std::uint64_t length) {
  if (broken() || file.damaged) return kWriteFault;
  if (file.removed) return kAccessDenied;
  if (length > UINT32_MAX) return kWriteFault;
  const std::uint64_t cb = g_.cluster_bytes;
  const std::uint64_t need = (length + cb - 1) / cb;
  const std::size_t had = file.chain.size();
  if (need > had) {
    const auto more = static_cast<std::uint32_t>(need - had);
    if (!MakeRoom(more)) return kWriteFault;
    if (!Grow(file.chain, more)) return kWriteFault;
  }
  if (length > file.size) {
    // The new part reads as zeros: the rest of the last cluster it had, and
    // its new clusters whole.
    const std::vector<std::uint8_t> zeros(cb, 0);
    const auto within = static_cast<std::uint32_t>(file.size % cb);
    if (within != 0 && !PutCluster(file.chain[file.size / cb], within, zeros.data(), cb - within))
      return kWriteFault;
    if (!ZeroClusters(file.chain, had)) return kWriteFault;
  } else {
    Free(file.chain, need);
  }
  file.size = static_cast<std::uint32_t>(length);
  return UpdateEntry(file, true) ? kOk : kWriteFault;
}

std::uint16_t FatWriter::GetTime(const FatFile& file, std::uint16_t& date, std::uint16_t& time) {
  std::uint8_t e[kEntryBytes];
  if (!store_.Read(file.slot, e, sizeof e)) return kReadFault;
  time = static_cast<std::uint16_t>(Le16(e + 22));
  date = static_cast<std::uint16_t>(Le16(e + 24));
  return kOk;
}

std::uint16_t FatWriter::SetTime(FatFile& file, std::uint16_t date, std::uint16_t time) {
  if (broken()) return kWriteFault;
  if (file.removed) return kAccessDenied;
  std::uint8_t e[kEntryBytes];
  if (!store_.Read(file.slot, e, sizeof e)) return kWriteFault;
  Set16(e + 22, time);
  Set16(e + 24, date);
  return Put(file.slot, e, sizeof e) ? kOk : kWriteFault;
}

std::uint16_t FatWriter::Commit() {
  if (broken()) return kWriteFault;
  const std::uint32_t sector = g_.sector_bytes;
  const bool fat_changed =
      std::find(fat_dirty_.begin(), fat_dirty_.end(), true) != fat_dirty_.end();
  for (std::size_t s = 0; s < fat_dirty_.size(); ++s) {
    if (!fat_dirty_[s]) continue;
    for (std::uint32_t copy = 0; copy < g_.fats; ++copy) {
      if (!store_.Write(g_.fat_offset + copy * g_.fat_bytes + s * sector, FatAt(s * sector),
                        sector)) {
        return kWriteFault;
      }
    }
  }
  if (fat_changed && g_.bits == 32 && g_.fsinfo_offset != 0) {
    // The FSInfo sector's free count and next-free hint, where it is one.
    std::vector<std::uint8_t> info(sector);
    if (!store_.Read(g_.fsinfo_offset, info.data(), info.size())) return kWriteFault;
    if (sector >= 512 && Le32(&info[0]) == 0x41615252 && Le32(&info[484]) == 0x61417272) {
      Set32(&info[488], free_);
      Set32(&info[492], lowest_free_ < g_.clusters + 2 ? lowest_free_ : 0xFFFFFFFF);
      if (!store_.Write(g_.fsinfo_offset, info.data(), info.size())) return kWriteFault;
    }
  }
  if (!store_.Commit()) return kWriteFault;
  std::fill(fat_dirty_.begin(), fat_dirty_.end(), false);
  for (auto& [page, held] : fat_pages_) held.dirty = false;
  std::fill(fresh_.begin(), fresh_.end(), false);
  for (std::uint32_t c = 2; freed_count_ > 0 && c < g_.clusters + 2; ++c) {
    if (freed_[c]) {
      freed_[c] = false;
      --freed_count_;
      lowest_free_ = std::min(lowest_free_, c);
    }
  }
  return kOk;
}

}  // namespace disk
