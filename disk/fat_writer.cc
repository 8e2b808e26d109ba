/*
 * Makes changes to files and directories on a FAT volume held in a disk image. Calls that take a
 * path go through Find or FindParent, which match names against directories that ReadDirectory
 * reads and keeps by first cluster. Changed entries leave through PutEntry and Put, which also
 * brings the kept directories up to date, and Commit then hands the pending changes to the store.
 * Open files are shared through files_, keyed by the image offset of their entry, so whatever
 * moves or removes an entry must change that key too. Result codes rely on kOk being zero.
 */
#include "disk/fat_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "disk/little_endian.h"

namespace disk {

FatWriter::FatWriter(std::unique_ptr<ImageIo> io, const FatGeometry& geometry,
                     const FatWriterOptions& options)
    : g_(geometry),
      options_(options),
      store_(std::move(io), geometry.sector_bytes, geometry.volume),
      fat_(store_, geometry, options.fat_pages) {}

// Returns null with the problem filled in when Load fails, so a caller never gets a volume whose
// table did not load.
std::unique_ptr<FatWriter> FatWriter::Open(std::unique_ptr<ImageIo> io, const FatGeometry& geometry,
                                           const FatWriterOptions& options, std::string& problem) {
  std::unique_ptr<FatWriter> volume(new FatWriter(std::move(io), geometry, options));
  if (!volume->Load(problem)) return nullptr;
  return volume;
}

// Recovery comes first because the table is read through the same store and would otherwise be
// loaded from a half-finished change. An empty string from the table's Load means success.
bool FatWriter::Load(std::string& problem) {
  if (!store_.Recover(options_.leave_foreign_journal)) {
    problem = "its unfinished change cannot be put back";
    return false;
  }
  problem = fat_.Load();
  return problem.empty();
}

// Walks the chain under the rules of census_, so the answer depends on whether the census was
// taken before the call. The vector is emptied first and may be a used one.
bool FatWriter::Chain(std::uint32_t first, std::uint64_t limit, std::vector<std::uint32_t>& chain) {
  chain.clear();
  return FollowChain(fat_, first, limit, census_,
                     [&chain](std::uint32_t c) { chain.push_back(c); });
}

// Commits early when the table cannot supply this many clusters without it. Call it before Grow
// and before the first write of an operation, or the commit would make half of that operation
// permanent.
bool FatWriter::MakeRoom(std::uint32_t count) {
  return !fat_.NeedsCommitFor(count) || Commit() == kOk;
}

// The range must lie within one cluster, since the image offset is worked out once, from the
// cluster's start. Put splits its writes to keep to this, and the other callers pass one whole
// cluster.
bool FatWriter::PutCluster(std::uint32_t cluster, std::uint32_t within, const void* bytes,
                           std::size_t count, Holds holds) {
  const std::uint64_t at = g_.ClusterOffset(cluster) + within;
  if (!fat_.IsFresh(cluster)) {
    return store_.Write(
        at, bytes, count,
        holds == Holds::kDirectory ? ImageStore::Kind::kMetadata : ImageStore::Kind::kData);
  }
  return holds == Holds::kDirectory ? store_.Stage(at, bytes, count)
                                    : store_.WriteFree(at, bytes, count);
}

// Writes directory bytes at an image offset. A write of exactly one entry is also shown to the
// kept directories, so that later lookups see it without reading the image again.
bool FatWriter::Put(std::uint64_t offset, const void* bytes, std::size_t count) {
  if (!directories_.empty() && count == kEntryBytes)
    EntryWritten(offset, static_cast<const std::uint8_t*>(bytes));
  // What lies before the data area, such as the fixed root, belongs to no cluster and goes out in
  // one piece.
  if (offset < g_.data_offset)
    return store_.Write(offset, bytes, count, ImageStore::Kind::kMetadata);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    // Clusters are numbered from 2. With 2048-byte clusters, an offset 5000 bytes into the data
    // area gives 5000 / 2048 + 2 = cluster 4, at byte 904 within it.
    const auto cluster =
        static_cast<std::uint32_t>((offset - g_.data_offset) / g_.cluster_bytes + 2);
    const auto within = static_cast<std::uint32_t>((offset - g_.data_offset) % g_.cluster_bytes);
    // Stops at the cluster's end, because the next bytes may belong to a cluster that is written
    // in another way.
    const std::size_t n = std::min<std::size_t>(count, g_.cluster_bytes - within);
    if (!PutCluster(cluster, within, p, n, Holds::kDirectory)) return false;
    p += n;
    offset += n;
    count -= n;
  }
  return true;
}

// Clusters before the index from are left as they are, which lets a grown chain have just its new
// tail cleared.
bool FatWriter::ZeroClusters(const std::vector<std::uint32_t>& clusters, std::size_t from,
                             Holds holds) {
  const std::vector<std::uint8_t> zeros(g_.cluster_bytes, 0);
  for (std::size_t i = from; i < clusters.size(); ++i) {
    if (!PutCluster(clusters[i], 0, zeros.data(), zeros.size(), holds)) return false;
  }
  return true;
}

// Finds the kept directory that holds this offset and either patches its copy or drops it. Offsets
// outside the kept directories change nothing.
void FatWriter::EntryWritten(std::uint64_t offset, const std::uint8_t* bytes) {
  for (auto it = directories_.begin(); it != directories_.end(); ++it) {
    Directory& d = it->second;
    std::optional<std::size_t> index;
    // First cluster 0 stands for the fixed root, which has a byte range of its own instead of a
    // chain.
    if (d.first_cluster == 0) {
      if (offset >= g_.root_offset && offset < g_.root_offset + g_.root_bytes)
        index = (offset - g_.root_offset) / kEntryBytes;
    } else if (offset >= g_.data_offset) {
      const auto cluster =
          static_cast<std::uint32_t>((offset - g_.data_offset) / g_.cluster_bytes + 2);
      const auto at = std::find(d.clusters.begin(), d.clusters.end(), cluster);
      if (at != d.clusters.end()) {
        // The index counts along the chain, not by cluster number. With 2048-byte clusters of 64
        // entries, byte 96 of the chain's second cluster is entry 1 * 64 + 3 = 67.
        index =
            static_cast<std::size_t>(at - d.clusters.begin()) * (g_.cluster_bytes / kEntryBytes) +
            (offset - g_.ClusterOffset(cluster)) / kEntryBytes;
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
    // The loop has to end here: Reread may have erased the very element that the iterator and d
    // refer to.
    return;
  }
}

// Drops the kept copy so that the next ReadDirectory goes to the image. The entry total is lowered
// before the erase because the size comes from the element being erased.
void FatWriter::Reread(std::uint32_t first_cluster) {
  const auto kept = directories_.find(first_cluster);
  if (kept == directories_.end()) return;
  directory_entries_ -= kept->second.entries.size();
  directories_.erase(kept);
}

// Gives the caller a copy of its own. Changing that copy does not change the kept one; that
// happens through Put, or through Reread and a new read.
std::uint16_t FatWriter::ReadDirectory(std::uint32_t first_cluster, Directory& directory) {
  const auto kept = directories_.find(first_cluster);
  if (kept != directories_.end()) {
    directory = kept->second;
    return kOk;
  }
  // Find passes the same object for each level of a path, so what the last level left must go
  // before clusters and entries are appended.
  directory = Directory{};
  directory.first_cluster = first_cluster;
  std::vector<std::uint64_t> pieces;  // where each cluster (or the fixed root) lies
  std::uint32_t piece_bytes = g_.cluster_bytes;
  if (first_cluster == 0) {
    pieces.push_back(g_.root_offset);
    piece_bytes = g_.root_bytes;
  } else {
    // A directory's chain is checked as a chain, not against the count of
    // claims, which decides only what files are read, written and freed: a
    // directory reads the same whether it was kept from before the count or
    // is read again after it.
    const ClaimCensus unchecked;
    // The limit is the largest directory size counted in clusters, which also bounds the walk if
    // the chain loops.
    if (!FollowChain(fat_, first_cluster, kMaxDirectoryBytes / g_.cluster_bytes, unchecked,
                     [&directory](std::uint32_t c) { directory.clusters.push_back(c); }))
      return kReadFault;
    for (std::uint32_t c : directory.clusters) pieces.push_back(g_.ClusterOffset(c));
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
      // The entry that ends the directory is kept too, as the last one, so that FreeEntry can hand
      // it out.
      directory.entries.push_back(e);
      if (EndsDirectory(e.bytes)) break;
    }
    // Asking for the last entry needs at least one to be there, so a piece must be no smaller than
    // one entry.
    if (EndsDirectory(directory.entries.back().bytes)) break;
  }
  // Kept up to 512 KiB of entries; a larger directory is read each time.
  constexpr std::size_t kKeptEntries = (std::size_t{512} << 10) / sizeof(Entry);
  if (directory.entries.size() > kKeptEntries) return kOk;
  // The limit covers all kept directories together. When the new one does not fit beside the
  // others, they are all dropped and it starts the count again.
  if (directory_entries_ + directory.entries.size() > kKeptEntries) {
    directories_.clear();
    directory_entries_ = 0;
  }
  directory_entries_ += directory.entries.size();
  directories_.emplace(first_cluster, directory);
  return kOk;
}

// Walks the path down from the root. On success parent is the directory holding the last name,
// index its place there and entry the parsed result. For an empty path, entry and parent both
// stand for the root and index means nothing, so callers test for an empty path before using it.
std::uint16_t FatWriter::Find(const std::vector<std::string>& names, Found& found) {
  const std::uint32_t root = g_.RootChain();
  if (const std::uint16_t rc = ReadDirectory(root, found.parent)) return rc;
  found.entry = FatEntry{};
  found.entry.first_cluster = root;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    if (i > 0) {
      if (const std::uint16_t rc = ReadDirectory(found.entry.first_cluster, found.parent))
        return rc;
    }
    // A name that has no stored form matches nothing, so the search below is skipped and the name
    // counts as not found.
    const auto wanted = StoreName(names[i]);
    bool hit = false;
    for (std::size_t k = 0; wanted && k < found.parent.entries.size(); ++k) {
      const std::uint8_t* e = found.parent.entries[k].bytes;
      if (EndsDirectory(e)) break;
      if (!SameName(e, *wanted)) continue;
      std::optional<FatEntry> entry = ParseEntry(e, g_.bits);
      if (!entry) continue;
      found.index = k;
      found.entry = std::move(*entry);
      found.entry.index = k;
      hit = true;
      break;
    }
    // For A, B, C a missing B gives kPathNotFound and a missing C gives kFileNotFound.
    if (!hit) return last ? kFileNotFound : kPathNotFound;
    if (!last && !found.entry.IsDirectory()) return kPathNotFound;
  }
  return kOk;
}

// Reads the directory that holds, or would hold, the last name of the path; that name itself need
// not exist. The root has no parent, so an empty path is refused.
std::uint16_t FatWriter::FindParent(const std::vector<std::string>& path, Directory& parent) {
  if (path.empty()) return kAccessDenied;
  Found found;
  const std::vector<std::string> up(path.begin(), path.end() - 1);
  const std::uint16_t rc = Find(up, found);
  // The last name searched for here is a directory in the middle of the caller's path, so its
  // absence is a path error.
  if (rc == kFileNotFound) return kPathNotFound;
  if (rc != kOk) return rc;
  if (!found.entry.IsDirectory()) return kPathNotFound;
  // With one name in the path, Find has already read the root as the parent.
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
    if (EndsDirectory(e)) break;
    std::optional<FatEntry> entry = ParseEntry(e, g_.bits);
    if (!entry) continue;
    // The index is the raw place in the directory, counting deleted and skipped entries, and so
    // can be larger than the position in the list.
    entry->index = k;
    entries.push_back(std::move(*entry));
  }
  return kOk;
}

// The entry is filled in even on failure, with the last part of the path that was found, so look
// at the code first.
std::uint16_t FatWriter::Lookup(const std::vector<std::string>& names, FatEntry& entry) {
  Found found;
  const std::uint16_t rc = Find(names, found);
  entry = found.entry;
  return rc;
}

// The offset of a file's entry, the same value that keys files_. The root and directories have
// none here.
std::optional<std::uint64_t> FatWriter::Slot(const std::vector<std::string>& names) {
  Found found;
  if (names.empty() || Find(names, found) != kOk || found.entry.IsDirectory()) return std::nullopt;
  return found.parent.entries[found.index].offset;
}

std::optional<std::array<char, 11>> FatWriter::Label() {
  Directory root;
  if (ReadDirectory(g_.RootChain(), root) != kOk) return std::nullopt;
  for (const Entry& entry : root.entries) {
    if (EndsDirectory(entry.bytes)) break;
    if (std::optional<std::array<char, 11>> label = LabelOf(entry.bytes)) return label;
  }
  return std::nullopt;
}

// Widened before multiplying: 200000 free clusters of 32768 bytes make 6553600000, which does not
// fit in 32 bits.
std::uint64_t FatWriter::FreeBytes() const {
  return std::uint64_t{fat_.free_clusters()} * g_.cluster_bytes;
}

// Everyone who has the file open gets the same object, so that its chain and size agree between
// them. The map holds weak pointers; an expired one is replaced by a new object read from the
// entry.
std::shared_ptr<FatFile> FatWriter::FileAt(const Entry& entry) {
  const auto it = files_.find(entry.offset);
  if (it != files_.end()) {
    if (std::shared_ptr<FatFile> open = it->second.lock()) return open;
  }
  // A chain that shares a cluster with another chain or a directory (a
  // cross-link) is damage too: writing to it, or freeing it, would change
  // another file.
  if (!census_.tried()) TakeCensus();
  auto file = std::make_shared<FatFile>();
  const std::uint32_t first = FirstCluster(entry.bytes, g_.bits);
  file->slot = entry.offset;
  file->first_cluster = first;
  file->size = Le32(entry.bytes + entry_field::kSize);
  // The chain must be exactly as long as the size needs. With 2048-byte clusters, 5000 bytes need
  // (5000 + 2047) / 2048 = 3, and an empty file needs 0. The sum is done in 64 bits because a size
  // near 4 GiB would wrap.
  file->damaged =
      !Chain(first, g_.clusters, file->chain) ||
      file->chain.size() != (std::uint64_t{file->size} + g_.cluster_bytes - 1) / g_.cluster_bytes;
  files_[entry.offset] = file;
  return file;
}

// Counts which chains claim each cluster, reading directories through ReadDirectory. That can drop
// kept directories, so callers must be working on copies of their own.
void FatWriter::TakeCensus() {
  census_.Take(
      fat_, g_.RootChain(),
      [this](const FatEntry& directory, std::vector<std::uint8_t>& bytes) {
        Directory dir;
        // A first cluster of 0 means the root, which may itself be a chain.
        if (ReadDirectory(directory.first_cluster == 0 ? g_.RootChain() : directory.first_cluster,
                          dir) != kOk)
          return false;
        bytes.resize(dir.entries.size() * kEntryBytes);
        for (std::size_t i = 0; i < dir.entries.size(); ++i)
          std::memcpy(&bytes[i * kEntryBytes], dir.entries[i].bytes, kEntryBytes);
        return true;
      },
      kCensusWindow, ClaimCensus::Walk::kEvery);
}

bool FatWriter::PutEntry(const Entry& entry) { return Put(entry.offset, entry.bytes, kEntryBytes); }

// Writes the file's first cluster and size into its entry, to be called after its chain or size
// changes. The entry is read afresh so that its other fields stay as they are, and Create depends
// on that read returning what it put just before.
bool FatWriter::UpdateEntry(FatFile& file, Stamp stamp) {
  std::uint8_t e[kEntryBytes];
  if (!store_.Read(file.slot, e, sizeof e)) return false;
  file.first_cluster = file.chain.empty() ? 0 : file.chain.front();
  SetFirstCluster(e, file.first_cluster, g_.bits);
  Set32(e + entry_field::kSize, file.size);
  if (stamp == Stamp::kTouch) {
    const DosStamp now = options_.now();
    Set16(e + entry_field::kTime, now.time);
    Set16(e + entry_field::kDate, now.date);
    e[entry_field::kAttribute] |= kAttrArchive;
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

// Sets index to the first deleted or never used entry, growing the directory when there is none.
// The caller's copy of the directory grows with it.
std::uint16_t FatWriter::FreeEntry(Directory& directory, std::size_t& index) {
  for (index = 0; index < directory.entries.size(); ++index) {
    const std::uint8_t* e = directory.entries[index].bytes;
    if (EndsDirectory(e) || e[0] == kDeleted) return kOk;
  }
  // A fixed root cannot grow; a subdirectory grows by a zeroed cluster.
  if (directory.first_cluster == 0 ||
      directory.entries.size() + g_.cluster_bytes / kEntryBytes > kMaxDirectoryEntries) {
    return kAccessDenied;
  }
  // Nor does one whose clusters something else claims too: its chain runs
  // into another's, or another's into it, and a cluster added at its end
  // would be added to that other chain as well.
  if (!census_.tried()) TakeCensus();
  for (const std::uint32_t c : directory.clusters) {
    if (census_.Shared(c)) return kAccessDenied;
  }
  if (!MakeRoom(1)) return kWriteFault;
  // Grow appends to this list, so the old length marks where the new cluster begins.
  const std::size_t had = directory.clusters.size();
  if (!fat_.Grow(directory.clusters, 1)) return kAccessDenied;
  // The kept copy does not list the new cluster, so writes to it would not be matched to this
  // directory.
  Reread(directory.first_cluster);
  // A zero first byte marks an entry as never used; without the clearing, old bytes in the cluster
  // would be read as entries.
  if (!ZeroClusters(directory.clusters, had, Holds::kDirectory)) return kWriteFault;
  index = directory.entries.size();
  for (std::uint32_t i = 0; i < g_.cluster_bytes; i += kEntryBytes) {
    Entry e;
    e.offset = g_.ClusterOffset(directory.clusters.back()) + i;
    directory.entries.push_back(e);
  }
  return kOk;
}

// Empties the file if it exists, keeping its entry, or else makes a new entry without clusters.
// Those who already have the file open see it emptied, as they share the object.
std::uint16_t FatWriter::Create(const std::vector<std::string>& path,
                                std::shared_ptr<FatFile>& file) {
  if (broken()) return kWriteFault;
  Directory parent;
  if (const std::uint16_t rc = FindParent(path, parent)) return rc;
  const auto name = StoreName(path.back());
  if (!name) return kAccessDenied;
  for (Entry& entry : parent.entries) {
    std::uint8_t* e = entry.bytes;
    if (EndsDirectory(e)) break;
    if (!HoldsName(e) || !SameName(e, *name)) continue;
    std::uint8_t& attribute = e[entry_field::kAttribute];
    if (attribute & (kAttrDirectory | kAttrVolume | kAttrReadOnly)) return kAccessDenied;
    // Emptied: its clusters go, its long name stays.
    file = FileAt(entry);
    // A damaged chain is let go without freeing what others may own.
    if (file->damaged) {
      file->chain.clear();
    } else {
      fat_.Free(file->chain, 0);
    }
    file->size = 0;
    file->damaged = false;
    // Hidden and system survive and archive is set: hidden (0x02) becomes 0x22.
    attribute = kAttrArchive | (attribute & (kAttrHidden | kAttrSystem));
    // The order matters. This entry still has the old first cluster and size, so it goes out first
    // for its attribute, and UpdateEntry then corrects the rest.
    if (!PutEntry(entry) || !UpdateEntry(*file, Stamp::kTouch)) return kWriteFault;
    return kOk;
  }
  std::size_t index = 0;
  if (const std::uint16_t rc = FreeEntry(parent, index)) return rc;
  Entry& entry = parent.entries[index];
  FillNewEntry(entry.bytes, *name, kAttrArchive, 0, g_.bits, options_.now());
  if (!PutEntry(entry)) return kWriteFault;
  // FileAt takes the first cluster and size from the entry's bytes, so they must be filled in by
  // now.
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
  if (!file->damaged) fat_.Free(file->chain, 0);
  // Others may still hold the object, so it is marked as removed. It leaves the map because a new
  // file may soon take the same slot.
  file->removed = true;
  files_.erase(file->slot);
  if (!RemoveEntry(entries, found.index)) return kWriteFault;
  return kOk;
}

bool FatWriter::RemoveLongName(std::vector<Entry>& entries, std::size_t index) {
  // The pieces of its long name lie just before it, last piece first.
  const std::uint8_t check = LongNameCheck(entries[index].bytes);
  // Walks back from the entry. For a name in three pieces at index 7, pieces 1, 2 and 3 lie at 6,
  // 5 and 4, and the mark on the one at 4 ends the walk. A piece with another checksum belongs to
  // another name and is left alone.
  for (std::size_t k = index; k-- > 0;) {
    std::uint8_t* e = entries[k].bytes;
    if (e[0] == kDeleted || !IsLongNamePiece(e) || e[entry_field::kLongNameCheck] != check) break;
    // Read before the next line overwrites the byte that holds the mark.
    const bool last_piece = (e[0] & kLastLongNamePiece) != 0;
    e[0] = kDeleted;
    if (!PutEntry(entries[k])) return false;
    if (last_piece) break;
  }
  return true;
}

// The long name goes first: its checksum is computed from the short name, whose first byte is
// about to change.
bool FatWriter::RemoveEntry(std::vector<Entry>& entries, std::size_t index) {
  if (!RemoveLongName(entries, index)) return false;
  entries[index].bytes[0] = kDeleted;
  return PutEntry(entries[index]);
}

// Renames or moves a file, replacing a file already at the new name. Directories are refused.
std::uint16_t FatWriter::Rename(const std::vector<std::string>& from,
                                const std::vector<std::string>& to) {
  if (broken()) return kWriteFault;
  Found source;
  if (const std::uint16_t rc = Find(from, source)) return rc;
  if (from.empty() || source.entry.IsDirectory()) return kAccessDenied;
  Directory parent;
  if (const std::uint16_t rc = FindParent(to, parent)) return rc;
  const auto name = StoreName(to.back());
  if (!name) return kAccessDenied;
  const std::uint64_t from_slot = source.parent.entries[source.index].offset;
  // The file at to, if there is one, gives up its entry and its clusters.
  std::optional<std::size_t> target;
  for (std::size_t k = 0; k < parent.entries.size(); ++k) {
    const std::uint8_t* e = parent.entries[k].bytes;
    if (EndsDirectory(e)) break;
    if (!HoldsName(e) || !SameName(e, *name)) continue;
    if (e[entry_field::kAttribute] & (kAttrDirectory | kAttrVolume | kAttrReadOnly))
      return kAccessDenied;
    target = k;
    break;
  }
  // Both paths name the same entry. Going on would free the file's own clusters as those of a
  // replaced file.
  if (target && parent.entries[*target].offset == from_slot) return kOk;
  // The moved entry keeps everything but its name: a plain 8.3 name, no
  // long name (the pieces of the one it had go) and none of the case
  // marks that other systems keep of the name it had.
  Entry moved = source.parent.entries[source.index];
  std::memcpy(moved.bytes, name->data(), name->size());
  moved.bytes[entry_field::kNameCase] = 0;
  std::size_t index = 0;
  if (target) {
    // The replaced file gives up its clusters and its long name, and the
    // moved entry takes its place.
    index = *target;
    std::shared_ptr<FatFile> old = FileAt(parent.entries[index]);
    if (!old->damaged) fat_.Free(old->chain, 0);
    old->removed = true;
    files_.erase(old->slot);
    if (!RemoveLongName(parent.entries, index)) return kWriteFault;
  } else if (source.parent.first_cluster == parent.first_cluster) {
    // Within one directory the entry is renamed where it lies, as DOS
    // renames, so that the rename needs no free entry.
    if (!RemoveLongName(source.parent.entries, source.index) || !PutEntry(moved))
      return kWriteFault;
    // The entry keeps its offset, so an open file stays under its old key in files_.
    return kOk;
  } else if (const std::uint16_t rc = FreeEntry(parent, index)) {
    return rc;
  }
  moved.offset = parent.entries[index].offset;
  if (!RemoveEntry(source.parent.entries, source.index) || !PutEntry(moved)) return kWriteFault;
  // An open file follows its entry to the new slot; otherwise its next UpdateEntry would write to
  // the entry just deleted.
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
  const auto name = StoreName(path.back());
  if (!name) return kAccessDenied;
  for (const Entry& entry : parent.entries) {
    if (EndsDirectory(entry.bytes)) break;
    // Any entry with this name stands in the way, be it a file or a directory.
    if (HoldsName(entry.bytes) && SameName(entry.bytes, *name)) return kAccessDenied;
  }
  // Two clusters are asked for at once: one for the new directory and one in case FreeEntry has to
  // grow the parent.
  if (!MakeRoom(2)) return kWriteFault;
  std::vector<std::uint32_t> chain;
  if (!fat_.Grow(chain, 1)) return kAccessDenied;
  std::size_t index = 0;
  if (const std::uint16_t rc = FreeEntry(parent, index)) {
    // Nothing points to the new cluster yet, so it can simply be given back.
    fat_.Free(chain, 0);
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
  // By FAT convention ".." holds 0 when the parent is the root, even where the root is a chain
  // with a cluster number.
  const std::uint32_t up = parent.first_cluster == g_.RootChain() ? 0 : parent.first_cluster;
  FillNewEntry(dots + kEntryBytes, dot, kAttrDirectory, up, g_.bits, now);
  std::vector<std::uint8_t> cluster(g_.cluster_bytes, 0);
  std::copy(std::begin(dots), std::end(dots), cluster.begin());
  if (!PutCluster(chain[0], 0, cluster.data(), cluster.size(), Holds::kDirectory))
    return kWriteFault;
  Entry& entry = parent.entries[index];
  FillNewEntry(entry.bytes, *name, kAttrDirectory, chain[0], g_.bits, now);
  if (!PutEntry(entry)) return kWriteFault;
  return kOk;
}

// Tells whether the image still matches what is held in memory: the table, the kept directories
// and the entries of open files.
bool FatWriter::Unchanged() {
  std::vector<ImageRange> kept;
  for (const auto& [first, directory] : directories_) {
    if (first == 0) {
      kept.push_back({g_.root_offset, g_.root_bytes});
    } else {
      for (const std::uint32_t c : directory.clusters)
        kept.push_back({g_.ClusterOffset(c), g_.cluster_bytes});
    }
  }
  // The entries of the files open, whose chains and sizes they keep.
  for (const auto& [slot, file] : files_) {
    // An expired file has no holder left, and FileAt would read its entry anew.
    if (!file.expired()) kept.push_back({slot, kEntryBytes});
  }
  return store_.SameImage() && fat_.Unchanged() && store_.SeenUnchanged(kept);
}

// Looks for changes made to the image from outside. With nothing pending the volume just becomes
// stale; with changes pending they are abandoned, since they were based on the old contents. As
// kOk is also returned for a stale volume, callers must look at stale_ as well.
std::uint16_t FatWriter::Examine() {
  if (broken()) return kWriteFault;
  if (stale_) return kOk;
  if (Unchanged()) return kOk;
  if (broken()) return kWriteFault;  // the image could not be read
  if (Dirty()) {
    store_.Abandon();
    return kWriteFault;
  }
  stale_ = true;
  return kOk;
}

// Unlike Examine, this gives up pending changes without comparing anything first.
std::uint16_t FatWriter::Intruded() {
  if (broken()) return kWriteFault;
  if (!Dirty()) return Examine();
  store_.Abandon();
  return kWriteFault;
}

// Examine runs before the first write, so that changes based on outdated contents are not put over
// someone else's.
std::uint16_t FatWriter::Commit() {
  if (broken()) return kWriteFault;
  if (const std::uint16_t rc = Examine()) return rc;
  if (stale_) return kOk;  // nothing of its own to commit
  // The table's changes go to the store before its commit so that they are part of it. The table
  // is told last, because after a failure its changes do not count as committed.
  if (!fat_.WriteChanges() || !store_.Commit()) return kWriteFault;
  fat_.Committed();
  return kOk;
}

}  // namespace disk
