/*
 * Reads are built in layers: bytes from the image, then those of held_, then those of staged_, so
 * a later layer hides an earlier one. Writes collect as whole sectors in held_ or staged_, or go
 * straight to the image through WriteFree, and Commit flushes the two maps, syncs, and wipes the
 * journal's head. Alongside this, seen_ carries hashes of what the image should hold, which the
 * write paths update or drop so that SeenUnchanged reports other programs' writes rather than the
 * store's own. A failed host call goes through Fail, which sets broken_, and the public calls here
 * test that flag before they touch io_.
 */
#include "disk/image_store.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <set>

#include "disk/content_hash.h"
#include "disk/little_endian.h"
#include "disk/undo_journal.h"

namespace disk {
namespace {

using undo_journal::AddToRuns;
using undo_journal::Agree;
using undo_journal::InRuns;
using undo_journal::kHead;
using undo_journal::kHeadChecked;
using undo_journal::kMark;

}  // namespace

std::string JournalPath(const std::string& image_path, int partition) {
  return image_path + (partition != 0 ? "." + std::to_string(partition) : "") + ".undo";
}

ImageStore::ImageStore(std::unique_ptr<ImageIo> io, std::uint32_t sector_bytes,
                       std::uint64_t boot_offset)
    : io_(std::move(io)), sector_bytes_(sector_bytes), boot_offset_(boot_offset) {
  // Commit numbers differ from run to run, so that the records of an
  // earlier run's commit left further on in the journal never pass for
  // this run's.
  std::random_device random;
  // The first draw is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
  // undefined. The second draw fills the low half.
  commit_ = (std::uint64_t{random()} << 32) ^ random();
}

ImageStore::~ImageStore() {
  // Only a journal known to hold no mark goes: one this store put right or
  // found without one, and has not started since.
  if (recovered_ && !broken_ && !journal_started_) io_->RemoveJournal();
}

void ImageStore::AppendHead(std::vector<std::uint8_t>& out) const {
  // The head may be appended to bytes already in out, so its hash is taken from this position and
  // not from the start of the vector. The hash comes last and covers the first kHeadChecked bytes
  // of the head.
  const std::size_t at = out.size();
  out.insert(out.end(), kMark, kMark + sizeof kMark);
  AppendLe(out, commit_, 8);
  AppendLe(out, identity_.device, 8);
  AppendLe(out, identity_.inode, 8);
  AppendLe(out, identity_.birth, 8);
  AppendLe(out, identity_.size, 8);
  AppendLe(out, boot_hash_, 8);
  AppendLe(out, ContentHash(&out[at], kHeadChecked), 8);
}

template <typename Piece>
bool ImageStore::EachSectorPiece(std::uint64_t offset, std::size_t count, Piece piece) const {
  const std::uint64_t end = offset + count;
  // The start is rounded down to a sector boundary and each piece is clipped to the range. With
  // 512-byte sectors, offset 700 and count 1000 give the pieces [700, 1024), [1024, 1536) and
  // [1536, 1700).
  for (std::uint64_t sector = offset / sector_bytes_ * sector_bytes_; sector < end;
       sector += sector_bytes_) {
    if (!piece(sector, std::max(offset, sector), std::min(end, sector + sector_bytes_))) {
      return false;
    }
  }
  return true;
}

template <typename SectorMap, typename Copy>
void ImageStore::EachOverlap(SectorMap& sectors, std::uint64_t offset, std::size_t count,
                             Copy copy) const {
  const std::uint64_t end = offset + count;
  auto it = sectors.upper_bound(offset);
  // upper_bound finds the first sector that starts after offset, so the one before it may still
  // reach into the range. If it ends too early, the from < to test drops it: for offset 1100 and a
  // 512-byte sector at 0, from is 1100 and to is 512.
  if (it != sectors.begin()) --it;
  for (; it != sectors.end() && it->first < end; ++it) {
    const std::uint64_t from = std::max(offset, it->first);
    const std::uint64_t to = std::min(end, it->first + sector_bytes_);
    if (from < to) copy(it->second.data() + (from - it->first), from - offset, to - from);
  }
}

void ImageStore::Overlay(const Sectors& sectors, std::uint64_t offset, std::uint8_t* out,
                         std::size_t count) const {
  EachOverlap(sectors, offset, count,
              [out](const std::uint8_t* kept, std::uint64_t at, std::uint64_t n) {
                std::memcpy(out + at, kept, n);
              });
}

// The maps hold whole sectors only, so a write of part of a sector must first fetch the rest from
// the image. A write that covers the sector skips that read. The entry is added only after the
// read succeeds, so a failure leaves no half-filled sector in the map.
bool ImageStore::Keep(Sectors& sectors, std::size_t& kept_bytes, std::uint64_t sector,
                      std::uint64_t from, std::uint64_t to, const std::uint8_t* bytes) {
  auto it = sectors.find(sector);
  if (it == sectors.end()) {
    std::vector<std::uint8_t> whole(sector_bytes_);
    if ((from != sector || to != sector + sector_bytes_) &&
        !io_->Read(sector, whole.data(), whole.size())) {
      return Fail();
    }
    it = sectors.emplace(sector, std::move(whole)).first;
    kept_bytes += sector_bytes_;
  }
  std::memcpy(it->second.data() + (from - sector), bytes, to - from);
  return true;
}

// When this is true, the overlays alone fill the whole buffer, and the callers leave out the host
// read. One sector missing from both maps is enough to make it false.
bool ImageStore::InMemory(std::uint64_t offset, std::size_t count) const {
  if (held_.empty() && staged_.empty()) return false;
  return EachSectorPiece(offset, count, [this](std::uint64_t sector, std::uint64_t, std::uint64_t) {
    return held_.count(sector) != 0 || staged_.count(sector) != 0;
  });
}

bool ImageStore::Read(std::uint64_t offset, void* buffer, std::size_t count) {
  if (broken_) return false;
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (!InMemory(offset, count) && !io_->Read(offset, buffer, count)) return Fail();
  if (!held_.empty()) Overlay(held_, offset, out, count);
  if (!staged_.empty()) Overlay(staged_, offset, out, count);
  return true;
}

bool ImageStore::ReadData(std::uint64_t offset, void* buffer, std::size_t count) {
  if (broken_) return false;
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (!InMemory(offset, count)) {
    if (!io_->Read(offset, buffer, count)) return Fail();
    // This has to come before the overlays: the hashes are meant for the image's own bytes, and
    // after the overlays out may contain uncommitted changes.
    SeeCommitted(offset, out, count);
  }
  if (!held_.empty()) Overlay(held_, offset, out, count);
  if (!staged_.empty()) Overlay(staged_, offset, out, count);
  return true;
}

bool ImageStore::ReadKept(std::uint64_t offset, void* buffer, std::size_t count) {
  if (broken_) return false;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint64_t first = offset / sector_bytes_ * sector_bytes_;
  const std::uint64_t end = offset + count;
  // A sector in any of the three maps will do, since the overlays below draw on all of them.
  const bool whole =
      EachSectorPiece(offset, count, [this](std::uint64_t sector, std::uint64_t, std::uint64_t) {
        return kept_.count(sector) != 0 || held_.count(sector) != 0 || staged_.count(sector) != 0;
      });
  if (!whole) {
    // The whole sectors of the range, from the image, kept.
    const std::uint64_t last = (end + sector_bytes_ - 1) / sector_bytes_ * sector_bytes_;
    // The read is widened to sector boundaries, because kept_ and seen_ work in whole sectors.
    // With 512-byte sectors, offset 700 and count 1000 read [512, 2048), which is 1536 bytes.
    std::vector<std::uint8_t> bytes(last - first);
    if (!io_->Read(first, bytes.data(), bytes.size())) return Fail();
    See(first, bytes.data(), bytes.size());
    // Past the bound the whole map is dropped, with no choice of single sectors. It must happen
    // before the new sectors go in, because the overlay below takes this range from kept_. A
    // single read larger than the bound is therefore still kept whole.
    if (kept_.size() * sector_bytes_ + bytes.size() > kKeptBytes) kept_.clear();
    for (std::uint64_t sector = first; sector < last; sector += sector_bytes_) {
      const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(sector - first);
      kept_.try_emplace(sector, at, at + sector_bytes_);
    }
  }
  Overlay(kept_, offset, out, count);
  if (!held_.empty()) Overlay(held_, offset, out, count);
  if (!staged_.empty()) Overlay(staged_, offset, out, count);
  return true;
}

void ImageStore::Forget(std::uint64_t offset, std::size_t count) {
  if (kept_.empty()) return;
  auto it = kept_.upper_bound(offset);
  if (it != kept_.begin()) --it;
  while (it != kept_.end() && it->first < offset + count) {
    // The sector found by stepping back may end at or before offset, and then it stays. Erasing
    // returns the next iterator, so the loop goes on without using an invalid one.
    it = it->first + sector_bytes_ > offset ? kept_.erase(it) : std::next(it);
  }
}

bool ImageStore::Write(std::uint64_t offset, const void* buffer, std::size_t count, Kind kind) {
  if (broken_ || foreign_left_) return false;
  // Held in memory, also a sector journaled earlier in the commit: the
  // journal learns what it is to hold before it is written again.
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  const bool done = EachSectorPiece(
      offset, count, [&](std::uint64_t sector, std::uint64_t from, std::uint64_t to) {
        // A sector is charged to pinned_bytes_ only the first time it is pinned, also when it was
        // already held as file data. From then on it counts as metadata, even if file data is
        // written to it later.
        if (kind == Kind::kMetadata && pinned_.insert(sector).second)
          pinned_bytes_ += sector_bytes_;
        return Keep(held_, held_bytes_, sector, from, to, in + (from - offset));
      });
  if (!done) return false;
  // The difference is the file data held, so data and metadata each have a bound of kHeldBytes.
  // With 512-byte sectors that is 2048 sectors each, and the 2049th of either kind causes the
  // spill.
  if (held_bytes_ - pinned_bytes_ > kHeldBytes || pinned_bytes_ > kHeldBytes) return Spill(false);
  return true;
}

bool ImageStore::WriteFree(std::uint64_t offset, const void* buffer, std::size_t count) {
  if (broken_ || foreign_left_) return false;
  // Both go before the write: the kept bytes and the remembered hashes of the sectors touched
  // would no longer match the image, and SeenUnchanged would take the store's own write for
  // another program's.
  Forget(offset, count);
  Unsee(offset, count);
  if (!io_->Write(offset, buffer, count)) return Fail();
  // Commit syncs the image only when this is set, so a write that left it out could be reported as
  // committed without being synced.
  written_ = true;
  // A staged sector written over this way (its cluster freed and taken
  // again) keeps the new bytes, so that the commit does not put back old.
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  EachOverlap(staged_, offset, count, [in](std::uint8_t* kept, std::uint64_t at, std::uint64_t n) {
    std::memcpy(kept, in + at, n);
  });
  return true;
}

bool ImageStore::Stage(std::uint64_t offset, const void* buffer, std::size_t count) {
  if (broken_ || foreign_left_) return false;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  const bool done = EachSectorPiece(
      offset, count, [&](std::uint64_t sector, std::uint64_t from, std::uint64_t to) {
        return Keep(staged_, staged_bytes_, sector, from, to, in + (from - offset));
      });
  if (!done) return false;
  // Past the bound everything staged goes out, not just the newest sector. These sectors need no
  // journal record, so this can happen in the middle of a transaction.
  if (staged_bytes_ > kStagedBytes) return WriteStaged();
  return true;
}

// Gathers neighbouring sectors into one buffer and writes it at a gap, at the last sector, or once
// it reaches kPieceBytes (512 sectors of 512 bytes). This relies on the map giving its sectors in
// ascending order. Hashes in seen_ are refreshed only after the write has succeeded.
bool ImageStore::WriteRuns(const Sectors& sectors) {
  std::vector<std::uint8_t> run;
  std::uint64_t run_at = 0;
  for (auto it = sectors.begin(); it != sectors.end(); ++it) {
    if (run.empty()) run_at = it->first;
    run.insert(run.end(), it->second.begin(), it->second.end());
    const auto next = std::next(it);
    if (next == sectors.end() || next->first != it->first + sector_bytes_ ||
        run.size() >= kPieceBytes) {
      if (!io_->Write(run_at, run.data(), run.size())) return Fail();
      for (std::size_t at = 0; at < run.size(); at += sector_bytes_) Wrote(run_at + at, &run[at]);
      run.clear();
    }
  }
  return true;
}

// hashes must run parallel to sectors, and first remembers the index at which the current run
// began. For sectors 0, 512 and 2048, the second run starts with first at 2, so its only sector is
// checked against hashes[2]. A mismatch returns false and leaves the store usable, while a failed
// read breaks it.
bool ImageStore::StillHolds(const Sectors& sectors, const std::vector<std::uint64_t>& hashes) {
  std::vector<std::uint8_t> run;
  std::uint64_t run_at = 0;
  std::size_t first = 0, index = 0;
  for (auto it = sectors.begin(); it != sectors.end(); ++it, ++index) {
    if (run.empty()) {
      run_at = it->first;
      first = index;
    }
    run.resize(run.size() + sector_bytes_);
    const auto next = std::next(it);
    if (next == sectors.end() || next->first != it->first + sector_bytes_ ||
        run.size() >= kPieceBytes) {
      if (!io_->Read(run_at, run.data(), run.size())) return Fail();
      for (std::size_t at = 0; at < run.size(); at += sector_bytes_) {
        if (ContentHash(&run[at], sector_bytes_) != hashes[first + at / sector_bytes_])
          return false;
      }
      run.clear();
    }
  }
  return true;
}

// Unlike Wrote, which only updates hashes already there, this adds an entry to seen_ for every
// staged sector. The staged bytes are let go only after they have been written.
bool ImageStore::WriteStaged() {
  if (staged_.empty()) return true;
  kept_.clear();
  if (!WriteRuns(staged_)) return false;
  // What the volume keeps of its new directories is the store's own
  // writing, as the image holds it now: looked at like what it read.
  for (const auto& [sector, bytes] : staged_)
    seen_[sector] = ContentHash(bytes.data(), bytes.size());
  written_ = true;
  staged_.clear();
  staged_bytes_ = 0;
  return true;
}

bool ImageStore::Journaled(std::uint64_t sector) const { return InRuns(journaled_, sector); }

void ImageStore::MarkJournaled(std::uint64_t sector) {
  AddToRuns(journaled_, sector, sector_bytes_);
}

bool ImageStore::Commit() {
  if (broken_) return false;
  kept_.clear();
  // Both maps must reach the image before the sync below, so that one sync covers them.
  if (!WriteStaged() || !Spill(true)) return false;
  if (written_ && !io_->Sync()) return Fail();
  // The mark may go only once the image is synced. Wiped earlier, a power cut could leave new
  // contents half written with nothing to undo them by. Overwriting the head is enough, and the
  // records behind it stay where they are.
  if (journal_started_) {
    const std::uint8_t wiped[kHead] = {};
    if (!io_->WriteJournal(0, wiped, sizeof wiped) || !io_->SyncJournal()) return Fail();
  }
  // Reached only when every step has succeeded. What is cleared describes a single transaction,
  // since the contents just committed are the old contents of the next one. seen_ is left alone,
  // because looking for other programs' changes goes on across commits.
  written_ = false;
  journal_started_ = false;
  journaled_.clear();
  ours_.clear();
  ForgetSources();
  return true;
}

void ImageStore::Wrote(std::uint64_t sector, const std::uint8_t* bytes) {
  const auto it = seen_.find(sector);
  if (it != seen_.end()) it->second = ContentHash(bytes, sector_bytes_);
}

// A write here may cover only part of a sector, and the hash of the whole cannot be worked out
// from that, so every sector touched is forgotten.
void ImageStore::Unsee(std::uint64_t offset, std::size_t count) {
  if (seen_.empty()) return;
  auto it = seen_.upper_bound(offset);
  if (it != seen_.begin()) --it;
  while (it != seen_.end() && it->first < offset + count) {
    it = it->first + sector_bytes_ > offset ? seen_.erase(it) : std::next(it);
  }
}

void ImageStore::See(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
  // The start is rounded up here, and the loop stops before a sector that is cut off, because a
  // hash needs the whole sector. With 512-byte sectors, offset 700 and count 1500 take in only the
  // sectors at 1024 and 1536.
  const std::uint64_t first = (offset + sector_bytes_ - 1) / sector_bytes_ * sector_bytes_;
  for (std::uint64_t sector = first; sector + sector_bytes_ <= offset + count;
       sector += sector_bytes_) {
    const std::uint64_t hash = ContentHash(bytes + (sector - offset), sector_bytes_);
    const auto [it, fresh] = seen_.try_emplace(sector, hash);
    // The new hash replaces the old one just below, so changed_ is the only trace of the
    // difference. A later look that matches does not clear it.
    if (!fresh && it->second != hash) changed_ = true;
    it->second = hash;
  }
}

bool ImageStore::ReadSeen(std::uint64_t offset, void* buffer, std::size_t count) {
  if (broken_) return false;
  if (!io_->Read(offset, buffer, count)) return Fail();
  // Hashed before the overlays, or the store's uncommitted changes would be remembered as the
  // image's contents.
  See(offset, static_cast<const std::uint8_t*>(buffer), count);
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (!held_.empty()) Overlay(held_, offset, out, count);
  if (!staged_.empty()) Overlay(staged_, offset, out, count);
  return true;
}

bool ImageStore::ReadImage(std::uint64_t offset, void* buffer, std::size_t count) {
  if (broken_) return false;
  return io_->Read(offset, buffer, count) || Fail();
}

// First narrows seen_ and kept_ to the ranges, then reads the remaining sectors again and compares
// hashes. The narrowing lasts even when the answer is false. With no ranges nothing is left to
// read, and the answer depends on changed_ alone.
bool ImageStore::SeenUnchanged(const std::vector<ImageRange>& ranges) {
  if (broken_) return false;
  // Only what lies in the ranges is kept on.
  std::map<std::uint64_t, std::uint64_t> kept;
  for (const ImageRange& range : ranges) {
    auto it = seen_.upper_bound(range.offset);
    if (it != seen_.begin()) --it;
    for (; it != seen_.end() && it->first < range.offset + range.bytes; ++it) {
      if (it->first + sector_bytes_ > range.offset) kept.insert(*it);
    }
  }
  seen_.swap(kept);
  // A sector no longer looked at is no longer kept either: read again, it
  // comes from the image as it is then.
  for (auto it = kept_.begin(); it != kept_.end();)
    it = seen_.count(it->first) != 0 ? std::next(it) : kept_.erase(it);
  bool same = !changed_;
  // Runs of consecutive sectors, a read each.
  std::vector<std::uint8_t> bytes;
  for (auto it = seen_.begin(); same && it != seen_.end();) {
    auto end = std::next(it);
    std::size_t n = 1;
    // A run grows while the next sector follows directly and the read stays within kPieceBytes.
    // Sectors at 0, 512 and 1536 make one read of two sectors and one of a single sector.
    while (end != seen_.end() && end->first == it->first + n * sector_bytes_ &&
           n * sector_bytes_ < kPieceBytes) {
      ++end;
      ++n;
    }
    bytes.resize(n * sector_bytes_);
    if (!io_->Read(it->first, bytes.data(), bytes.size())) return Fail();
    // The iterator moves on with k, so it stands at the next run when the loop ends. After a
    // mismatch this run is finished, but no further one is read.
    for (std::size_t k = 0; k < n; ++k, ++it) {
      if (ContentHash(&bytes[k * sector_bytes_], sector_bytes_) != it->second) same = false;
    }
  }
  return same;
}

bool ImageStore::SameImage() {
  if (broken_) return false;
  const ImageIdentity now = io_->Identity();
  // The size must match exactly, while the other three fields are compared through Agree.
  if (!Agree(now.device, identity_.device) || !Agree(now.inode, identity_.inode) ||
      !Agree(now.birth, identity_.birth) || now.size != identity_.size || !io_->AtItsPath()) {
    return false;
  }
  std::vector<std::uint8_t> boot(sector_bytes_);
  // Read from the image itself, past held_ and staged_, so a boot sector changed only in memory
  // does not count as a different image.
  if (!io_->Read(boot_offset_, boot.data(), boot.size())) return Fail();
  return ContentHash(boot.data(), boot.size()) == boot_hash_;
}

}  // namespace disk
