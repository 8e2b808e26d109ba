#include "library/journal_recovery.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "dos/dos_errors.h"
#include "dos/file_services.h"
#include "library/journal_format.h"
#include "library/journal_format_v1.h"
#include "library/library_change.h"
#include "shell/core/console_helpers.h"

namespace qel::journal {

namespace {

// One record of a journal, as read.
struct Record : RecordHeader {
  std::uint32_t at = 0;      // its first block in the journal
  std::uint32_t blocks = 0;  // its blocks in the journal
};

// Parses the record header at buffer, found at journal block at, as record
// number sequence. False when it is no valid record header.
bool ParseRecord(const std::uint8_t* buffer, std::uint32_t at, std::uint32_t sequence, Record& r) {
  const std::optional<RecordHeader> header = DecodeRecordHeader(buffer);
  if (!header || header->number != sequence) return false;
  static_cast<RecordHeader&>(r) = *header;
  r.at = at;
  r.blocks = RecordBlocks(r);
  return true;
}

// A journal of the current format or the one before it being read back,
// and the library it belongs to (open as library, locked).
struct Reading {
  UtilityState& s;
  std::string_view library_path;  // as the error display names it
  Word journal;
  std::uint32_t journal_blocks;  // its whole blocks
  const std::uint8_t* header;    // its block 0
  Word library;
  std::uint32_t library_length;
  bool sealed;      // the current format, whose batches are sealed ("QELJNL3")
  bool own_change;  // the change under way, on the library it has held open since it began
  // The header's fields (of the second version's header where not sealed).
  JournalHeader fields;
  std::uint64_t v2_area_hash;
};

// A call failed: it is shown, and the journal stays for the next attempt.
Outcome Failed(const Reading& j, Integer error) {
  ShowPathError(j.s, j.library_path, error);
  return Outcome::kFailed;
}

// Reads record r, its header and its data, into buffer (kRecordBufferSize
// bytes).
bool ReadRecord(const Reading& j, const Record& r, std::uint8_t* buffer, Integer& error) {
  assert(r.blocks * kBlock <= kRecordBufferSize);  // (2)
  return !j.s.dos
              .FREADAT(j.journal, buffer, r.at * kBlock, static_cast<Word>(r.blocks * kBlock),
                       error)
              .Failed();
}

// Whether the library's bytes [first block, + bytes) hash to hash (for a
// zero record: are all zero). Bytes past the library's end read as zero.
bool LibraryHolds(const Reading& j, const Record& r, std::uint8_t* buffer) {
  const std::uint64_t start = std::uint64_t{r.first} * kBlock;
  if (r.kind == RecordKind::kZeros) {
    for (std::uint32_t done = 0; done < r.bytes;) {
      const std::uint32_t n = std::min<std::uint32_t>(r.bytes - done, kRunBytes);
      const std::uint64_t at = start + done;
      const std::uint32_t have =
          at >= j.library_length
              ? 0
              : static_cast<std::uint32_t>(std::min<std::uint64_t>(n, j.library_length - at));
      Integer error = 0;
      if (have != 0 && (j.s.dos
                            .FREADAT(j.library, buffer, static_cast<std::uint32_t>(at),
                                     static_cast<Word>(have), error)
                            .Failed() ||
                        !AllZero(buffer, have))) {
        return false;
      }
      done += n;
    }
    return true;
  }
  std::memset(buffer, 0, r.bytes);
  const std::uint32_t have =
      start >= j.library_length
          ? 0
          : static_cast<std::uint32_t>(std::min<std::uint64_t>(r.bytes, j.library_length - start));
  Integer error = 0;
  if (have != 0 && j.s.dos
                       .FREADAT(j.library, buffer, static_cast<std::uint32_t>(start),
                                static_cast<Word>(have), error)
                       .Failed()) {
    return false;
  }
  return Hash(buffer, r.bytes) == r.data_hash;
}

// What the scan of a journal found: its records up to the first that is
// not whole, or up to its "QEND".
struct Scan {
  std::vector<Record> records;
  bool bad = false;                  // a record (or the journal's end) not whole follows them
  std::uint32_t bad_at = 0;          // the journal block where it starts
  std::optional<Record> bad_record;  // it, when its own header is whole
  std::uint32_t sealed = 0;          // the batches whose seals are among them
  bool unsound = false;              // a whole seal or record that contradicts the rest
};

// Follows a record into the batches: a record belongs to the batch under
// way; a seal ends it, naming its first record and its count of records.
void CountBatch(Scan& scan, const Record& r, std::uint32_t& batch_first) {
  if (r.batch != scan.sealed) scan.unsound = true;
  if (r.kind != RecordKind::kSeal) return;
  if (r.first != batch_first || r.bytes != r.number - batch_first || r.bytes == 0) {
    scan.unsound = true;
  }
  ++scan.sealed;
  batch_first = r.number + 1;
}

// Step 1, the scan: reads the records one after another from block 1.
// False when a read failed (shown).
bool ScanJournal(const Reading& j, Scan& scan) {
  std::array<std::uint8_t, kRecordBufferSize> buffer{};
  Integer error = 0;
  std::uint32_t at = 1;
  std::uint32_t batch_first = 1;
  while (at < j.journal_blocks) {
    if (j.s.dos.FREADAT(j.journal, buffer.data(), at * kBlock, kBlock, error).Failed()) {
      Failed(j, error);
      return false;
    }
    Record r;
    if (!ParseRecord(buffer.data(), at, static_cast<std::uint32_t>(scan.records.size() + 1), r)) {
      scan.bad = true;
      scan.bad_at = at;
      return true;
    }
    if (HasData(r.kind)) {
      // Its data, which may be cut off by the journal's end or torn.
      const bool there = at + r.blocks <= j.journal_blocks;
      if (there && !ReadRecord(j, r, buffer.data(), error)) {
        Failed(j, error);
        return false;
      }
      if (!there || Hash(buffer.data() + kRecordHeaderSize, r.bytes) != r.data_hash) {
        scan.bad = true;
        scan.bad_at = at;
        scan.bad_record = r;
        return true;
      }
    }
    scan.records.push_back(r);
    if (j.sealed && r.kind != RecordKind::kEnd) CountBatch(scan, r, batch_first);
    at += r.blocks;
    if (r.kind == RecordKind::kEnd) break;
  }
  return true;
}

// Part of the verdict: whether what is not whole at the scan's end is a
// tear (none) or damage.
std::optional<Outcome> JudgeTheEnd(const Reading& j, const Scan& scan) {
  // Which batch the bad record belongs to: the one after the last whole
  // record's, when that record closed its batch.
  const std::vector<Record>& records = scan.records;
  const bool closes = !records.empty() && (j.sealed ? records.back().kind == RecordKind::kSeal
                                                    : records.back().last_of_batch);
  const std::uint32_t bad_batch = records.empty() ? 0 : records.back().batch + (closes ? 1 : 0);
  // A whole record of a later batch, or the seal of the bad one's, means
  // the bad one's batch had been made durable: damage, not a tear (9).
  std::array<std::uint8_t, kBlock> buffer{};
  Integer error = 0;
  for (std::uint32_t b = scan.bad_at + 1; b < j.journal_blocks; ++b) {
    if (j.s.dos.FREADAT(j.journal, buffer.data(), b * kBlock, kBlock, error).Failed()) {
      return Failed(j, error);
    }
    if (!RecordHeaderIsWhole(buffer.data())) continue;
    if (RecordBatch(buffer.data()) > bad_batch) return Outcome::kDamaged;
    if (j.sealed && std::memcmp(buffer.data(), RecordMagic(RecordKind::kSeal), 4) == 0 &&
        RecordBatch(buffer.data()) == bad_batch) {
      return Outcome::kDamaged;
    }
  }
  // The library is written only after a batch is durable: a library that
  // no longer holds the original of a record of the bad record's batch
  // (its own, when its header is whole) was written after that batch,
  // which was therefore whole when the journal was damaged.
  std::array<std::uint8_t, kRunBytes> scratch{};
  for (const Record& r : records) {
    if (r.batch == bad_batch && (r.kind == RecordKind::kSaved || r.kind == RecordKind::kZeros) &&
        !LibraryHolds(j, r, scratch.data())) {
      return Outcome::kDamaged;
    }
  }
  const std::optional<Record>& bad = scan.bad_record;
  if (bad && bad->kind != RecordKind::kMoves && bad->batch == bad_batch &&
      !LibraryHolds(j, *bad, scratch.data())) {
    return Outcome::kDamaged;
  }
  return std::nullopt;
}

// The records that putting back applies: those of the sealed batches (the
// one after them was never written under), or in the second version every
// whole one.
std::vector<Record> Applied(const Reading& j, const Scan& scan) {
  std::vector<Record> applied;
  for (const Record& r : scan.records) {
    if (!j.sealed || r.batch < scan.sealed) applied.push_back(r);
  }
  return applied;
}

// The hash of block b of the header area (b from 0) in area, of a library
// of length bytes: as much of the block as the library holds.
std::uint64_t AreaBlockHash(const std::uint8_t* area, std::uint32_t length, std::size_t b) {
  const std::uint64_t at = kAreaStart + b * kBlock;
  const std::uint32_t in_block =
      length > at ? static_cast<std::uint32_t>(std::min<std::uint64_t>(length - at, kBlock)) : 0;
  return Hash(area + b * kBlock, in_block);
}

// Part of the verdict, for the current format: whether every block of the
// library's header area is in a state the change left it in (10). The
// states the scan found ("QHSH"), with those the header names.
std::optional<Outcome> JudgeAreaStates(const Reading& j, const Scan& scan,
                                       const std::uint8_t* area) {
  std::array<std::vector<std::uint64_t>, kAreaBlocks> known;
  for (std::size_t b = 0; b < kAreaBlocks; ++b) known[b].push_back(j.fields.area_hashes[b]);
  std::array<std::uint8_t, kRecordBufferSize> buffer{};
  Integer error = 0;
  for (const Record& r : scan.records) {
    if (r.kind != RecordKind::kAreaHashes) continue;
    if (!ReadRecord(j, r, buffer.data(), error)) return Failed(j, error);
    for (std::uint32_t e = 0; e + kAreaHashEntrySize <= r.bytes; e += kAreaHashEntrySize) {
      const std::uint8_t* entry = buffer.data() + kRecordHeaderSize + e;
      const std::uint32_t block = Le32(entry + kAreaHashBlock);
      if (block >= kHeaderAreaBlock && block < kHeaderAreaBlock + kAreaBlocks) {
        known[block - kHeaderAreaBlock].push_back(Le64(entry + kAreaHashValue));
      }
    }
  }
  for (std::size_t b = 0; b < kAreaBlocks; ++b) {
    const std::uint64_t now = AreaBlockHash(area, j.library_length, b);
    if (std::find(known[b].begin(), known[b].end(), now) == known[b].end()) {
      return Outcome::kNotThisLibrary;
    }
  }
  return std::nullopt;
}

// Part of the verdict: whether every block of the header area is one the
// change left (the current format), and whether the header area as
// putting back would leave it is the one the change began with (none), so
// that the journal belongs to this library's content; else another
// library's, or damage.
std::optional<Outcome> JudgeHeaderArea(const Reading& j, const Scan& scan) {
  std::array<std::uint8_t, kAreaEnd - kAreaStart> area{};
  Integer error = 0;
  if (j.library_length > kAreaStart) {
    const std::uint32_t have = std::min(j.library_length, kAreaEnd) - kAreaStart;
    if (j.s.dos.FREADAT(j.library, area.data(), kAreaStart, static_cast<Word>(have), error)
            .Failed()) {
      return Failed(j, error);
    }
  }
  // The change's own putting back knows its library, whose header area a
  // write that failed part way may have left in a state of its own.
  if (j.sealed && !j.own_change) {
    if (const std::optional<Outcome> settled = JudgeAreaStates(j, scan, area.data())) {
      return settled;
    }
  }
  std::array<std::uint8_t, kRecordBufferSize> buffer{};
  for (const Record& r : Applied(j, scan)) {
    if (r.kind != RecordKind::kSaved && r.kind != RecordKind::kZeros) continue;
    const std::uint64_t from = std::uint64_t{r.first} * kBlock;
    const std::uint64_t to = from + r.bytes;
    if (to <= kAreaStart || from >= kAreaEnd) continue;
    if (r.kind == RecordKind::kSaved && !ReadRecord(j, r, buffer.data(), error)) {
      return Failed(j, error);
    }
    for (std::uint64_t b = std::max<std::uint64_t>(from, kAreaStart);
         b < std::min<std::uint64_t>(to, kAreaEnd); ++b) {
      area[b - kAreaStart] =
          r.kind == RecordKind::kSaved ? buffer[kRecordHeaderSize + (b - from)] : 0;
    }
  }
  const std::uint32_t length = j.fields.length;
  if (!j.sealed) {
    const std::uint32_t area_bytes =
        length > kAreaStart ? std::min(length, kAreaEnd) - kAreaStart : 0;
    if (Hash(area.data(), area_bytes) != j.v2_area_hash) return Outcome::kDamaged;
    return std::nullopt;
  }
  for (std::size_t b = 0; b < kAreaBlocks; ++b) {
    if (AreaBlockHash(area.data(), length, b) != j.fields.area_hashes[b]) return Outcome::kDamaged;
  }
  return std::nullopt;
}

// Part of the verdict: whether the library is the one the journal names
// (none), another file that has taken its device and inode or its name,
// or one the medium cannot tell apart over time.
std::optional<Outcome> JudgeIdentity(const Reading& j) {
  host::FileIdentity identity;
  Integer error = 0;
  if (j.s.dos.FIDENT(j.library, identity, error).Failed()) return Failed(j, error);
  const JournalHeader& header = j.fields;
  if (header.device != 0 && identity.inode != 0 &&
      (header.device != identity.device || header.inode != identity.inode)) {
    return j.sealed ? Outcome::kNotThisLibrary : Outcome::kDamaged;
  }
  // The second version named no lifetime; the change's own putting back
  // needs none, as it has held the library since the change began.
  if (!j.sealed || j.own_change) return std::nullopt;
  // Without a lifetime a new file on the same inode cannot be told from
  // the library: the journal is refused rather than applied (11).
  if (header.lifetime == host::FileLifetime::kUnknown || identity.lifetime != header.lifetime) {
    return Outcome::kDamaged;
  }
  if (identity.born != header.born) return Outcome::kNotThisLibrary;
  return std::nullopt;
}

// Step 2, the verdict on a scanned journal: the outcome it comes to
// without anything being put back, or none when it is to be put back: its
// header is whole, its change was not kept, it names this library, what is
// not whole at its end is a tear, and the header area is this change's
// and the one it began with once put back (7).
std::optional<Outcome> JudgeJournal(const Reading& j, const Scan& scan) {
  if (!(j.sealed ? HeaderIsWhole(j.header) : HeaderV2IsWhole(j.header))) {
    // The header is part of the first batch: a torn one means that batch
    // never became durable, and the library was never written, unless a
    // later batch, or a seal, follows.
    for (const Record& r : scan.records) {
      if (r.batch > 0 || r.kind == RecordKind::kSeal) return Outcome::kDamaged;
    }
    return Outcome::kNothing;
  }
  if (!scan.records.empty() && scan.records.back().kind == RecordKind::kEnd) {
    return Outcome::kCommitted;
  }
  // A journal of another library (or of this one's earlier self, before it
  // was replaced) is never put back.
  if (const std::optional<Outcome> settled = JudgeIdentity(j)) return settled;
  if (scan.unsound) return Outcome::kDamaged;
  if (scan.bad) {
    if (const std::optional<Outcome> settled = JudgeTheEnd(j, scan)) return settled;
  }
  return JudgeHeaderArea(j, scan);
}

// Part of the putting back: the data the compaction moved, from where it
// went back to where it was (the last move first, as each move's old
// blocks may hold later moves' new ones), wherever the new blocks hold it
// whole: a move whose copy is not there never had its old blocks
// overwritten. False when a call failed (code in error).
bool PutBackMoves(const Reading& j, const std::vector<Record>& records, Integer& error) {
  std::array<std::uint8_t, kRecordBufferSize> buffer{};
  std::vector<MoveEntry> moves;
  for (const Record& r : records) {
    if (r.kind != RecordKind::kMoves) continue;
    if (!ReadRecord(j, r, buffer.data(), error)) return false;
    for (std::uint32_t e = 0; e + kMoveEntrySize <= r.bytes; e += kMoveEntrySize) {
      moves.push_back(DecodeMoveEntry(buffer.data() + kRecordHeaderSize + e));
    }
  }
  std::sort(moves.begin(), moves.end(),
            [](const MoveEntry& a, const MoveEntry& b) { return a.from > b.from; });
  assert(std::is_sorted(moves.begin(), moves.end(), [](const MoveEntry& a, const MoveEntry& b) {
    return a.from > b.from;
  }));  // (8): the highest old blocks first
  for (const MoveEntry& move : moves) {
    const std::uint32_t bytes = move.blocks * kBlock;
    if (bytes == 0 || bytes > kRunBytes) continue;
    if (j.s.dos.FREADAT(j.library, buffer.data(), move.to * kBlock, static_cast<Word>(bytes), error)
            .Failed()) {
      continue;  // the new blocks are not all there: the move never happened
    }
    if (Hash(buffer.data(), bytes) != move.hash) continue;
    if (j.s.dos
            .FWRITEAT(j.library, buffer.data(), move.from * kBlock, static_cast<Word>(bytes), error)
            .Failed()) {
      return false;
    }
  }
  return true;
}

// Part of the putting back: every record's saved bytes, in the order
// written. False when a call failed (code in error).
bool PutBackRecords(const Reading& j, const std::vector<Record>& records, Integer& error) {
  static constexpr std::uint8_t kZeroBytes[kRunBytes] = {};
  std::array<std::uint8_t, kRecordBufferSize> buffer{};
  for (const Record& r : records) {
    if (r.kind == RecordKind::kSaved) {
      if (!ReadRecord(j, r, buffer.data(), error) ||
          j.s.dos
              .FWRITEAT(j.library, buffer.data() + kRecordHeaderSize, r.first * kBlock,
                        static_cast<Word>(r.bytes), error)
              .Failed()) {
        return false;
      }
    } else if (r.kind == RecordKind::kZeros) {
      for (std::uint32_t done = 0; done < r.bytes;) {
        const std::uint32_t n = std::min<std::uint32_t>(r.bytes - done, sizeof kZeroBytes);
        if (j.s.dos
                .FWRITEAT(j.library, kZeroBytes, r.first * kBlock + done, static_cast<Word>(n),
                          error)
                .Failed()) {
          return false;
        }
        done += n;
      }
    }
  }
  return true;
}

// Step 3, the putting back: the exact length first, then the moved data,
// then the saved bytes, made durable.
Outcome PutBack(const Reading& j, const Scan& scan) {
  assert(j.sealed ? HeaderIsWhole(j.header) : HeaderV2IsWhole(j.header));  // (7)
  assert(scan.records.empty() || scan.records.back().kind != RecordKind::kEnd);
  Integer error = 0;
  const std::vector<Record> applied = Applied(j, scan);
  const bool ok = !j.s.dos.FSETSIZE(j.library, j.fields.length, error).Failed() &&
                  PutBackMoves(j, applied, error) && PutBackRecords(j, applied, error) &&
                  !j.s.dos.FCOMMIT(j.library, error).Failed();
  return ok ? Outcome::kRestored : Failed(j, error);
}

// The open journal of the current format: puts its records back into the
// library (open as library, locked) when it is whole up to a possibly
// torn last batch and names this library.
Outcome ApplyCurrentJournal(UtilityState& s, std::string_view library_path, Word journal,
                            std::uint32_t journal_length, const std::uint8_t* header, Word library,
                            bool sealed, bool own_change) {
  Reading j{s,          library_path, journal, journal_length / kBlock, header, library, 0, sealed,
            own_change, {},           0};
  if (sealed) {
    j.fields = DecodeHeader(header);
  } else {
    const JournalHeaderV2 v2 = DecodeHeaderV2(header);
    j.fields.device = v2.device;
    j.fields.inode = v2.inode;
    j.fields.length = v2.length;
    j.v2_area_hash = v2.area_hash;
  }
  Integer error = 0;
  if (s.dos.FSIZE(library, j.library_length, error).Failed()) return Failed(j, error);
  Scan scan;
  if (!ScanJournal(j, scan)) return Outcome::kFailed;
  if (const std::optional<Outcome> settled = JudgeJournal(j, scan)) return *settled;
  return PutBack(j, scan);
}

}  // namespace

Outcome ApplyJournal(UtilityState& s, std::string_view library_path,
                     const std::string& journal_path, Word library, bool own_change) {
  Word journal = 0;
  Integer error = 0;
  if (s.dos.FOPEN(journal_path, journal, error).Failed()) {
    if (error == kFileNotFound) return Outcome::kNothing;
    ShowPathError(s, journal_path, error);
    return Outcome::kFailed;
  }
  std::uint32_t length = 0;
  std::array<std::uint8_t, kBlock> header{};
  Outcome outcome = Outcome::kNothing;
  if (s.dos.FSIZE(journal, length, error).Failed() ||
      s.dos
          .FREADAT(journal, header.data(), 0,
                   static_cast<Word>(std::min<std::uint32_t>(length, kBlock)), error)
          .Failed()) {
    ShowPathError(s, library_path, error);
    outcome = Outcome::kFailed;
  } else if (length >= 8 && std::memcmp(header.data(), kMagic, 8) == 0) {
    outcome = ApplyCurrentJournal(s, library_path, journal, length, header.data(), library, true,
                                  own_change);
  } else if (length >= 8 && std::memcmp(header.data(), kMagicV2, 8) == 0) {
    outcome = ApplyCurrentJournal(s, library_path, journal, length, header.data(), library, false,
                                  own_change);
  } else if (length >= 8 && std::memcmp(header.data(), kMagicV1, 8) == 0) {
    outcome = length < kBlock
                  ? Outcome::kNothing
                  : ApplyJournalV1(s, library_path, journal, length, header.data(), library);
  } else if (!AllZero(header.data(), std::min<std::uint32_t>(length, kBlock))) {
    // Neither a header nor the zeros a header not yet durable leaves: it is
    // somebody's file of that name and must be left alone.
    outcome = Outcome::kForeign;
  }
  CloseIgnoringError(s, journal);
  return outcome;
}

}  // namespace qel::journal
