#include "library/journal_writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dos/dos_errors.h"
#include "dos/file_services.h"
#include "library/journal_format.h"
#include "library/library_change.h"
#include "shell/core/console_helpers.h"

namespace qel::journal {

namespace {

// The shortest way down that a move's copy keeps the old blocks for: a
// barrier (a flush of the library) comes once per that many blocks moved.
constexpr std::uint32_t kShortestKeptMove = 128;
// The most blocks saved ahead of a run of writes: 1.25 MiB, so that a long
// run commits the journal once per megabyte or so instead of once per write.
constexpr std::uint32_t kMaxSaveAhead = 128 * kRunBlocks;

// Appends one record header (and data, bytes of it padded to blocks; none
// for a record without data) to the journal, in the batch under way.
Word AppendRecord(UtilityState& s, RecordKind kind, std::uint32_t first, std::uint32_t bytes,
                  std::uint8_t* record, std::size_t data_bytes, Integer& error) {
  LibraryChangeState& c = s.LibraryChange;
  assert(c.phase == LibraryChangePhase::kJournaled);  // (1): the header is written first
  assert(data_bytes <= kRunBytes);                    // (2)
  EncodeRecordHeader(RecordHeader{kind, c.records + 1, c.batches, false, first, bytes, 0}, record,
                     data_bytes);
  const std::uint32_t blocks = BlocksFor(kRecordHeaderSize + data_bytes);
  std::memset(record + kRecordHeaderSize + data_bytes, 0,
              blocks * kBlock - kRecordHeaderSize - data_bytes);
  if (s.dos.FAPPEND(c.journal, record, static_cast<Word>(blocks), 0, error).Failed()) return 1;
  ++c.records;
  return 0;
}

// A run of library blocks to save: [first, first + bytes).
struct SaveRun {
  std::uint32_t first;
  std::uint32_t bytes;
};

// A header-area block and its hash as a write will leave it.
struct AreaHash {
  std::uint32_t block;
  std::uint64_t hash;
};

// Ends the batch under way: makes its records durable, then appends its
// seal (the number of its first record and its count of records) and makes
// that durable, so that the batch is known whole before the library is
// written under it (9).
Word SealBatch(UtilityState& s, Integer& error) {
  LibraryChangeState& c = s.LibraryChange;
  assert(c.records >= c.batch_first);  // (1): a batch holds at least one record
  if (s.dos.FCOMMIT(c.journal, error).Failed()) return 1;
  std::array<std::uint8_t, kBlock> seal{};
  if (AppendRecord(s, RecordKind::kSeal, c.batch_first, c.records + 1 - c.batch_first, seal.data(),
                   0, error) != 0 ||
      s.dos.FCOMMIT(c.journal, error).Failed()) {
    return 1;
  }
  ++c.batches;
  c.batch_first = c.records + 1;
  return 0;
}

// Saves the original bytes of each run (read from the open library), and
// the header-area blocks' hashes a write will leave, then seals the batch.
// A run of zero bytes takes one record header however long it is; other
// runs are cut into records of at most 20 blocks. force: the batch is
// sealed even with nothing to save (its first batch, which carries its
// header, or one that takes a table of moves).
Word SaveBatch(UtilityState& s, Word library, const std::vector<SaveRun>& runs,
               const std::vector<AreaHash>& hashes, bool force, Integer& error) {
  LibraryChangeState& c = s.LibraryChange;
  if (runs.empty() && hashes.empty() && !force) return 0;
  std::array<std::uint8_t, kRecordBufferSize> record{};
  std::uint8_t* data = record.data() + kRecordHeaderSize;
  const auto append = [&](RecordKind kind, std::uint32_t first, std::uint32_t bytes, bool,
                          std::uint8_t* buffer, std::size_t data_bytes) {
    return AppendRecord(s, kind, first, bytes, buffer, data_bytes, error) != 0;
  };
  // The hashes, in as many records as they fill (2).
  for (std::size_t done = 0; done < hashes.size();) {
    std::size_t filled = 0;
    for (; done < hashes.size() && filled + kAreaHashEntrySize <= kRunBytes; ++done) {
      Set32(data + filled + kAreaHashBlock, hashes[done].block);
      Set64(data + filled + kAreaHashValue, hashes[done].hash);
      filled += kAreaHashEntrySize;
    }
    if (append(RecordKind::kAreaHashes, 0, static_cast<std::uint32_t>(filled), false, record.data(),
               filled)) {
      return 1;
    }
  }
  // Pieces are read one at a time; a zero piece is held back while the
  // zeros go on, so that a long zero run is one record.
  std::uint32_t zero_first = 0;
  std::uint32_t zero_bytes = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::uint32_t done = 0; done < runs[r].bytes;) {
      const std::uint32_t first = runs[r].first + done / kBlock;
      const std::uint32_t n = std::min(runs[r].bytes - done, kRunBytes);
      if (s.dos.FREADAT(library, data, first * kBlock, static_cast<Word>(n), error).Failed()) {
        return 1;
      }
      done += n;
      const bool last = r + 1 == runs.size() && done == runs[r].bytes;
      if (AllZero(data, n)) {
        if (zero_bytes != 0 && zero_first * kBlock + zero_bytes == first * kBlock) {
          zero_bytes += n;
        } else {
          if (zero_bytes != 0 &&
              append(RecordKind::kZeros, zero_first, zero_bytes, false, record.data(), 0)) {
            return 1;
          }
          zero_first = first;
          zero_bytes = n;
        }
        if (last && append(RecordKind::kZeros, zero_first, zero_bytes, true, record.data(), 0)) {
          return 1;
        }
        continue;
      }
      if (zero_bytes != 0) {
        // The data is read again after the zero record takes the buffer.
        std::array<std::uint8_t, kRecordBufferSize> zero_record{};
        if (append(RecordKind::kZeros, zero_first, zero_bytes, false, zero_record.data(), 0)) {
          return 1;
        }
        zero_bytes = 0;
      }
      if (append(RecordKind::kSaved, first, n, last, record.data(), n)) return 1;
    }
  }
  if (c.records < c.batch_first && append(RecordKind::kSync, 0, 0, true, record.data(), 0)) {
    return 1;
  }
  return SealBatch(s, error);
}

// Makes the journal of the change under way, before its first write to the
// library: its header, and the partial last block of the library, whose
// bytes putting back needs even if the change never touches it. They are
// made durable with the first batch. Failure flag and error code as BWRITE.
Word CreateJournal(UtilityState& s, std::vector<SaveRun>& runs, Integer& error) {
  LibraryChangeState& c = s.LibraryChange;
  // Never over a journal that is still there: it may be all that is left
  // of a library's earlier content, or somebody's file of that name.
  Word existing = 0;
  if (!s.dos.FOPEN(c.journal_path, existing, error).Failed()) {
    CloseIgnoringError(s, existing);
    error = kAccessDenied;
    return 1;
  }
  std::array<std::uint8_t, kBlock> header{};
  JournalHeader fields;
  fields.device = c.device;
  fields.inode = c.inode;
  fields.lifetime = static_cast<host::FileLifetime>(c.lifetime);
  fields.born = c.born;
  fields.length = c.original_length;
  for (std::size_t b = 0; b < kAreaBlocks; ++b) fields.area_hashes[b] = c.area_states[b].front();
  EncodeHeader(fields, header.data());
  if (s.dos.FCREATE(c.journal_path, c.journal, error).Failed()) return 1;
  if (s.dos.BWRITE(c.journal, header.data(), 0, 1, error).Failed()) {
    CloseIgnoringError(s, c.journal);
    Integer ignored = 0;
    static_cast<void>(s.dos.FDELETE(c.journal_path, ignored));
    return 1;
  }
  c.phase = LibraryChangePhase::kJournaled;
  const std::uint32_t rest = c.original_length % kBlock;
  if (rest != 0) {
    const std::uint32_t whole = c.original_length / kBlock;
    runs.insert(runs.begin(), SaveRun{whole, rest});
    c.saved[whole] = true;
  }
  return 0;
}

// The runs of library blocks [from, to) not saved yet; when some are not,
// the blocks up to ahead beyond to are taken with them: a bulk transfer
// writes its pieces one after another, and saving the next ones now spares
// a commit of the journal for each of them. Saving a block that is then
// never written costs journal space but nothing else: what is put back is
// its original. The runs are marked saved.
std::vector<SaveRun> UnsavedRuns(LibraryChangeState& c, std::uint32_t from, std::uint32_t to,
                                 std::uint32_t ahead) {
  std::vector<SaveRun> runs;
  const auto extent = static_cast<std::uint32_t>(c.saved.size());
  to = std::min(to, extent);
  // A block whose original a move's copy keeps needs no saving.
  const auto kept = [&c](std::uint32_t b) {
    return c.saved[b] || (b < c.move_of.size() && c.move_of[b] != 0);
  };
  std::uint32_t first_unsaved = from;
  while (first_unsaved < to && kept(first_unsaved)) ++first_unsaved;
  if (first_unsaved >= to) return runs;  // all saved already: nothing to commit
  to = std::min(to + ahead, extent);
  for (std::uint32_t b = first_unsaved; b < to;) {
    if (kept(b)) {
      ++b;
      continue;
    }
    std::uint32_t end = b;
    while (end < to && !kept(end)) c.saved[end++] = true;
    // Every block of the original extent but a partial last one (saved when
    // the journal was made) is whole.
    runs.push_back(SaveRun{b, (end - b) * static_cast<std::uint32_t>(kBlock)});
    b = end;
  }
  return runs;
}

// The runs of the library that a reservation and a merge may overwrite and
// that are not saved yet: the header area, and every free block (the gaps
// between entries and the tail after the last one) of the original extent,
// as the directory now on the library describes them. Nothing beyond the
// header area for a directory that breaks the layout: its writes are saved
// as they come. given: the directory the caller gave (ExpectLibraryMerge),
// if any.
Word FreeRuns(UtilityState& s, const std::vector<std::uint8_t>& given, std::vector<SaveRun>& runs,
              Integer& error) {
  LibraryChangeState& c = s.LibraryChange;
  auto add = [&](std::uint32_t from, std::uint32_t to) {
    const std::vector<SaveRun> more = UnsavedRuns(c, from, to, 0);
    runs.insert(runs.end(), more.begin(), more.end());
  };
  add(kHeaderAreaBlock, kHeaderAreaBlock + kHeaderAreaBlocks);
  if (c.original_length < kAreaEnd) return 0;
  LibraryHeaderArea area{};
  if (given.size() == sizeof area.Directory) {
    std::memcpy(&area.Directory, given.data(), sizeof area.Directory);
  } else if (s.dos.FREADAT(c.lock, &area, kAreaStart, static_cast<Word>(sizeof area), error)
                 .Failed()) {
    return 1;
  }
  const LibraryDirectory& directory = area.Directory;
  if (!DirectoryIsSound(directory)) return 0;
  for (int k = 1; k <= directory.Count(); ++k) {
    const auto from = static_cast<std::uint32_t>(directory.EndOf(k - 1));
    const auto to = static_cast<std::uint32_t>(directory.Slot(k).FirstBlock);
    if (to > from) add(from, to);
  }
  add(static_cast<std::uint32_t>(directory.EndOf(directory.Count())),
      static_cast<std::uint32_t>(c.saved.size()));
  return 0;
}

// Takes the planned moves of a compaction into the change: their table,
// with a hash of each move's data as it is now, goes into the journal
// (records appended to the batch under way), and every old block of a move
// that the compaction itself does not overwrite before the move's copy can
// be made durable counts as kept by that copy. The old blocks that no move
// copies (the removed entries and free blocks that the moved data goes
// over) and those a short move overwrites itself are saved as usual: they
// are added to runs.
Word TakeMoves(UtilityState& s, std::vector<SaveRun>& runs, Integer& error) {
  LibraryChangeState& c = s.LibraryChange;
  const std::vector<LibraryMove> moves = std::move(c.planned_moves);
  c.planned_moves.clear();
  const auto extent = static_cast<std::uint32_t>(c.saved.size());
  std::array<std::uint8_t, kRecordBufferSize> record{};
  std::array<std::uint8_t, kRunBytes> data{};
  std::size_t filled = 0;
  auto flush_table = [&]() -> Word {
    if (filled == 0) return 0;
    std::memcpy(record.data() + kRecordHeaderSize, data.data(), filled);
    const Word rc = AppendRecord(s, RecordKind::kMoves, 0, static_cast<std::uint32_t>(filled),
                                 record.data(), filled, error);
    filled = 0;
    return rc;
  };
  c.move_of.assign(extent, 0);
  c.move_to.assign(extent, 0);
  c.moves.clear();
  // The moved data is read for its hashes several moves at a time (they
  // follow one another, the lowest first): a call per up to 120 blocks
  // instead of one per move. A read takes in whole moves only, the ones
  // that follow on from the first, so that no block is read twice.
  constexpr std::uint32_t kHashReadBlocks = 6 * kRunBlocks;
  // All of it is hashed, in the processor's widest form.
  const bool wide = WideHashAvailable();
  std::vector<std::uint8_t> window(kHashReadBlocks * kBlock);
  std::uint32_t window_first = 0;
  std::uint32_t window_blocks = 0;
  // The moves whose table entry the journal takes, with the hash of their
  // data; the others are nothing a compaction does (their writes are saved
  // as they come) or moves by a short way, which keep nothing: the next
  // moves write over their old blocks so soon that a barrier for each would
  // cost more than saving them, so their old blocks are saved as they are
  // overwritten.
  const auto kept = [extent](const LibraryMove& m) {
    return m.blocks != 0 && m.blocks <= kRunBlocks && m.to < m.from &&
           m.from + m.blocks <= extent && MoveKeptByCopy(static_cast<std::int32_t>(m.from - m.to));
  };
  for (std::size_t i = 0; i < moves.size(); ++i) {
    const LibraryMove& m = moves[i];
    if (!kept(m)) continue;
    assert(m.to + m.blocks <= m.from);  // (5): its new blocks are all below its old ones
    if (m.from < window_first || m.from + m.blocks > window_first + window_blocks) {
      window_first = m.from;
      window_blocks = m.blocks;
      for (std::size_t j = i + 1;
           j < moves.size() && kept(moves[j]) && moves[j].from == window_first + window_blocks &&
           window_blocks + moves[j].blocks <= kHashReadBlocks;
           ++j) {
        window_blocks += moves[j].blocks;
      }
      if (s.dos
              .FREADAT(c.lock, window.data(), m.from * kBlock,
                       static_cast<Word>(window_blocks * kBlock), error)
              .Failed()) {
        return 1;
      }
    }
    const std::uint8_t* chunk = window.data() + (m.from - window_first) * kBlock;
    if (filled + kMoveEntrySize > data.size() && flush_table() != 0) return 1;
    std::uint8_t* entry = data.data() + filled;
    EncodeMoveEntry(MoveEntry{m.from, m.to, m.blocks, Hash(chunk, m.blocks * kBlock, wide)}, entry);
    filled += kMoveEntrySize;
    c.moves.push_back(LibraryChangeState::Move{m.from, m.to, m.blocks, false, false, c.batches});
    c.move_to[m.to] = static_cast<std::uint32_t>(c.moves.size());
    // The old blocks that the move's own write covers are overwritten
    // before its copy can be durable: those are saved.
    const std::uint32_t own_end = std::max(m.from, m.to + m.blocks);
    for (std::uint32_t b = own_end; b < m.from + m.blocks; ++b) {
      if (!c.saved[b]) c.move_of[b] = static_cast<std::uint32_t>(c.moves.size());
    }
  }
  if (flush_table() != 0) return 1;
  // What the moves write over that no move keeps: saved, all in this batch.
  std::uint32_t low = extent;
  std::uint32_t high = 0;
  for (const LibraryMove& m : moves) {
    low = std::min(low, m.to);
    high = std::max(high, m.to + m.blocks);
  }
  if (low < high) {
    const std::vector<SaveRun> over = UnsavedRuns(c, low, std::min(high, extent), 0);
    runs.insert(runs.end(), over.begin(), over.end());
  }
  return 0;
}

// The header-area blocks that a write (count blocks of buffer at block; for
// a count of 0, a length setting to block) leaves in a state the change has
// not recorded yet, with their hashes in that state: they go into the
// journal's next batch, and join the change's known states (10).
Word AreaHashesAfter(UtilityState& s, const void* buffer, std::uint32_t block, std::uint32_t count,
                     std::vector<AreaHash>& hashes, Integer& error) {
  LibraryChangeState& c = s.LibraryChange;
  std::uint32_t length = 0;  // the library's now, for a length setting
  if (count == 0 && s.dos.FSIZE(c.lock, length, error).Failed()) return 1;
  for (std::uint32_t b = kHeaderAreaBlock; b < kHeaderAreaBlock + kHeaderAreaBlocks; ++b) {
    std::uint64_t hash = 0;
    if (count != 0) {
      if (b < block || b >= block + count) continue;
      hash = Hash(static_cast<const std::uint8_t*>(buffer) + (b - block) * kBlock, kBlock);
    } else {
      // The block's bytes before the setting and after it: what stays of
      // them, and zeros up to a longer length.
      const std::uint32_t at = b * kBlock;
      const std::uint32_t before = length > at ? std::min(length - at, kBlock) : 0;
      const std::uint32_t after = block * kBlock > at ? std::min(block * kBlock - at, kBlock) : 0;
      if (before == after) continue;
      std::array<std::uint8_t, kBlock> bytes{};
      const std::uint32_t kept = std::min(before, after);
      if (kept != 0 &&
          s.dos.FREADAT(c.lock, bytes.data(), at, static_cast<Word>(kept), error).Failed()) {
        return 1;
      }
      hash = Hash(bytes.data(), after);
    }
    std::vector<std::uint64_t>& known = c.area_states[b - kHeaderAreaBlock];
    if (std::find(known.begin(), known.end(), hash) != known.end()) continue;
    known.push_back(hash);
    hashes.push_back(AreaHash{b, hash});
  }
  return 0;
}

// Whether the state a data write leaves each header-area block in is one
// the journal holds (10).
[[maybe_unused]] bool AreaStatesKnown(const LibraryChangeState& c, const void* buffer,
                                      std::uint32_t block, std::uint32_t count) {
  for (std::uint32_t b = kHeaderAreaBlock; count != 0 && b < kHeaderAreaBlock + kHeaderAreaBlocks;
       ++b) {
    if (b < block || b >= block + count) continue;
    const std::uint64_t hash =
        Hash(static_cast<const std::uint8_t*>(buffer) + (b - block) * kBlock, kBlock);
    const std::vector<std::uint64_t>& known = c.area_states[b - kHeaderAreaBlock];
    if (std::find(known.begin(), known.end(), hash) == known.end()) return false;
  }
  return true;
}

// Whether the original of every block of [from, to) in the original extent
// is durable (3): saved in a batch made durable, or kept by a move's copy
// made durable.
[[maybe_unused]] bool OriginalsAreDurable(const LibraryChangeState& c, std::uint32_t from,
                                          std::uint32_t to) {
  to = std::min(to, static_cast<std::uint32_t>(c.saved.size()));
  for (std::uint32_t b = from; b < to; ++b) {
    const bool by_copy =
        b < c.move_of.size() && c.move_of[b] != 0 && c.moves[c.move_of[b] - 1].durable;
    if (!c.saved[b] && !by_copy) return false;
  }
  return true;
}

}  // namespace

bool MarkJournalKept(UtilityState& s, Integer& error) {
  LibraryChangeState& c = s.LibraryChange;
  Word handle = 0;
  std::array<std::uint8_t, kBlock> record{};
  bool marked = !s.dos.FOPEN(c.journal_path, handle, error).Failed();
  if (marked) {
    c.journal = handle;
    marked = AppendRecord(s, RecordKind::kEnd, 0, 0, record.data(), 0, error) == 0 &&
             !s.dos.FCOMMIT(handle, error).Failed();
    CloseIgnoringError(s, handle);
  }
  return marked;
}

}  // namespace qel::journal

namespace qel {

using journal::AreaHash;
using journal::AreaHashesAfter;
using journal::AreaStatesKnown;
using journal::BlocksFor;
using journal::CreateJournal;
using journal::FreeRuns;
using journal::kBlock;
using journal::kMaxSaveAhead;
using journal::kMoveEntrySize;
using journal::kRunBlocks;
using journal::kRunBytes;
using journal::kShortestKeptMove;
using journal::OriginalsAreDurable;
using journal::SaveBatch;
using journal::SaveRun;
using journal::TakeMoves;
using journal::UnsavedRuns;

std::int32_t JournalBlocksFor(std::int32_t saved_blocks, std::int32_t writes) {
  const std::int32_t runs = (saved_blocks + kRunBlocks - 1) / kRunBlocks;
  return 1 + 2 + saved_blocks + 3 * writes + runs;
}

bool MoveKeptByCopy(std::int32_t shift) {
  return shift >= static_cast<std::int32_t>(kShortestKeptMove);
}

std::int32_t JournalBlocksForMoves(std::int32_t moves) {
  constexpr auto kPerRecord = static_cast<std::int32_t>(kRunBytes / kMoveEntrySize);
  const std::int32_t records = (moves + kPerRecord - 1) / kPerRecord;
  return records * static_cast<std::int32_t>(kRunBlocks + 1);
}

FailureFlag WriteLibraryBlocks(UtilityState& s, Word handle, const void* buffer, Word block,
                               Word count, Integer& error) {
  LibraryChangeState& c = s.LibraryChange;
  assert(PhaseIsSound(c));
  if (c.phase != LibraryChangePhase::kIdle) {
    // A write of 0 blocks cuts the file at block: everything after it goes.
    const std::uint32_t to =
        count == 0 ? static_cast<std::uint32_t>(c.saved.size()) : std::uint32_t{block} + count;
    // Data written on from where the last data write ended is a bulk
    // transfer (a merge or a compaction); the blocks saved ahead of it
    // double at each save, up to a limit. Writes to the header area, cuts
    // and writes elsewhere save only what they overwrite.
    std::uint32_t ahead = 0;
    const bool bulk = count != 0 && block >= kLibraryDataStart;
    if (bulk) {
      if (block == c.data_end) {
        ahead = c.save_ahead;
      } else {
        c.save_ahead = 0;
      }
      c.data_end = std::uint32_t{block} + count;
    }
    const bool first = c.phase == LibraryChangePhase::kBegun;
    std::vector<SaveRun> runs;
    if (first && CreateJournal(s, runs, error) != 0) return FailureFlag::Failure();
    // The moves first: the free blocks a merge may overwrite that a move's
    // copy keeps need no saving.
    const bool took_moves = !c.planned_moves.empty();
    if (took_moves && TakeMoves(s, runs, error) != 0) return FailureFlag::Failure();
    if (c.expected_merge) {
      // A merge follows: what it may overwrite goes in this one batch.
      const std::vector<std::uint8_t> given = std::move(*c.expected_merge);
      c.expected_merge.reset();
      if (FreeRuns(s, given, runs, error) != 0) return FailureFlag::Failure();
    }
    // A block kept by a move's copy whose move has not been written yet
    // is overwritten before its copy exists: it is saved instead.
    bool barrier = false;
    for (std::uint32_t b = block; b < std::min(to, static_cast<std::uint32_t>(c.move_of.size()));
         ++b) {
      if (c.move_of[b] == 0) continue;
      const LibraryChangeState::Move& m = c.moves[c.move_of[b] - 1];
      if (!m.written) {
        c.move_of[b] = 0;
      } else if (!m.durable) {
        barrier = true;
      }
    }
    const std::vector<SaveRun> more = UnsavedRuns(c, block, to, ahead);
    runs.insert(runs.end(), more.begin(), more.end());
    std::vector<AreaHash> hashes;
    const bool hashed = AreaHashesAfter(s, buffer, block, count, hashes, error) == 0;
    // The states the change was told its next writes will leave go in with
    // the first batch after they were told, with this write's.
    if (hashed && (!hashes.empty() || !runs.empty() || first || took_moves)) {
      for (const auto& [expected_block, hash] : c.expected_areas) {
        std::vector<std::uint64_t>& known = c.area_states[expected_block - kHeaderAreaBlock];
        if (std::find(known.begin(), known.end(), hash) != known.end()) continue;
        known.push_back(hash);
        hashes.push_back(AreaHash{expected_block, hash});
      }
      c.expected_areas.clear();
    }
    if (!hashed || SaveBatch(s, c.lock, runs, hashes, first || took_moves, error) != 0) {
      // What was not made durable does not count as saved, or as known.
      for (const SaveRun& run : runs) {
        for (std::uint32_t b = run.first; b < run.first + BlocksFor(run.bytes); ++b) {
          c.saved[b] = false;
        }
      }
      for (const AreaHash& h : hashes) c.area_states[h.block - kHeaderAreaBlock].pop_back();
      return FailureFlag::Failure();
    }
    assert(!first || c.original_length % kBlock == 0 ||
           c.saved[c.original_length / kBlock]);  // (4)
    if (!more.empty() && bulk) {
      c.save_ahead = std::min(std::max(2 * c.save_ahead, kRunBlocks), kMaxSaveAhead);
    }
    // The barrier a move needs: the copies written so far are made durable
    // before the old blocks they keep are overwritten.
    if (barrier) {
      if (s.dos.FCOMMIT(c.lock, error).Failed()) return FailureFlag::Failure();
      for (LibraryChangeState::Move& m : c.moves) m.durable = m.written;
    }
    assert(OriginalsAreDurable(c, block, to));         // (3)
    assert(c.records + 1 == c.batch_first);            // (9): every record is in a sealed batch
    assert(AreaStatesKnown(c, buffer, block, count));  // (10)
  }
  const FailureFlag written = s.dos.BWRITE(handle, buffer, block, count, error);
  if (!written.Failed() && c.phase != LibraryChangePhase::kIdle && count != 0 &&
      block < c.move_to.size() && c.move_to[block] != 0) {
    LibraryChangeState::Move& m = c.moves[c.move_to[block] - 1];
    assert(m.batch < c.batches);  // (5): its table entry is durable
    if (m.blocks == count) m.written = true;
  }
  return written;
}

}  // namespace qel
