// The state of a protected library change, kept in the UtilityState while
// a change is under way (library/library_change.h carries it out).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dos/types.h"

namespace qel {

// One move of a compaction: blocks blocks from block from down to block to.
struct LibraryMove {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint32_t blocks = 0;
};

// The phases of a change, one after another:
//
//           BeginLibraryChange              the first write
//   kIdle ---------------------> kBegun ---------------------> kJournaled
//     ^  (refused: stays kIdle)    |                               |
//     +---- EndLibraryChange ------+------- EndLibraryChange ------+
//
//   kIdle       no change under way; writes go straight to the file
//   kBegun      the library is open and locked, its length, identity and
//               header area taken; nothing is written yet and there is no
//               journal, so a crash leaves nothing to put back
//   kJournaled  the journal is made (a first write that cannot make it
//               leaves the change kBegun); every write saves what it
//               overwrites first, and ending the change without keeping it
//               puts the library back from the journal
enum class LibraryChangePhase : std::uint8_t { kIdle, kBegun, kJournaled };

struct LibraryChangeState {
  LibraryChangePhase phase = LibraryChangePhase::kIdle;
  LString<15> library_path;  // the library under change, as its caller names it
  std::string journal_path;  // the journal beside the library's real file (an own file)
  // The library, open and locked for this program from the start of the
  // change to its end: no other instance changes it or puts its journal
  // back meanwhile, and the lock goes with the process however it ends.
  Word lock = 0;
  Word journal = 0;                   // the journal's handle, kJournaled
  std::uint32_t original_length = 0;  // the library's length in bytes at the start
  // Who the library is (device, inode and lifetime, host::FileIdentity; 0
  // where the medium cannot tell): a journal names the one library it
  // belongs to.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint8_t lifetime = 0;
  std::uint64_t born = 0;
  // The hashes of each block of the header area (blocks 2 to 5) as the
  // change began, then of each state a write of the change left it in: a
  // library whose header-area blocks are each one of these is this
  // change's.
  std::array<std::vector<std::uint64_t>, 4> area_states;
  // States of header-area blocks (block, hash) that the change's next
  // writes will leave (ExpectLibraryDirectories): the next batch records
  // them all.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> expected_areas;
  // Records in the journal so far, how many batches have been sealed (the
  // batch the next record belongs to), and the number of the first record
  // of the batch under way.
  std::uint32_t records = 0;
  std::uint32_t batches = 0;
  std::uint32_t batch_first = 1;
  // Blocks of the original extent whose original content is in the journal.
  std::vector<bool> saved;
  // A reservation and a merge follow (ExpectLibraryMerge): the next write
  // saves every free block with its own. It holds the directory the caller
  // gave for it (2028 bytes), or nothing when the library's is to be read.
  std::optional<std::vector<std::uint8_t>> expected_merge;
  // The moves of a compaction (ExpectLibraryMoves): planned, then taken
  // into the journal at the next write. move_of gives, per original block,
  // 1 + the move whose copy keeps its original (0: none); a move's copy
  // counts once it is written and, after a barrier, durable.
  struct Move {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::uint32_t blocks = 0;
    bool written = false;
    bool durable = false;
    std::uint32_t batch = 0;  // the batch its table entry went into
  };
  std::vector<LibraryMove> planned_moves;
  std::vector<LibraryMove> told_moves;  // the last plan told, taken or still planned
  std::vector<Move> moves;
  std::vector<std::uint32_t> move_of;
  // Per block, 1 + the move whose new blocks start there (0: none), so that
  // a write finds the move it carries out without a search.
  std::vector<std::uint32_t> move_to;
  // Where the last write of data blocks ended, and how far beyond a write
  // that continues it the originals are saved ahead (journal_writer.cc).
  std::uint32_t data_end = 0;
  std::uint32_t save_ahead = 0;
};

// Whether the state agrees with its phase, checked in debug builds: no
// change leaves anything behind; nothing is in a journal before there is
// one; a journal has no more batches than records (every batch ends with
// a record); the saved blocks and the moves' blocks are those of the
// original extent.
[[nodiscard]] inline bool PhaseIsSound(const LibraryChangeState& c) {
  const std::size_t extent = (std::size_t{c.original_length} + 511) / 512;
  switch (c.phase) {
    case LibraryChangePhase::kIdle:
      return c.lock == 0 && c.records == 0 && c.batches == 0 && c.saved.empty() &&
             c.moves.empty() && c.planned_moves.empty() && !c.expected_merge;
    case LibraryChangePhase::kBegun:
      return c.records == 0 && c.batches == 0 && c.moves.empty() && c.saved.size() == extent;
    case LibraryChangePhase::kJournaled:
      return c.records >= c.batches && c.saved.size() == extent &&
             (c.move_of.empty() || c.move_of.size() == extent);
  }
  return false;
}

}  // namespace qel
