// The image store's reading back of its undo journal (image_store.h): the
// recovery at an opening, which puts back only a journal of this image, and
// the letting go of a commit's changes under another program's.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "disk/content_hash.h"
#include "disk/image_store.h"
#include "disk/little_endian.h"
#include "disk/undo_journal.h"

namespace disk {

using namespace undo_journal;

bool ImageStore::Recover(bool leave_foreign) {
  // The image as it is at the opening: what a journal of this store names.
  identity_ = io_->Identity();
  std::vector<std::uint8_t> boot(sector_bytes_);
  if (!io_->Read(boot_offset_, boot.data(), boot.size())) return Fail();
  boot_hash_ = ContentHash(boot.data(), boot.size());
  std::uint64_t size = 0;
  if (!io_->JournalSize(size)) return Fail();
  std::uint8_t head[kHead] = {};
  const auto head_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHead));
  if (head_bytes != 0 && !io_->ReadJournal(0, head, head_bytes)) return Fail();
  const bool marked = head_bytes == kHead && (std::memcmp(head, kMark, sizeof kMark) == 0 ||
                                              std::memcmp(head, kV3Mark, sizeof kV3Mark) == 0);
  const bool old_format =
      head_bytes >= sizeof kOldMark && std::memcmp(head, kOldMark, sizeof kOldMark) == 0;
  const std::optional<Format> format = marked ? HeadFormat(head) : std::nullopt;
  const std::uint64_t commit = GetLe(head + 8, 8);
  bool own = false;
  std::uint64_t end = kHead;
  std::vector<std::uint64_t> runs;  // where each run of records of about a piece begins
  if (format) {
    // Whether it is this image's journal: the identity it names, the boot
    // sector as it will be once put back, and every sector it names holding
    // its old bytes or bytes it was to hold (read a piece at a time, so that
    // the journal is never in memory whole, however long it is).
    std::vector<std::pair<std::uint64_t, bool>> named;  // sector, holds what the record knows
    std::optional<std::uint64_t> boot_old;
    std::vector<std::uint8_t> now;
    bool readable = true;
    const std::optional<std::uint64_t> last =
        EachRecord(*io_, size, *format, commit, sector_bytes_, kPieceBytes, [&](const Record& r) {
          if (runs.empty() || r.at - runs.back() >= kPieceBytes) runs.push_back(r.at);
          if (!boot_old && r.sector <= boot_offset_ &&
              boot_offset_ < r.sector + r.sectors * sector_bytes_) {
            const std::size_t i = (boot_offset_ - r.sector) / sector_bytes_;
            if (r.old != nullptr)
              boot_old = HashIn(*format, r.old + i * sector_bytes_, sector_bytes_);
            if (r.old_hashes != nullptr) boot_old = r.OldHash(i);
          }
          // The run's sectors as the image holds them, in one read.
          now.resize(r.sectors * sector_bytes_);
          if (!io_->Read(r.sector, now.data(), now.size())) readable = false;
          for (std::size_t i = 0; i < r.sectors; ++i) {
            const std::uint64_t hash = HashIn(*format, &now[i * sector_bytes_], sector_bytes_);
            const bool holds =
                hash == r.NewHash(i) ||
                (r.old != nullptr &&
                 hash == HashIn(*format, r.old + i * sector_bytes_, sector_bytes_)) ||
                (r.old_hashes != nullptr && hash == r.OldHash(i));
            named.emplace_back(r.sector + i * sector_bytes_, holds);
          }
        });
    if (!last || !readable) return Fail();
    end = *last;
    std::sort(named.begin(), named.end());
    const std::uint64_t boot_now =
        *format == Format::kV4 ? boot_hash_ : V3Hash(boot.data(), boot.size());
    own = Agree(GetLe(head + 16, 8), identity_.device) &&
          Agree(GetLe(head + 24, 8), identity_.inode) &&
          Agree(GetLe(head + 32, 8), identity_.birth) &&
          Agree(GetLe(head + 40, 8), identity_.size) &&
          GetLe(head + 48, 8) == (boot_old ? *boot_old : boot_now);
    for (std::size_t i = 0; own && i < named.size();) {
      bool holds = false;
      std::size_t j = i;
      for (; j < named.size() && named[j].first == named[i].first; ++j) holds |= named[j].second;
      own = holds;
      i = j;
    }
  }
  if (own) {
    if (!PutBack(*format, commit, runs, end, false)) return Fail();
    if (!io_->Sync()) return Fail();
    if (!io_->Read(boot_offset_, boot.data(), boot.size())) return Fail();
    boot_hash_ = ContentHash(boot.data(), boot.size());
  } else if (format || old_format) {
    // Not this image's, or not known to be: never applied.
    if (leave_foreign) {
      foreign_left_ = true;
      return true;
    }
    journal_aside_ = io_->SetJournalAside();
    if (journal_aside_.empty()) return Fail();
    recovered_ = true;
    return true;
  } else if (!marked) {
    // Nothing to put back (no mark, or a wiped one).
    recovered_ = true;
    return true;
  }
  // Put back, or a head that was never synced: the mark goes, and with it
  // every record.
  const std::uint8_t wiped[kHead] = {};
  if (!io_->WriteJournal(0, wiped, sizeof wiped) || !io_->SyncJournal()) return Fail();
  recovered_ = true;
  return true;
}

bool ImageStore::PutBack(Format format, std::uint64_t commit,
                         const std::vector<std::uint64_t>& runs, std::uint64_t end,
                         bool only_ours) {
  // Last first, run by run, so that of two records of one sector the
  // first, its contents at the last commit, is what stays, and a sector
  // that a record names as where old bytes lie holds them again when that
  // record's turn comes.
  const std::size_t sb = sector_bytes_;
  std::vector<std::uint8_t> run, there, now;
  std::vector<Record> records;
  for (std::size_t r = runs.size(); r-- > 0;) {
    const std::uint64_t from = runs[r];
    const std::uint64_t to = r + 1 < runs.size() ? runs[r + 1] : end;
    run.resize(static_cast<std::size_t>(to - from));
    if (!io_->ReadJournal(from, run.data(), run.size())) return false;
    records.clear();
    for (std::size_t in = 0; in < run.size();) {
      Record record;
      std::size_t need = 0;
      const std::size_t n =
          Parse(format, commit, sb, kPieceBytes, &run[in], run.size() - in, record, need);
      if (n == 0) return false;  // read back otherwise than the first time
      records.push_back(record);
      in += n;
    }
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      const Record& rec = *it;
      const std::size_t n = rec.sectors * sb;
      const std::uint8_t* old = rec.old;
      bool whole = old != nullptr;  // every sector's old bytes at hand
      if (rec.old_hashes != nullptr) {
        there.resize(n);
        if (!io_->Read(rec.source, there.data(), n)) return false;
        old = there.data();
        whole = true;
        for (std::size_t i = 0; whole && i < rec.sectors; ++i)
          whole = HashIn(format, old + i * sb, sb) == rec.OldHash(i);
      }
      if (old == nullptr) continue;
      if (whole && !only_ours) {
        if (!io_->Write(rec.sector, old, n)) return false;
        continue;
      }
      // Sector by sector: where the image holds what this commit wrote
      // (only_ours), and old bytes that lie elsewhere only where they are
      // still there (or already back in their sector).
      now.resize(n);
      if (!io_->Read(rec.sector, now.data(), n)) return false;
      for (std::size_t i = 0; i < rec.sectors; ++i) {
        const std::uint64_t sector = rec.sector + i * sb;
        const std::uint8_t* bytes = old + i * sb;
        if (rec.old_hashes != nullptr && HashIn(format, bytes, sb) != rec.OldHash(i)) {
          if (only_ours || HashIn(format, &now[i * sb], sb) == rec.OldHash(i)) continue;
          return false;
        }
        if (only_ours) {
          const auto ours = ours_.find(sector);
          if (ours == ours_.end() || ContentHash(&now[i * sb], sb) != ours->second) continue;
          ours->second = ContentHash(bytes, sb);
        }
        if (!io_->Write(sector, bytes, sb)) return false;
      }
    }
  }
  return true;
}

void ImageStore::Abandon() {
  if (broken_) return;
  if (journal_started_) {
    // What this commit wrote in place goes back where the image still
    // holds it as written; a sector that another program wrote since
    // stays as that program left it.
    std::uint64_t size = 0;
    std::uint8_t head[kHead] = {};
    if (io_->JournalSize(size) && size >= kHead && io_->ReadJournal(0, head, kHead) &&
        std::memcmp(head, kMark, sizeof kMark) == 0) {
      const std::uint64_t commit = GetLe(head + 8, 8);
      std::vector<std::uint64_t> runs;
      const std::optional<std::uint64_t> end = EachRecord(
          *io_, size, Format::kV4, commit, sector_bytes_, kPieceBytes, [&](const Record& r) {
            if (runs.empty() || r.at - runs.back() >= kPieceBytes) runs.push_back(r.at);
          });
      if (end) static_cast<void>(PutBack(Format::kV4, commit, runs, *end, true));
      io_->Sync();
    }
    const std::uint8_t wiped[kHead] = {};
    if (io_->WriteJournal(0, wiped, sizeof wiped)) io_->SyncJournal();
  }
  held_.clear();
  staged_.clear();
  kept_.clear();
  pinned_.clear();
  held_bytes_ = staged_bytes_ = pinned_bytes_ = 0;
  journal_started_ = false;
  written_ = false;
  ours_.clear();
  journaled_.clear();
  ForgetSources();
  broken_ = true;
}

}  // namespace disk
