/*
 * Turns sector offsets into places in arrays, and content hashes into places in a probed table.
 * SectorSlots keeps keys_ and slots_ in step, index for index: a search of keys_ gives the index,
 * and the slot number there says where the bytes lie, so inserting and erasing shift numbers and
 * not bytes. Slots given up wait in free_ for try_emplace. SectorHashes looks in the one run that
 * starts at or before a sector, and SectorsByHash lets Probe settle the place for lookups,
 * insertions and erasures alike.
 */
#include "disk/sector_runs.h"

#include <algorithm>

namespace disk {

SectorSlots::iterator SectorSlots::find(std::uint64_t sector) const {
  const auto at = std::lower_bound(keys_.begin(), keys_.end(), sector);
  if (at == keys_.end() || *at != sector) return end();
  return {this, static_cast<std::size_t>(at - keys_.begin())};
}

SectorSlots::iterator SectorSlots::upper_bound(std::uint64_t sector) const {
  const auto at = std::upper_bound(keys_.begin(), keys_.end(), sector);
  return {this, static_cast<std::size_t>(at - keys_.begin())};
}

std::pair<SectorSlots::iterator, bool> SectorSlots::try_emplace(std::uint64_t sector) {
  // Sectors come mostly in ascending order: at the end, with no search.
  std::size_t index = keys_.size();
  if (!keys_.empty() && keys_.back() >= sector) {
    // The last key is no smaller than sector, so the search cannot end past the array and *at can
    // be read.
    const auto at = std::lower_bound(keys_.begin(), keys_.end(), sector);
    index = static_cast<std::size_t>(at - keys_.begin());
    if (*at == sector) return {{this, index}, false};
  }
  if (free_.empty()) {
    const auto first = static_cast<std::uint32_t>(chunks_.size() * kChunkSlots);
    chunks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSlots * sector_bytes_));
    // Pushed from the highest down, so that pop_back hands out the lowest first: a second chunk
    // adds slots 127 to 64, and 64 is taken next.
    for (std::size_t k = kChunkSlots; k-- > 0;)
      free_.push_back(first + static_cast<std::uint32_t>(k));
  }
  const std::uint32_t slot = free_.back();
  free_.pop_back();
  keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(index), sector);
  slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(index), slot);
  return {{this, index}, true};
}

SectorSlots::iterator SectorSlots::erase(iterator at) {
  const std::size_t index = at.index();
  free_.push_back(slots_[index]);
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(index));
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(index));
  if (keys_.empty()) clear();
  // The same index now names the sector that followed, or equals end() when the last one went.
  return {this, index};
}

void SectorSlots::erase(iterator from, iterator to) {
  if (from == to) return;
  const auto first = static_cast<std::ptrdiff_t>(from.index());
  const auto last = static_cast<std::ptrdiff_t>(to.index());
  // The slot numbers must reach free_ before slots_ drops them, or their room in the chunks would
  // be lost until the next clear().
  free_.insert(free_.end(), slots_.begin() + first, slots_.begin() + last);
  keys_.erase(keys_.begin() + first, keys_.begin() + last);
  slots_.erase(slots_.begin() + first, slots_.begin() + last);
  if (keys_.empty()) clear();
}

void SectorSlots::clear() {
  keys_.clear();
  slots_.clear();
  // Free slot numbers point into the chunks, so the two must go together; the next try_emplace
  // starts again at slot 0.
  free_.clear();
  chunks_.clear();
  keys_.shrink_to_fit();
  slots_.shrink_to_fit();
  free_.shrink_to_fit();
  chunks_.shrink_to_fit();
}

void SectorSlots::swap(SectorSlots& other) noexcept {
  std::swap(sector_bytes_, other.sector_bytes_);
  keys_.swap(other.keys_);
  slots_.swap(other.slots_);
  free_.swap(other.free_);
  chunks_.swap(other.chunks_);
}

std::uint64_t* SectorHashes::Find(std::uint64_t sector) {
  auto it = runs_.upper_bound(sector);
  if (it == runs_.begin()) return nullptr;
  --it;
  // With 512-byte sectors and a run of 3 hashes from 1024, sector 2048 gives k = 2 and is found,
  // while 2560 gives 3, past the run's end.
  const std::uint64_t k = (sector - it->first) / sector_bytes_;
  if ((sector - it->first) % sector_bytes_ != 0 || k >= it->second.size()) return nullptr;
  return &it->second[k];
}

std::pair<std::uint64_t*, bool> SectorHashes::Insert(std::uint64_t sector) {
  if (std::uint64_t* hash = Find(sector)) return {hash, false};
  auto next = runs_.upper_bound(sector);
  if (next != runs_.begin()) {
    auto run = std::prev(next);
    std::vector<std::uint64_t>& hashes = run->second;
    // Only a sector right behind a run that is not full extends it; otherwise it starts a run of
    // its own, and runs that come to touch are not joined.
    if (run->first + hashes.size() * sector_bytes_ == sector && hashes.size() < kRunSectors) {
      hashes.push_back(0);
      return {&hashes.back(), true};
    }
  }
  return {&runs_.emplace_hint(next, sector, std::vector<std::uint64_t>(1, 0))->second.back(), true};
}

SectorsByHash::SectorsByHash(std::size_t most) {
  // At most two thirds of the slots in use, so that probes stay short.
  while (largest_ < most + most / 2) largest_ *= 2;
}

void SectorsByHash::clear() {
  slots_.reset();
  mask_ = kFirstSlots - 1;
  count_ = 0;
}

void SectorsByHash::Grow() {
  std::unique_ptr<Slot[]> old = std::move(slots_);
  // Taken before mask_ changes, since it bounds the walk over the old table; Probe then works with
  // the new mask and slots.
  const std::size_t old_slots = mask_ + 1;
  mask_ = 2 * old_slots - 1;
  slots_ = std::make_unique<Slot[]>(mask_ + 1);
  for (std::size_t k = 0; k < old_slots; ++k) {
    if (old[k].used()) slots_[Probe(old[k].hash)] = old[k];
  }
}

std::size_t SectorsByHash::Probe(std::uint64_t hash) const {
  // The mask works as a remainder because the slot count is a power of two: of 16 slots, hash 31
  // starts at 15 and goes on to 0.
  std::size_t at = hash & mask_;
  while (slots_[at].used() && slots_[at].hash != hash) at = (at + 1) & mask_;
  return at;
}

SectorsByHash::Value* SectorsByHash::Find(std::uint64_t hash) {
  // Before the first TryEmplace, and after clear(), there is no table to probe.
  if (count_ == 0) return nullptr;
  Slot& slot = slots_[Probe(hash)];
  return slot.used() ? &slot.value : nullptr;
}

bool SectorsByHash::TryEmplace(std::uint64_t hash, Value value) {
  if (!slots_) slots_ = std::make_unique<Slot[]>(mask_ + 1);
  std::size_t at = Probe(hash);
  if (slots_[at].used()) return false;
  // The table grows as it fills, up to the size for most.
  if (3 * (count_ + 1) > 2 * (mask_ + 1) && mask_ + 1 < largest_) {
    // With 16 slots, ten entries fit and the eleventh doubles the table (3 * 11 > 32). The place
    // found before is then stale, hence the second probe.
    Grow();
    at = Probe(hash);
  }
  // A full table would probe for ever: the holder keeps within most.
  if (count_ >= mask_) return false;
  slots_[at] = {hash, value};
  ++count_;
  return true;
}

void SectorsByHash::Erase(std::uint64_t hash) {
  if (count_ == 0) return;
  std::size_t hole = Probe(hash);
  if (!slots_[hole].used()) return;
  slots_[hole] = Slot{};
  --count_;
  // The slots after it move back into the hole where their probes pass
  // over it, so that no probe stops short of what it looks for.
  for (std::size_t at = (hole + 1) & mask_; slots_[at].used(); at = (at + 1) & mask_) {
    const std::size_t home = slots_[at].hash & mask_;
    // Whether home lies cyclically in (hole, at]: then the slot stays.
    const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
    if (stays) continue;
    // With 16 slots, hashes 3, 19 and 4 lie in slots 3, 4 and 5. Erasing 3 moves 19 (home 3) back
    // to slot 3, then 4 to slot 4, and the free slot 6 ends the walk.
    slots_[hole] = slots_[at];
    slots_[at] = Slot{};
    hole = at;
  }
}

}  // namespace disk
