// Flat bookkeeping of sectors for the image store: the bytes of sectors
// held in memory, and a hash for each of many sectors, each without a heap
// node per sector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace disk {

// The bytes of whole sectors by sector offset, in offset order: the
// offsets in one sorted array, the bytes in slots of chunks that never
// move (a sector's bytes stay where they are while others come and go).
class SectorSlots {
 public:
  struct Entry {
    std::uint64_t first;
    std::span<std::uint8_t> second;
  };
  class iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using value_type = Entry;
    using reference = Entry;
    struct pointer {
      Entry entry;
      const Entry* operator->() const { return &entry; }
    };
    iterator() = default;
    iterator(const SectorSlots* owner, std::size_t index) : owner_(owner), index_(index) {}
    Entry operator*() const { return owner_->At(index_); }
    pointer operator->() const { return {owner_->At(index_)}; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++index_;
      return was;
    }
    iterator& operator--() {
      --index_;
      return *this;
    }
    iterator operator--(int) {
      iterator was = *this;
      --index_;
      return was;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }
    std::size_t index() const { return index_; }

   private:
    const SectorSlots* owner_ = nullptr;
    std::size_t index_ = 0;
  };
  using const_iterator = iterator;

  explicit SectorSlots(std::uint32_t sector_bytes) : sector_bytes_(sector_bytes) {}
  SectorSlots(SectorSlots&&) = default;
  SectorSlots& operator=(SectorSlots&&) = default;

  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, keys_.size()}; }
  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }
  std::uint64_t front_key() const { return keys_.front(); }
  std::uint64_t back_key() const { return keys_.back(); }
  iterator find(std::uint64_t sector) const;
  std::size_t count(std::uint64_t sector) const { return find(sector) != end() ? 1 : 0; }
  // The first sector past sector.
  iterator upper_bound(std::uint64_t sector) const;
  // The sector's entry, made (its bytes unset) when there was none; and
  // whether it was made.
  std::pair<iterator, bool> try_emplace(std::uint64_t sector);
  iterator erase(iterator at);
  // Drops the sectors [from, to).
  void erase(iterator from, iterator to);
  // Drops every sector for which drop(sector) holds.
  template <typename Drop>
  void erase_if(Drop drop);
  void clear();
  void swap(SectorSlots& other) noexcept;

 private:
  // Slots per chunk of bytes.
  static constexpr std::size_t kChunkSlots = 64;
  Entry At(std::size_t index) const {
    const std::uint32_t slot = slots_[index];
    return {
        keys_[index],
        {chunks_[slot / kChunkSlots].get() + (slot % kChunkSlots) * sector_bytes_, sector_bytes_}};
  }
  std::uint32_t sector_bytes_;
  std::vector<std::uint64_t> keys_;   // sorted
  std::vector<std::uint32_t> slots_;  // of each key, where its bytes lie
  std::vector<std::uint32_t> free_;   // slots no key uses
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
};

template <typename Drop>
void SectorSlots::erase_if(Drop drop) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (drop(keys_[i])) {
      free_.push_back(slots_[i]);
    } else {
      keys_[kept] = keys_[i];
      slots_[kept++] = slots_[i];
    }
  }
  keys_.resize(kept);
  slots_.resize(kept);
  if (keys_.empty()) clear();
}

// A hash for each of a set of sectors, held as runs of consecutive
// sectors (a run's hashes in one array), so that the hashes of the many
// sectors a commit writes in place cost little more than their 8 bytes.
class SectorHashes {
 public:
  explicit SectorHashes(std::uint32_t sector_bytes) : sector_bytes_(sector_bytes) {}
  bool empty() const { return runs_.empty(); }
  void clear() { runs_.clear(); }
  // The sector's hash, or nullptr.
  std::uint64_t* Find(std::uint64_t sector);
  const std::uint64_t* Find(std::uint64_t sector) const {
    return const_cast<SectorHashes*>(this)->Find(sector);
  }
  // The sector's hash, made 0 when there was none; and whether it was
  // made. The pointer lasts until the next Insert.
  std::pair<std::uint64_t*, bool> Insert(std::uint64_t sector);

 private:
  // Sectors in a run at most, so that no array grows large.
  static constexpr std::size_t kRunSectors = 4096;
  std::uint32_t sector_bytes_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> runs_;
};

// Sectors by the hash of what they hold, each with a number of the
// holder's (a count of syncs), in one table of slots, which grows as it
// fills up to the size for the most it is to hold: open addressing by the
// hash's low bits, which a content hash spreads evenly.
class SectorsByHash {
 public:
  struct Value {
    std::uint64_t sector = 0;
    std::uint32_t sync = 0;
  };
  // Holds up to `most` sectors at once.
  explicit SectorsByHash(std::size_t most);
  bool empty() const { return count_ == 0; }
  void clear();
  // The value under hash, or nullptr.
  Value* Find(std::uint64_t hash);
  // Puts value under hash unless one is there already: whether it did.
  bool TryEmplace(std::uint64_t hash, Value value);
  // Drops what lies under hash, if anything.
  void Erase(std::uint64_t hash);

 private:
  // A free slot's sector, which no sector's offset is.
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t hash = 0;
    Value value{kFree, 0};
    bool used() const { return value.sector != kFree; }
  };
  // The slot that holds hash, or the free one where it would go.
  std::size_t Probe(std::uint64_t hash) const;
  // Doubles the slots, each sector put where a probe finds it then.
  void Grow();
  static constexpr std::size_t kFirstSlots = 16;
  std::size_t largest_ = kFirstSlots;  // the slots for most
  std::size_t mask_ = kFirstSlots - 1;
  std::size_t count_ = 0;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace disk
