// The FAT of a volume that is being written: one copy's bytes with their
// changes, the clusters allocated and freed since the last commit, and the
// count of free ones. The writer (fat_writer.h) allocates and frees
// through here, and has the changed sectors written to every copy of the
// FAT at each commit.
//
// The table is whole in memory for FAT12 and FAT16 (at most 128 KiB); for
// FAT32, whose FAT may take megabytes, in pages of 32 KiB read as they are
// needed, at most fat_pages of them besides those with changes not yet
// committed.
//
// Clusters freed since the last commit are not allocated again before the
// next one: the committed volume still has them in its files, and a
// rollback to it must find their bytes as they were. The lowest free
// clusters are allocated first, so files stay contiguous on a fresh
// volume.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk/cluster_runs.h"
#include "disk/fat_geometry.h"
#include "disk/fat_table.h"
#include "disk/image_store.h"

namespace disk {

class FatAllocation : public FatEntries {
 public:
  FatAllocation(ImageStore& store, const FatGeometry& geometry, std::size_t fat_pages);
  FatAllocation(const FatAllocation&) = delete;
  FatAllocation& operator=(const FatAllocation&) = delete;

  // Reads the table (FAT12, FAT16) and counts its free clusters. "" or why
  // not.
  std::string Load();

  const FatCodec& codec() const override { return codec_; }
  std::uint32_t clusters() const override { return g_.clusters; }
  // False when the table's page cannot be read (the store is broken then).
  bool Get(std::uint32_t cluster, std::uint32_t& value) override;
  // Decoded from the table in memory, a page at a time for FAT32.
  bool GetRun(std::uint32_t first, std::uint32_t count, std::uint32_t* values) override;
  // The value of entry cluster; a page that cannot be read reads as
  // clusters in use that lead nowhere.
  std::uint32_t Value(std::uint32_t cluster);
  void Set(std::uint32_t cluster, std::uint32_t value);

  // Adds count clusters to the end of chain (the lowest free first), fresh
  // until the next commit; false when the volume has not that many.
  bool Grow(std::vector<std::uint32_t>& chain, std::uint32_t count);
  // Frees the clusters of chain from keep on, ending it after them.
  void Free(std::vector<std::uint32_t>& chain, std::size_t keep);
  // Clusters that can be allocated now: the free ones, less those freed
  // since the last commit.
  std::uint32_t Allocatable() const { return free_ - freed_count_; }
  // Whether count clusters cannot be allocated now but could after a
  // commit, which lets the clusters freed since the last one go.
  bool NeedsCommitFor(std::uint32_t count) const {
    return Allocatable() < count && freed_count_ > 0;
  }
  // Whether cluster was allocated since the last commit: the committed
  // volume does not use it.
  bool IsFresh(std::uint32_t cluster) const { return fresh_.Contains(cluster); }
  std::uint32_t free_clusters() const { return free_; }

  // Puts the changed sectors into every copy of the FAT, and the FAT32
  // FSInfo sector's free count and next-free hint, through the store (for
  // its commit). False when that fails.
  bool WriteChanges();
  // The store committed: the changes are the volume's now, and the
  // clusters freed since the last commit may be allocated again.
  void Committed();
  // Whether it holds changes not yet committed.
  bool Dirty() const;
  // Whether the image still holds the FAT as this table last read or
  // committed it, in the pages it keeps in memory (FAT12 and FAT16: all of
  // it); false also once a page read again held something else than when
  // it was let go, and when the image cannot be read.
  bool Unchanged();

 private:
  std::uint8_t* FatAt(std::size_t at);

  ImageStore& store_;
  FatGeometry g_;
  FatCodec codec_;
  std::size_t fat_pages_;
  static constexpr std::size_t kFatPageBytes = 32 << 10;
  struct FatPage {
    std::vector<std::uint8_t> bytes;
    std::uint64_t used = 0;  // when it was last used (clock_)
    bool dirty = false;      // holds changes not yet committed
  };
  std::vector<std::uint8_t> fat_;         // FAT12, FAT16: one copy, whole
  std::map<std::size_t, FatPage> pages_;  // FAT32: by page number
  std::uint64_t clock_ = 0;
  std::vector<std::uint8_t> unreadable_page_;  // what a page that cannot be read reads as
  std::size_t length_ = 0;                     // of one copy, whole sectors
  std::vector<bool> dirty_;                    // by sector of the copy
  // Allocated and freed since the last commit, as runs of clusters: what
  // one piece of work changes, not a bit for every cluster of the volume.
  ClusterRuns fresh_;
  ClusterRuns freed_;
  std::uint32_t free_ = 0;         // free clusters
  std::uint32_t freed_count_ = 0;  // of them, freed since the last commit
  std::uint32_t lowest_free_ = 2;  // no cluster below is allocatable
  // Hashes of what the image holds in each page of the active copy (32 KiB,
  // FAT12 and FAT16 too), as last read or committed; 0 for one not read.
  std::vector<std::uint64_t> page_hashes_;
  bool changed_ = false;  // a page read again held something else
  // The bytes of page number page of the active copy, in memory.
  const std::uint8_t* PageBytes(std::size_t page);
  std::size_t PageLength(std::size_t page) const {
    return std::min(kFatPageBytes, length_ - page * kFatPageBytes);
  }
};

}  // namespace disk
