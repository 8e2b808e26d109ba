/*
 * Edits a volume's FAT in memory and hands its changed sectors to the store for each commit. Load
 * comes first: it sizes the table and counts the free clusters. Grow and Free change entries
 * through Set, which marks their sectors in dirty_; WriteChanges puts those sectors out, and
 * Committed, called once the store has committed, clears the marks and releases the freed
 * clusters. The page hashes follow what the image holds, not the pending changes, so Unchanged can
 * tell another program's write from this table's own.
 */
#include "disk/fat_allocation.h"

#include <algorithm>

#include "disk/content_hash.h"
#include "disk/little_endian.h"

namespace disk {
namespace {

// The FSInfo sector's marks and hints.
constexpr std::uint32_t kFsInfoLead = 0x41615252;
constexpr std::uint32_t kFsInfoStruct = 0x61417272;
constexpr std::size_t kFsInfoStructAt = 484;
constexpr std::size_t kFsInfoFreeAt = 488;
constexpr std::size_t kFsInfoNextAt = 492;

}  // namespace

FatAllocation::FatAllocation(ImageStore& store, const FatGeometry& geometry, std::size_t fat_pages)
    : store_(store), g_(geometry), codec_(geometry.bits), fat_pages_(fat_pages) {}

std::string FatAllocation::Load() {
  const std::uint64_t needed = codec_.TableBytes(g_.clusters);
  // Rounds up to whole sectors: 1073 bytes needed, in sectors of 512, give (1073 + 511) / 512 *
  // 512 = 1536.
  const std::uint64_t bytes = (needed + g_.sector_bytes - 1) / g_.sector_bytes * g_.sector_bytes;
  if (bytes > g_.fat_bytes) return "the FAT is too small for its clusters";
  length_ = static_cast<std::size_t>(bytes);
  page_hashes_.assign((length_ + kFatPageBytes - 1) / kFatPageBytes, 0);
  if (g_.bits != 32) {
    fat_.assign(length_, 0);
    if (!store_.Read(g_.ActiveFatOffset(), fat_.data(), fat_.size()))
      return "its FAT cannot be read";
    for (std::size_t page = 0; page < page_hashes_.size(); ++page)
      page_hashes_[page] = ContentHash(&fat_[page * kFatPageBytes], PageLength(page));
  }
  dirty_.assign(length_ / g_.sector_bytes, false);
  fresh_.clear();
  freed_.clear();
  std::uint64_t free = 0;
  if (!CountFree(*this, free, lowest_free_)) return "its FAT cannot be read";
  free_ = static_cast<std::uint32_t>(free);
  return "";
}

// Finds byte at of the table, loading its page first for FAT32: byte 40000 is byte 7232 of page 1.
// For FAT32 the pointer reaches only to the end of that page, and a later call may drop the page,
// so it must be used before the next call.
std::uint8_t* FatAllocation::FatAt(std::size_t at) {
  if (g_.bits != 32) return &fat_[at];
  const std::size_t page = at / kFatPageBytes;
  auto it = pages_.find(page);
  if (it == pages_.end()) {
    // Room for one more: the page used longest ago goes, unless it holds
    // changes not yet committed.
    while (pages_.size() >= fat_pages_) {
      auto oldest = pages_.end();
      for (auto p = pages_.begin(); p != pages_.end(); ++p) {
        if (!p->second.dirty && (oldest == pages_.end() || p->second.used < oldest->second.used))
          oldest = p;
      }
      if (oldest == pages_.end()) break;  // all hold changes
      pages_.erase(oldest);
    }
    FatPage fresh;
    fresh.bytes.resize(std::min(kFatPageBytes, length_ - page * kFatPageBytes));
    // A FAT that cannot be read reads as clusters in use that lead nowhere,
    // and is not kept (the store is broken then, and every change fails).
    if (!store_.Read(g_.ActiveFatOffset() + page * kFatPageBytes, fresh.bytes.data(),
                     fresh.bytes.size())) {
      unreadable_page_.assign(kFatPageBytes, 0xFF);
      return &unreadable_page_[at % kFatPageBytes];
    }
    // A page read again holds what it held when it was let go, unless
    // another program wrote it since.
    const std::uint64_t hash = ContentHash(fresh.bytes.data(), fresh.bytes.size());
    // A hash of 0 marks a page not read before, with nothing to compare. The old hash is replaced
    // next, so changed_ has to keep the finding.
    if (page_hashes_[page] != 0 && page_hashes_[page] != hash) changed_ = true;
    page_hashes_[page] = hash;
    it = pages_.emplace(page, std::move(fresh)).first;
  }
  it->second.used = ++clock_;
  return &it->second.bytes[at % kFatPageBytes];
}

std::uint32_t FatAllocation::Value(std::uint32_t cluster) {
  return codec_.Decode(cluster, FatAt(static_cast<std::size_t>(codec_.Offset(cluster))));
}

bool FatAllocation::Get(std::uint32_t cluster, std::uint32_t& value) {
  // Clusters are numbered from 2: with 100 of them the last is 101, and 102 is refused.
  if (cluster >= g_.clusters + 2) return false;
  value = Value(cluster);
  return !store_.broken();
}

bool FatAllocation::GetRun(std::uint32_t first, std::uint32_t count, std::uint32_t* values) {
  const std::uint32_t end = g_.clusters + 2;
  // Compares count with the entries left instead of adding it to first, since that sum could
  // overflow.
  if (first < 2 || first > end || count > end - first) return false;
  if (g_.bits != 32) {
    // With count 0, first may be one past the last cluster, where fat_ may have no byte to point
    // to.
    if (count != 0) codec_.DecodeRun(first, count, &fat_[codec_.Offset(first)], values);
    return !store_.broken();
  }
  // A page at a time: a four-byte entry never straddles two.
  while (count > 0) {
    const auto at = static_cast<std::size_t>(codec_.Offset(first));
    // Entries left in this page: from cluster 8190, at byte 32760, there are 2, so a run of 5
    // takes 2 here and 3 from the next page.
    const auto in_page = static_cast<std::uint32_t>((kFatPageBytes - at % kFatPageBytes) / 4);
    const std::uint32_t n = std::min(count, in_page);
    codec_.DecodeRun(first, n, FatAt(at), values);
    first += n;
    values += n;
    count -= n;
  }
  return !store_.broken();
}

void FatAllocation::Set(std::uint32_t cluster, std::uint32_t value) {
  const auto at = static_cast<std::size_t>(codec_.Offset(cluster));
  codec_.Encode(cluster, FatAt(at), value);
  // Keeps FatAt from dropping the page, which holds the only copy of the change until
  // WriteChanges.
  if (g_.bits == 32) pages_[at / kFatPageBytes].dirty = true;
  dirty_[at / g_.sector_bytes] = true;
  // A FAT12 entry can straddle two sectors: that of cluster 341 takes bytes 511 and 512, so with
  // 512-byte sectors both 0 and 1 are marked.
  dirty_[(at + codec_.Span() - 1) / g_.sector_bytes] = true;
}

bool FatAllocation::Grow(std::vector<std::uint32_t>& chain, std::uint32_t count) {
  if (count == 0) return true;
  if (Allocatable() < count) return false;
  std::uint32_t c = lowest_free_;
  std::uint32_t taken = 0;
  // Never past the last cluster: a FAT that could not be read (the store
  // is broken then) reads as clusters in use.
  for (; taken < count && c < g_.clusters + 2 && !store_.broken(); ++c) {
    // A cluster freed since the last commit has the value 0 too, so freed_ must be asked as well.
    if (Value(c) != 0 || freed_.Contains(c)) continue;
    Set(c, codec_.EndMark());
    // Growing {5} by two with 7 and 8 free links 5 to 7, then 7 to 8; the newest cluster already
    // carries the end mark.
    if (!chain.empty()) Set(chain.back(), c);
    chain.push_back(c);
    fresh_.Insert(c);
    --free_;
    ++taken;
  }
  // Everything passed over is in use or waits in freed_, so no cluster below c is allocatable.
  lowest_free_ = c;
  return taken == count;
}

// With {5, 7, 8} and keep 1, entries 7 and 8 become 0 and 5 gets the end mark; keep 0 leaves the
// chain empty.
void FatAllocation::Free(std::vector<std::uint32_t>& chain, std::size_t keep) {
  for (std::size_t i = keep; i < chain.size(); ++i) {
    const std::uint32_t c = chain[i];
    Set(c, 0);
    ++free_;
    if (fresh_.Erase(c)) {
      // Free at the last commit too: it may be used again at once.
      lowest_free_ = std::min(lowest_free_, c);
    } else if (freed_.Insert(c)) {
      // Rises along with free_, so Allocatable() stays the same until the commit.
      ++freed_count_;
    }
  }
  chain.resize(std::min(keep, chain.size()));
  if (!chain.empty()) Set(chain.back(), codec_.EndMark());
}

bool FatAllocation::WriteChanges() {
  const std::uint32_t sector = g_.sector_bytes;
  const bool changed = std::find(dirty_.begin(), dirty_.end(), true) != dirty_.end();
  for (std::size_t s = 0; s < dirty_.size(); ++s) {
    if (!dirty_[s]) continue;
    for (std::uint32_t copy = 0; copy < g_.fats; ++copy) {
      // Changed FAT32 pages are still in memory, so FatAt reads nothing here. The marks stay set
      // until Committed, and a repeated call writes the same sectors again.
      if (!store_.Write(g_.fat_offset + copy * g_.fat_bytes + s * sector, FatAt(s * sector), sector,
                        ImageStore::Kind::kMetadata))
        return false;
    }
  }
  if (changed && g_.bits == 32 && g_.fsinfo_offset != 0) {
    // The FSInfo sector's free count and next-free hint, where it is one.
    std::vector<std::uint8_t> info(sector);
    if (!store_.Read(g_.fsinfo_offset, info.data(), info.size())) return false;
    if (sector >= 512 && Le32(&info[0]) == kFsInfoLead &&
        Le32(&info[kFsInfoStructAt]) == kFsInfoStruct) {
      Set32(&info[kFsInfoFreeAt], free_);
      // Once lowest_free_ has run past the last cluster there is none to name, and the hint is
      // written as unknown.
      Set32(&info[kFsInfoNextAt], lowest_free_ < g_.clusters + 2 ? lowest_free_ : 0xFFFFFFFF);
      if (!store_.Write(g_.fsinfo_offset, info.data(), info.size(), ImageStore::Kind::kMetadata))
        return false;
    }
  }
  return true;
}

const std::uint8_t* FatAllocation::PageBytes(std::size_t page) {
  if (g_.bits != 32) return &fat_[page * kFatPageBytes];
  return &pages_.at(page).bytes[0];
}

bool FatAllocation::Dirty() const {
  return std::find(dirty_.begin(), dirty_.end(), true) != dirty_.end();
}

bool FatAllocation::Unchanged() {
  if (changed_) return false;
  std::vector<std::uint8_t> now;
  for (std::size_t page = 0; page < page_hashes_.size(); ++page) {
    if (g_.bits == 32 && pages_.count(page) == 0) continue;
    now.resize(PageLength(page));
    if (!store_.ReadImage(g_.ActiveFatOffset() + page * kFatPageBytes, now.data(), now.size()))
      return false;
    // Compares with the hash and not with the bytes in memory, which may hold changes not yet
    // committed.
    if (ContentHash(now.data(), now.size()) != page_hashes_[page]) return false;
  }
  return true;
}

void FatAllocation::Committed() {
  // The image holds the table as memory does now.
  const std::size_t sectors_per_page = kFatPageBytes / g_.sector_bytes;
  // The hashes come before the marks are cleared, because dirty_ picks the pages to hash again.
  // With 512-byte sectors, page 1 covers marks 64 to 127.
  for (std::size_t page = 0; page < page_hashes_.size(); ++page) {
    if (g_.bits == 32 && pages_.count(page) == 0) continue;
    const auto from = dirty_.begin() + static_cast<std::ptrdiff_t>(page * sectors_per_page);
    const auto to = dirty_.begin() + static_cast<std::ptrdiff_t>(
                                         std::min(dirty_.size(), (page + 1) * sectors_per_page));
    if (std::find(from, to, true) != to)
      page_hashes_[page] = ContentHash(PageBytes(page), PageLength(page));
  }
  std::fill(dirty_.begin(), dirty_.end(), false);
  for (auto& [page, held] : pages_) held.dirty = false;
  fresh_.clear();
  // Must precede the clearing of freed_: with 7 to 9 freed and lowest_free_ at 20, the next Grow
  // has to start at 7.
  if (!freed_.empty()) lowest_free_ = std::min(lowest_free_, freed_.Lowest());
  freed_.clear();
  freed_count_ = 0;
}

}  // namespace disk
