// The undo journal's format, as the image store writes it and reads it
// back (image_store.h), and the reading of it a piece at a time, so that a
// journal of any length is never in memory whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "disk/content_hash.h"
#include "disk/image_store.h"
#include "disk/little_endian.h"

namespace disk::undo_journal {

// Sets of sectors as runs (first byte to the end of the run): whether one
// holds a sector, and a sector of bytes added.
inline bool InRuns(const std::map<std::uint64_t, std::uint64_t>& runs, std::uint64_t sector) {
  auto it = runs.upper_bound(sector);
  if (it == runs.begin()) return false;
  return sector < std::prev(it)->second;
}

inline void AddToRuns(std::map<std::uint64_t, std::uint64_t>& runs, std::uint64_t sector,
                      std::uint64_t bytes) {
  const std::uint64_t end = sector + bytes;
  auto next = runs.lower_bound(sector);
  if (next != runs.begin()) {
    const auto before = std::prev(next);
    if (before->second >= sector) {  // it touches or holds the sector
      before->second = std::max(before->second, end);
      if (next != runs.end() && next->first <= before->second) {
        before->second = std::max(before->second, next->second);
        runs.erase(next);
      }
      return;
    }
  }
  if (next != runs.end() && next->first <= end) {
    const std::uint64_t next_end = next->second;
    runs.erase(next);
    runs.emplace(sector, std::max(end, next_end));
    return;
  }
  runs.emplace(sector, end);
}

// Whether two figures of an identity agree, where both are told.
inline bool Agree(std::uint64_t a, std::uint64_t b) { return a == 0 || b == 0 || a == b; }

// The journal: a head of its mark, the commit's number, the image's
// identity (device, inode, birth, size: 8 bytes each), a hash of the
// volume's boot sector and a hash of the head's first 56 bytes (8 bytes
// each); then records, little-endian.
//
// A record is a run of consecutive sectors: the first one's offset (8
// bytes), how many (4), what the record holds of their old bytes (4: 0, 1
// or 2, below), the hash of what each is to hold (8 bytes each), then
//   0: nothing: the sectors were journaled earlier in the commit and are
//      written again;
//   1: their old bytes;
//   2: where the image holds their old bytes, byte for byte: the first of
//      a run of as many consecutive sectors (8 bytes), which the commit
//      wrote in place earlier and the image synced before these sectors
//      were written, and the hash of each sector's old bytes (8 bytes
//      each); any later change of those sectors in the commit has a record
//      of type 1 of what they held before it, so that putting back last
//      first finds the old bytes there when it comes to this record;
// and a check (8: the hash of all the record's bytes before it, seeded
// with the commit's number). Hashes are XXH3's (ContentHash). A record is whole only when its check
// agrees; a torn one, or one of another commit, ends the journal (nothing after it was written in
// place, since the image is written only after the journal is synced). A journal whose mark is
// wiped holds nothing, and so does one whose head is torn (its records were never synced, so
// nothing was written in place either).
inline constexpr char kMark[8] = {'Q', 'E', 'L', 'U', 'N', 'D', 'O', '4'};
inline constexpr std::size_t kHead = 64;
inline constexpr std::size_t kHeadChecked = 56;
inline constexpr std::size_t kRunHead = 16;
inline constexpr std::uint32_t kHoldsOld = 1;
inline constexpr std::uint32_t kHeldElsewhere = 2;

// The format before: the same head with hashes of V3Hash, and records of
// one sector each: (offset: 8 bytes, length: 4, hash of what the sector is
// to hold: 8, check: 8, the old bytes: the length, 0 or a sector's), the
// check V3Check. Journals of it that runs of earlier builds left are still
// put back.
inline constexpr char kV3Mark[8] = {'Q', 'E', 'L', 'U', 'N', 'D', 'O', '3'};
inline constexpr std::size_t kV3RecordHead = 28;
// The format before that, which named no image: never applied.
inline constexpr char kOldMark[8] = {'Q', 'E', 'L', 'U', 'N', 'D', 'O', '2'};

// The hash of sectors in a journal of the format before.
inline std::uint64_t V3Hash(const void* data, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  auto mix = [](std::uint64_t h, std::uint64_t word) {
    h ^= word * 0x9E3779B97F4A7C15ull;
    h = (h << 31) | (h >> 33);
    return h * 0xBF58476D1CE4E5B9ull + 0x94D049BB133111EBull;
  };
  std::uint64_t h = 0x6A09E667F3BCC908ull ^ count;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) h = mix(h, GetLe(p + i, 8));
  if (i < count) h = mix(h, GetLe(p + i, static_cast<int>(count - i)));
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

// Its records' check: FNV-1a over the record's commit, place, length, hash
// of its new bytes and old bytes.
inline std::uint64_t V3Check(std::uint64_t commit, std::uint64_t offset, std::uint64_t new_hash,
                             const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(commit >> (8 * i)));
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(offset >> (8 * i)));
  for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(count >> (8 * i)));
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(new_hash >> (8 * i)));
  for (std::size_t i = 0; i < count; ++i) mix(bytes[i]);
  return h;
}

// The formats a journal with records may have.
enum class Format { kV3, kV4 };

inline std::uint64_t HashIn(Format format, const void* data, std::size_t count) {
  return format == Format::kV4 ? ContentHash(data, count) : V3Hash(data, count);
}

// The format of a head whose check agrees, or nullopt.
inline std::optional<Format> HeadFormat(const std::uint8_t* head) {
  for (const Format format : {Format::kV4, Format::kV3}) {
    const char* mark = format == Format::kV4 ? kMark : kV3Mark;
    if (std::equal(mark, mark + 8, head) &&
        HashIn(format, head, kHeadChecked) == GetLe(head + kHeadChecked, 8)) {
      return format;
    }
  }
  return std::nullopt;
}

// The journal read a piece (kPieceBytes) at a time, front to back.
class JournalPieces {
 public:
  JournalPieces(ImageIo& io, std::uint64_t size, std::size_t piece_bytes)
      : io_(io), size_(size), piece_bytes_(piece_bytes) {}
  // The n bytes at at, or nullptr when the journal ends before them or
  // cannot be read (failed() then).
  const std::uint8_t* At(std::uint64_t at, std::size_t n) {
    if (at > size_ || n > size_ - at) return nullptr;
    if (at < piece_at_ || at + n > piece_at_ + piece_.size()) {
      piece_at_ = at;
      piece_.resize(
          static_cast<std::size_t>(std::min<std::uint64_t>(size_ - at, std::max(piece_bytes_, n))));
      if (!io_.ReadJournal(at, piece_.data(), piece_.size())) {
        failed_ = true;
        piece_.clear();
        return nullptr;
      }
    }
    return piece_.data() + (at - piece_at_);
  }
  bool failed() const { return failed_; }

 private:
  ImageIo& io_;
  std::uint64_t size_;
  std::size_t piece_bytes_;
  std::vector<std::uint8_t> piece_;
  std::uint64_t piece_at_ = 0;
  bool failed_ = false;
};

// One whole record of a journal: a run of consecutive sectors (one, in the
// format before), the hashes of what they are to hold, and their old bytes
// (or none).
struct Record {
  std::uint64_t at = 0;      // in the journal
  std::size_t bytes = 0;     // of the record, in the journal
  std::uint64_t sector = 0;  // the first sector's offset
  std::size_t sectors = 0;
  const std::uint8_t* hashes = nullptr;  // 8 bytes each
  const std::uint8_t* old = nullptr;     // sectors * sector bytes, or nullptr
  // Or where the image holds them (old_hashes not nullptr), with their
  // hashes.
  std::uint64_t source = 0;
  const std::uint8_t* old_hashes = nullptr;  // 8 bytes each
  std::uint64_t NewHash(std::size_t i) const { return GetLe(hashes + 8 * i, 8); }
  std::uint64_t OldHash(std::size_t i) const { return GetLe(old_hashes + 8 * i, 8); }
};

// The record at p, of which avail bytes are at hand, when it is whole and
// of the commit: its length, or 0 when it is not (or when more than avail
// bytes would hold it: need receives how many then, at least).
inline std::size_t Parse(Format format, std::uint64_t commit, std::size_t sector_bytes,
                         std::size_t piece_bytes, const std::uint8_t* p, std::size_t avail,
                         Record& r, std::size_t& need) {
  need = 0;
  if (format == Format::kV3) {
    if (avail < kV3RecordHead) return (need = kV3RecordHead), 0;
    const auto count = static_cast<std::size_t>(GetLe(p + 8, 4));
    if (count != 0 && count != sector_bytes) return 0;
    if (avail < kV3RecordHead + count) return (need = kV3RecordHead + count), 0;
    r.sector = GetLe(p, 8);
    r.sectors = 1;
    r.hashes = p + 12;
    r.old = count != 0 ? p + kV3RecordHead : nullptr;
    if (V3Check(commit, r.sector, r.NewHash(0), p + kV3RecordHead, count) != GetLe(p + 20, 8))
      return 0;
    return r.bytes = kV3RecordHead + count;
  }
  if (avail < kRunHead) return (need = kRunHead), 0;
  const auto sectors = static_cast<std::size_t>(GetLe(p + 8, 4));
  const auto holds = GetLe(p + 12, 4);
  if (sectors == 0 || sectors > piece_bytes / sector_bytes || holds > kHeldElsewhere) return 0;
  const std::size_t bytes = kRunHead + 8 * sectors +
                            (holds == kHoldsOld ? sectors * sector_bytes : 0) +
                            (holds == kHeldElsewhere ? 8 + 8 * sectors : 0) + 8;
  if (avail < bytes) return (need = bytes), 0;
  if (SeededHash(commit, p, bytes - 8) != GetLe(p + bytes - 8, 8)) return 0;
  r.sector = GetLe(p, 8);
  r.sectors = sectors;
  r.hashes = p + kRunHead;
  r.old = holds == kHoldsOld ? p + kRunHead + 8 * sectors : nullptr;
  r.source = holds == kHeldElsewhere ? GetLe(p + kRunHead + 8 * sectors, 8) : 0;
  r.old_hashes = holds == kHeldElsewhere ? p + kRunHead + 8 * sectors + 8 : nullptr;
  return r.bytes = bytes;
}

// Calls visit(record) for each whole record of the commit after the head,
// front to back, read a piece at a time; the end of the last whole one, or
// nullopt when the journal cannot be read.
template <typename Visit>
std::optional<std::uint64_t> EachRecord(ImageIo& io, std::uint64_t size, Format format,
                                        std::uint64_t commit, std::size_t sector_bytes,
                                        std::size_t piece_bytes, Visit visit) {
  // A piece holds the longest record.
  JournalPieces journal(io, size, kRunHead + (piece_bytes / sector_bytes) * 8 + piece_bytes + 8);
  std::uint64_t at = kHead;
  for (;;) {
    // A record's head, then as much as the head says the record needs.
    constexpr std::size_t kProbe = 32;
    const auto probe =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - std::min(size, at), kProbe));
    const std::uint8_t* p = journal.At(at, probe);
    if (p == nullptr) break;
    Record r;
    std::size_t need = 0;
    std::size_t n = Parse(format, commit, sector_bytes, piece_bytes, p, probe, r, need);
    if (n == 0 && need > probe) {
      if ((p = journal.At(at, need)) == nullptr) break;
      n = Parse(format, commit, sector_bytes, piece_bytes, p, need, r, need);
    }
    if (n == 0) break;
    r.at = at;
    visit(r);
    at += n;
  }
  if (journal.failed()) return std::nullopt;
  return at;
}

}  // namespace disk::undo_journal
