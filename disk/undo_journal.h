// The undo journal's format, as the image store writes it and reads it
// back (image_store.h), and the reading of it a piece at a time, so that a
// journal of any length is never in memory whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "disk/image_store.h"
#include "disk/little_endian.h"

namespace disk::undo_journal {

// Whether two figures of an identity agree, where both are told.
inline bool Agree(std::uint64_t a, std::uint64_t b) { return a == 0 || b == 0 || a == b; }

// The journal: a head of this mark, the commit's number, the image's
// identity (device, inode, birth, size: 8 bytes each), a hash of the
// volume's boot sector and a check of the head (8 bytes each); then
// records of (offset: 8 bytes, length: 4, hash of what the sector is to
// hold: 8, check: 8, the old bytes), little-endian. A record of length 0
// holds no old bytes: its sector was journaled earlier in the commit and is
// written again. A record is whole only when its check (over the commit's
// number too) agrees; a torn one, or one of another commit, ends the
// journal (nothing after it was written in place, since the image is
// written only after the journal is synced). A journal whose mark is wiped
// holds nothing, and so does one whose head is torn (its records were
// never synced, so nothing was written in place either).
inline constexpr char kMark[8] = {'Q', 'E', 'L', 'U', 'N', 'D', 'O', '3'};
// The format before the journal named its image.
inline constexpr char kOldMark[8] = {'Q', 'E', 'L', 'U', 'N', 'D', 'O', '2'};
inline constexpr std::size_t kHead = 64;
inline constexpr std::size_t kHeadChecked = 56;
inline constexpr std::size_t kRecordHead = 28;

// FNV-1a over the record's commit, place, length, hash of its new bytes
// and old bytes.
inline std::uint64_t Check(std::uint64_t commit, std::uint64_t offset, std::uint64_t new_hash,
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

// One whole record of a journal: its sector, the length of the old bytes
// it holds (0 or a sector's), the hash of what the sector is to hold, and
// the old bytes.
struct Record {
  std::uint64_t at = 0;  // in the journal
  std::uint64_t sector = 0;
  std::size_t count = 0;
  std::uint64_t new_hash = 0;
  const std::uint8_t* old = nullptr;
};

// Calls visit(record) for each whole record of the commit after the head,
// front to back, read a piece at a time; the end of the last whole one, or
// nullopt when the journal cannot be read.
template <typename Visit>
std::optional<std::uint64_t> EachRecord(ImageIo& io, std::uint64_t size, std::uint64_t commit,
                                        std::size_t piece_bytes, Visit visit) {
  JournalPieces journal(io, size, piece_bytes);
  std::uint64_t at = kHead;
  for (;;) {
    const std::uint8_t* head = journal.At(at, kRecordHead);
    if (head == nullptr) break;
    Record r;
    r.at = at;
    r.sector = GetLe(head, 8);
    r.count = static_cast<std::size_t>(GetLe(head + 8, 4));
    r.new_hash = GetLe(head + 12, 8);
    const std::uint64_t check = GetLe(head + 20, 8);
    if (r.count > piece_bytes) break;
    r.old = journal.At(at + kRecordHead, r.count);
    if (r.old == nullptr || Check(commit, r.sector, r.new_hash, r.old, r.count) != check) break;
    visit(r);
    at += kRecordHead + r.count;
  }
  if (journal.failed()) return std::nullopt;
  return at;
}

}  // namespace disk::undo_journal
