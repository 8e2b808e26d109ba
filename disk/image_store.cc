#include "disk/image_store.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "disk/little_endian.h"

namespace disk {
namespace {

// The journal: this mark and the commit's number (8 bytes), then records
// of (offset: 8 bytes, length: 4, check: 8, the old bytes), little-endian.
// A record is whole only when its check (over the commit's number too)
// agrees; a torn one, or one of another commit, ends the journal (nothing
// after it was written in place, since the image is written only after the
// journal is synced). A journal whose mark is wiped holds nothing.
constexpr char kMark[8] = {'Q', 'E', 'L', 'U', 'N', 'D', 'O', '2'};
constexpr std::size_t kHead = 16;
constexpr std::size_t kRecordHead = 20;

// FNV-1a over the record's commit, place and bytes.
std::uint64_t Check(std::uint64_t commit, std::uint64_t offset, const std::uint8_t* bytes,
                    std::size_t count) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(commit >> (8 * i)));
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(offset >> (8 * i)));
  for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(count >> (8 * i)));
  for (std::size_t i = 0; i < count; ++i) mix(bytes[i]);
  return h;
}

}  // namespace

std::string JournalPath(const std::string& image_path, int partition) {
  return image_path + (partition != 0 ? "." + std::to_string(partition) : "") + ".undo";
}

ImageStore::ImageStore(std::unique_ptr<ImageIo> io, std::uint32_t sector_bytes)
    : io_(std::move(io)), sector_bytes_(sector_bytes) {
  // Commit numbers differ from run to run, so that the records of an
  // earlier run's commit left further on in the journal never pass for
  // this run's.
  std::random_device random;
  commit_ = (std::uint64_t{random()} << 32) ^ random();
}

ImageStore::~ImageStore() {
  // Only a journal known to hold no mark goes: one this store put right or
  // found without one, and has not started since.
  if (recovered_ && !broken_ && !journal_started_) io_->RemoveJournal();
}

namespace {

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

}  // namespace

bool ImageStore::Recover() {
  std::uint64_t size = 0;
  if (!io_->JournalSize(size)) return Fail();
  std::uint8_t head[kHead] = {};
  if (size >= kHead && !io_->ReadJournal(0, head, kHead)) return Fail();
  if (size >= kHead && std::memcmp(head, kMark, sizeof kMark) == 0) {
    const std::uint64_t commit = GetLe(&head[sizeof kMark], 8);
    // The records up to the first that is not whole, read a piece at a
    // time; where each run of records of about a piece begins is kept, so
    // that the journal is never in memory whole, however long it is.
    JournalPieces journal(*io_, size, kPieceBytes);
    std::vector<std::uint64_t> runs;  // where each run of records begins
    std::uint64_t at = kHead;
    for (;;) {
      const std::uint8_t* record = journal.At(at, kRecordHead);
      if (record == nullptr) break;
      const std::uint64_t offset = GetLe(record, 8);
      const std::uint64_t check = GetLe(record + 12, 8);
      const std::size_t count = static_cast<std::size_t>(GetLe(record + 8, 4));
      if (count > kPieceBytes) break;
      const std::uint8_t* bytes = journal.At(at + kRecordHead, count);
      if (bytes == nullptr || Check(commit, offset, bytes, count) != check) break;
      if (runs.empty() || at - runs.back() >= kPieceBytes) runs.push_back(at);
      at += kRecordHead + count;
    }
    if (journal.failed()) return Fail();
    const std::uint64_t end = at;
    // Put back last first, run by run, so that of two records of one
    // sector the first, its contents at the last commit, is what stays.
    std::vector<std::uint8_t> run;
    std::vector<std::size_t> records;
    for (std::size_t r = runs.size(); r-- > 0;) {
      const std::uint64_t from = runs[r];
      const std::uint64_t to = r + 1 < runs.size() ? runs[r + 1] : end;
      run.resize(static_cast<std::size_t>(to - from));
      if (!io_->ReadJournal(from, run.data(), run.size())) return Fail();
      records.clear();
      for (std::size_t in = 0; in < run.size();) {
        records.push_back(in);
        in += kRecordHead + static_cast<std::size_t>(GetLe(&run[in + 8], 4));
      }
      for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const std::uint8_t* record = &run[*it];
        if (!io_->Write(GetLe(record, 8), record + kRecordHead,
                        static_cast<std::size_t>(GetLe(record + 8, 4))))
          return Fail();
      }
    }
    if (!io_->Sync()) return Fail();
    // Put back: the mark goes, and with it every record.
    const std::uint8_t wiped[kHead] = {};
    if (!io_->WriteJournal(0, wiped, sizeof wiped) || !io_->SyncJournal()) return Fail();
  }
  recovered_ = true;
  return true;
}

template <typename Piece>
bool ImageStore::EachSectorPiece(std::uint64_t offset, std::size_t count, Piece piece) const {
  const std::uint64_t end = offset + count;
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

bool ImageStore::ReadKept(std::uint64_t offset, void* buffer, std::size_t count) {
  if (broken_) return false;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint64_t first = offset / sector_bytes_ * sector_bytes_;
  const std::uint64_t end = offset + count;
  const bool whole =
      EachSectorPiece(offset, count, [this](std::uint64_t sector, std::uint64_t, std::uint64_t) {
        return kept_.count(sector) != 0 || held_.count(sector) != 0 || staged_.count(sector) != 0;
      });
  if (!whole) {
    // The whole sectors of the range, from the image, kept.
    const std::uint64_t last = (end + sector_bytes_ - 1) / sector_bytes_ * sector_bytes_;
    std::vector<std::uint8_t> bytes(last - first);
    if (!io_->Read(first, bytes.data(), bytes.size())) return Fail();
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
    it = it->first + sector_bytes_ > offset ? kept_.erase(it) : std::next(it);
  }
}

bool ImageStore::Write(std::uint64_t offset, const void* buffer, std::size_t count) {
  if (broken_) return false;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  const bool done = EachSectorPiece(
      offset, count, [&](std::uint64_t sector, std::uint64_t from, std::uint64_t to) {
        if (!Journaled(sector)) {
          return Keep(held_, held_bytes_, sector, from, to, in + (from - offset));
        }
        Forget(from, to - from);
        if (!io_->Write(from, in + (from - offset), to - from)) return Fail();
        written_ = true;
        return true;
      });
  if (!done) return false;
  if (held_bytes_ > kHeldBytes) return Spill();
  return true;
}

bool ImageStore::WriteFree(std::uint64_t offset, const void* buffer, std::size_t count) {
  if (broken_) return false;
  Forget(offset, count);
  if (!io_->Write(offset, buffer, count)) return Fail();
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
  if (broken_) return false;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  const bool done = EachSectorPiece(
      offset, count, [&](std::uint64_t sector, std::uint64_t from, std::uint64_t to) {
        return Keep(staged_, staged_bytes_, sector, from, to, in + (from - offset));
      });
  if (!done) return false;
  if (staged_bytes_ > kStagedBytes) return WriteStaged();
  return true;
}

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
      run.clear();
    }
  }
  return true;
}

bool ImageStore::WriteStaged() {
  if (staged_.empty()) return true;
  kept_.clear();
  if (!WriteRuns(staged_)) return false;
  written_ = true;
  staged_.clear();
  staged_bytes_ = 0;
  return true;
}

bool ImageStore::Journaled(std::uint64_t sector) const {
  auto it = journaled_.upper_bound(sector);
  if (it == journaled_.begin()) return false;
  return sector < std::prev(it)->second;
}

void ImageStore::MarkJournaled(std::uint64_t sector) {
  const std::uint64_t end = sector + sector_bytes_;
  auto next = journaled_.lower_bound(sector);
  if (next != journaled_.begin()) {
    const auto before = std::prev(next);
    if (before->second >= sector) {  // it touches or holds the sector
      before->second = std::max(before->second, end);
      if (next != journaled_.end() && next->first <= before->second) {
        before->second = std::max(before->second, next->second);
        journaled_.erase(next);
      }
      return;
    }
  }
  if (next != journaled_.end() && next->first <= end) {
    const std::uint64_t next_end = next->second;
    journaled_.erase(next);
    journaled_.emplace(sector, std::max(end, next_end));
    return;
  }
  journaled_.emplace(sector, end);
}

bool ImageStore::Spill() {
  if (held_.empty()) return true;
  // The records go to the journal a piece at a time, so that memory holds
  // no second copy of everything held.
  std::vector<std::uint8_t> records;
  records.reserve(kPieceBytes + kRecordHead + sector_bytes_ + kHead);
  if (!journal_started_) {
    ++commit_;
    records.insert(records.end(), kMark, kMark + sizeof kMark);
    AppendLe(records, commit_, 8);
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
  std::vector<std::uint8_t> old(sector_bytes_);
  for (const auto& [sector, bytes] : held_) {
    if (!io_->Read(sector, old.data(), old.size())) return Fail();
    AppendLe(records, sector, 8);
    AppendLe(records, sector_bytes_, 4);
    AppendLe(records, Check(commit_, sector, old.data(), old.size()), 8);
    records.insert(records.end(), old.begin(), old.end());
    if (records.size() >= kPieceBytes && !write_records()) return false;
  }
  if (!write_records() || !io_->SyncJournal()) return Fail();
  // In place, runs of consecutive sectors with one call each. Sectors kept
  // as the image held them are old from now on.
  kept_.clear();
  if (!WriteRuns(held_)) return false;
  for (const auto& held : held_) MarkJournaled(held.first);
  written_ = true;
  held_.clear();
  held_bytes_ = 0;
  return true;
}

bool ImageStore::Commit() {
  if (broken_) return false;
  kept_.clear();
  if (!WriteStaged() || !Spill()) return false;
  if (written_ && !io_->Sync()) return Fail();
  if (journal_started_) {
    const std::uint8_t wiped[kHead] = {};
    if (!io_->WriteJournal(0, wiped, sizeof wiped) || !io_->SyncJournal()) return Fail();
  }
  written_ = false;
  journal_started_ = false;
  journaled_.clear();
  return true;
}

}  // namespace disk
