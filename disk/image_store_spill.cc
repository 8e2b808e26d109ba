// The image store's journaling of held sectors before they are written in
// place (image_store.h): their records, of old bytes read in runs, or,
// for sectors whose old bytes the image holds elsewhere where this commit
// put them and synced them, of where those lie.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "disk/content_hash.h"
#include "disk/image_store.h"
#include "disk/little_endian.h"
#include "disk/undo_journal.h"

namespace disk {

using namespace undo_journal;

std::optional<std::uint64_t> ImageStore::CommittedHash(std::uint64_t sector) const {
  auto it = committed_.upper_bound(sector);
  if (it == committed_.begin()) return std::nullopt;
  --it;
  const std::uint64_t k = (sector - it->first) / sector_bytes_;
  if (k >= it->second.size()) return std::nullopt;
  return it->second[k];
}

void ImageStore::SeeCommitted(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
  const std::uint64_t first = (offset + sector_bytes_ - 1) / sector_bytes_ * sector_bytes_;
  if (first + sector_bytes_ > offset + count) return;
  const std::size_t n = (offset + count - first) / sector_bytes_;
  // Only what the image holds as the last commit left it: sectors not yet
  // written in place by this commit.
  if (!journaled_.empty()) {
    for (std::size_t k = 0; k < n; ++k) {
      if (Journaled(first + k * sector_bytes_)) return;
    }
  }
  // The oldest go first: what a commit moves it reads shortly before.
  while (committed_count_ + n > kCommitted && !committed_order_.empty()) {
    const auto old = committed_.find(committed_order_.front());
    committed_order_.pop_front();
    if (old == committed_.end()) continue;
    committed_count_ -= old->second.size();
    committed_.erase(old);
  }
  const auto [at, fresh] = committed_.try_emplace(first);
  if (fresh) committed_order_.push_back(first);
  std::vector<std::uint64_t>& hashes = at->second;
  committed_count_ -= hashes.size();
  hashes.resize(n);
  for (std::size_t k = 0; k < n; ++k)
    hashes[k] = ContentHash(bytes + (first - offset) + k * sector_bytes_, sector_bytes_);
  committed_count_ += n;
}

void ImageStore::ForgetSources() {
  committed_.clear();
  committed_order_.clear();
  committed_count_ = 0;
  sources_.clear();
  source_order_.clear();
  image_syncs_ = 0;
  referenced_.clear();
}

bool ImageStore::Spill(bool all) {
  // Early, what the volume's metadata needs (its FAT, its directories)
  // stays in memory up to a bound, so that until the commit the image's
  // metadata is the committed volume's, for every other program that
  // reads it: only file data in clusters in use reaches it early.
  Sectors going(sector_bytes_);
  going.swap(held_);
  if (all || pinned_bytes_ > kHeldBytes) {
    pinned_.clear();
    pinned_bytes_ = 0;
  } else if (!pinned_.empty()) {
    for (const std::uint64_t sector : pinned_) {
      const auto it = going.find(sector);
      if (it == going.end()) continue;
      std::memcpy(held_.try_emplace(sector).first->second.data(), it->second.data(), sector_bytes_);
    }
    going.erase_if([this](std::uint64_t sector) { return pinned_.count(sector) != 0; });
  }
  held_bytes_ = held_.size() * sector_bytes_;
  if (going.empty()) return true;
  const std::size_t sb = sector_bytes_;
  // Sectors in a record, so that one fits in a piece with the journal's
  // head.
  const std::size_t most = (kPieceBytes - kHead - kRunHead - 16) / (sb + 16);

  // What each sector's record says: that the journal holds its old bytes
  // already (written again in the commit; unless a record names it as
  // where another sector's old bytes lie, when it holds the bytes it has
  // now, so that putting back last first gives them back to it before they
  // are taken from it), its old bytes, or where the image holds them.
  enum class Way { kAgain, kOld, kElsewhere };
  struct Plan {
    Way kind = Way::kOld;
    std::uint64_t source = 0;
    std::uint64_t old_hash = 0;
  };
  std::vector<Plan> plan(going.size());
  {
    // The old bytes' hashes, as the volume read them (the sector's
    // contents at the last commit), looked up among the sectors this
    // commit wrote in place: those the image synced already, and those
    // written since its last sync (worth a sync of the image when they
    // hold many of them).
    const std::uint64_t lowest = going.front_key(), highest = going.back_key();
    std::size_t index = 0;
    std::vector<std::size_t> wait;  // of plan, the sectors found among the unsynced
    for (auto it = going.begin(); it != going.end(); ++it, ++index) {
      Plan& p = plan[index];
      const bool journaled = Journaled(it->first);
      if (journaled && !InRuns(referenced_, it->first)) {
        p.kind = Way::kAgain;
        continue;
      }
      if (journaled || sources_.empty()) continue;
      const std::optional<std::uint64_t> hash = CommittedHash(it->first);
      if (!hash) continue;
      const Source* found = sources_.Find(*hash);
      if (found == nullptr) continue;
      const std::uint64_t source = found->sector;
      if (source >= lowest && source <= highest && going.count(source) != 0) continue;
      p = {Way::kElsewhere, found->sector, *hash};
      if (found->sync == image_syncs_) wait.push_back(index);
    }
    if (wait.size() >= kSyncWorth) {
      if (!io_->Sync()) return Fail();
      ++image_syncs_;
    } else {
      for (const std::size_t i : wait) plan[i] = Plan{};
    }
  }

  // The records go to the journal a piece at a time, so that memory holds
  // no second copy of everything held.
  std::vector<std::uint8_t> records;
  records.reserve(kPieceBytes);
  if (!journal_started_) {
    ++commit_;
    AppendHead(records);
    journal_bytes_ = 0;
  }
  auto write_records = [&]() {
    if (records.empty()) return true;
    if (!io_->WriteJournal(journal_bytes_, records.data(), records.size())) return Fail();
    journal_bytes_ += records.size();
    journal_started_ = true;
    records.clear();
    return true;
  };
  // What each sector holds now and is to hold, in going's order, for the
  // last look and for what the commit wrote.
  std::vector<std::uint64_t> now, to_hold;
  now.reserve(going.size());
  to_hold.reserve(going.size());
  std::vector<std::uint64_t> named;  // sources that records name
  // A record for each run of consecutive sectors of one kind (and, for
  // sectors whose old bytes lie elsewhere, of consecutive sources), the
  // old bytes of a run read with one call.
  std::size_t index = 0;
  for (auto it = going.begin(); it != going.end();) {
    const std::uint64_t first = it->first;
    const Plan lead = plan[index];
    auto past = std::next(it);
    std::size_t n = 1;
    while (past != going.end() && n < most && past->first == first + n * sb &&
           plan[index + n].kind == lead.kind &&
           (lead.kind != Way::kElsewhere || plan[index + n].source == lead.source + n * sb)) {
      ++past;
      ++n;
    }
    const Way kind = lead.kind;
    const std::size_t size = kRunHead + 8 * n + (kind == Way::kOld ? n * sb : 0) +
                             (kind == Way::kElsewhere ? 8 + 8 * n : 0) + 8;
    if (records.size() + size > kPieceBytes && !write_records()) return false;
    const std::size_t at = records.size();
    AppendLe(records, first, 8);
    AppendLe(records, n, 4);
    AppendLe(records,
             kind == Way::kOld         ? kHoldsOld
             : kind == Way::kElsewhere ? kHeldElsewhere
                                       : 0,
             4);
    for (auto s = it; s != past; ++s) {
      to_hold.push_back(ContentHash(s->second.data(), s->second.size()));
      AppendLe(records, to_hold.back(), 8);
    }
    if (kind == Way::kAgain) {
      for (auto s = it; s != past; ++s) {
        const std::uint64_t* ours = ours_.Find(s->first);
        now.push_back(ours != nullptr ? *ours : 0);
      }
    } else if (kind == Way::kOld) {
      const std::size_t old = records.size();
      records.resize(old + n * sb);
      if (!io_->Read(first, &records[old], n * sb)) return Fail();
      for (std::size_t k = 0; k < n; ++k) now.push_back(ContentHash(&records[old + k * sb], sb));
    } else {
      AppendLe(records, lead.source, 8);
      for (std::size_t k = 0; k < n; ++k) {
        now.push_back(plan[index + k].old_hash);
        AppendLe(records, now.back(), 8);
        named.push_back(lead.source + k * sb);
      }
    }
    AppendLe(records, SeededHash(commit_, &records[at], records.size() - at), 8);
    index += n;
    it = past;
  }
  if (!write_records() || !io_->SyncJournal()) return Fail();
  // The records' buffer goes before the runs' own for the last look and
  // the writes in place are made.
  std::vector<std::uint8_t>().swap(records);
  // The last look before the image is written in place, after the
  // journal's sync: a sector that another program wrote meanwhile would be
  // lost under this change, so the changes go instead (Abandon).
  if (!StillHolds(going, now)) {
    if (!broken_) Abandon();
    return Fail();
  }
  for (const std::uint64_t sector : named) AddToRuns(referenced_, sector, sb);
  // In place, runs of consecutive sectors with one call each. Sectors kept
  // as the image held them are old from now on.
  kept_.clear();
  if (!WriteRuns(going)) return false;
  std::size_t k = 0;
  for (const auto& entry : going) {
    const auto [ours, fresh] = ours_.Insert(entry.first);
    if (!fresh) {
      // What it held is no longer where others' old bytes lie.
      const Source* source = sources_.Find(*ours);
      if (source != nullptr && source->sector == entry.first) sources_.Erase(*ours);
    }
    MarkJournaled(entry.first);
    *ours = to_hold[k++];
    // Where old bytes of others may lie from the image's next sync on. The
    // oldest go first: what a commit moves comes from near where it goes.
    if (sources_.TryEmplace(*ours, Source{entry.first, image_syncs_})) {
      source_order_.push_back(*ours);
      if (source_order_.size() > kSources) {
        sources_.Erase(source_order_.front());
        source_order_.pop_front();
      }
    }
  }
  written_ = true;
  return true;
}

}  // namespace disk
