// One protected change of a library file: everything a library operation
// overwrites is first saved, durably, in a journal file beside the library,
// so that a failure part way (or a process killed part way) never leaves
// the library without the entries and data it held.
//
//   BeginLibraryChange   before the first write of a change
//   WriteLibraryBlocks   every write of a library's blocks (also outside a change)
//   EndLibraryChange     keeps the change (kKeep) or puts the library back (kPutBack)
//   RecoverLibrary       puts back an interrupted change found after a crash
//
// Its parts:
//   journal_format.h     the journal as it lies on the disk, every field by
//                        name; the earlier format's reader beside it
//                        (journal_format_v1.h)
//   journal_writer.h     the writing of a change (WriteLibraryBlocks)
//   journal_recovery.h   reading a journal back, judging it and putting it
//                        back (EndLibraryChange's put back)
//   journal_files.h      where a journal lies, and what becomes of one once
//                        read (RecoverLibrary)
//   library_change.cc    the change itself: its beginning and its end
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "dos/types.h"
#include "library/library_format.h"
#include "shell/core/utility_state.h"

namespace qel {

// Starts a protected change of the library at path (a name in the current
// directory or with a drive), after putting back an interrupted earlier one.
// False when the library cannot be opened or an earlier change cannot be
// put back; the reason has been shown. The journal is made at the change's
// first write. A caller that holds the library open lends its handle as
// open_library: the change works through it instead of opening the library
// itself, and the caller closes it after EndLibraryChange.
[[nodiscard]] bool BeginLibraryChange(UtilityState& s, std::string_view path,
                                      Word open_library = 0);

// BWRITE for library files: during a change, the blocks about to be
// overwritten (or cut off, for a count of 0) are saved first. Failure flag
// and error code as BWRITE; a failure to make the journal or to save gives
// the failing call's code and leaves the library unwritten.
[[nodiscard]] FailureFlag WriteLibraryBlocks(UtilityState& s, Word handle, const void* buffer,
                                             Word block, Word count, Integer& error);

// Tells the change under way that a reservation and a merge come next. A
// merge writes its entries into free blocks and rewrites the header area;
// all of these are saved at the next write, in one batch that is made
// durable once, so the merge itself writes without flushing the journal
// again. A merge that fills zero blocks (a new library's free space) costs
// the journal one record header per run of zeros.
// A caller that holds the library's directory as it is on the library
// gives it, which spares reading it again; one that tells the whole change
// before its first write gives the directory the merge will find (choice
// 4: the compacted one), whose free blocks are then saved in the first
// batch with the rest.
void ExpectLibraryMerge(UtilityState& s);
void ExpectLibraryMerge(UtilityState& s, const LibraryDirectory& directory);

// Tells the change under way the moves a compaction is about to make, in
// the order it makes them (each down, by at most 20 blocks at a time, the
// lowest first). At its next write their table goes into the journal with
// a hash of each move's data, instead of the data the moves write over:
// the original of an old block that a move copies lower is that copy,
// which is made durable (a barrier) before anything overwrites the old
// block. Only what no copy keeps is saved: the blocks the moved data goes
// over that no move copies (removed entries, free blocks) and, for a move
// by fewer blocks than it moves, the part of it that its own write
// overwrites. A caller that knows the whole change before its first write
// tells the moves then, so that the first batch takes them; the same plan
// told again (by the compaction itself) is taken once.
void ExpectLibraryMoves(UtilityState& s, const std::vector<LibraryMove>& moves);

// Tells the change under way the directories that its next writes of the
// header area will leave, each as WriteLibraryDirectory writes it (the 20
// bytes after it zero), in the order written. The journal holds the state
// of every header-area block that each write of the change leaves; these
// go into it with the next batch, all at once, so that the writes
// themselves need no batch of their own. A write that leaves another
// state records it as it comes.
void ExpectLibraryDirectories(UtilityState& s, const std::vector<LibraryDirectory>& directories);

// Whether the journal keeps the blocks of a move down by shift blocks by
// their copy (a barrier per shift blocks moved) rather than saving them.
[[nodiscard]] bool MoveKeptByCopy(std::int32_t shift);
// The journal blocks that the table of that many kept moves (of at most 20
// blocks each) takes.
[[nodiscard]] std::int32_t JournalBlocksForMoves(std::int32_t moves);

// How a change ends: kKeep, the library stays as it now is; kPutBack, every
// block saved is put back and the length restored, so the library is byte
// for byte what it was at BeginLibraryChange.
enum class ChangeEnd { kPutBack, kKeep };
// kKeep when the work under the change was done, else kPutBack.
constexpr ChangeEnd KeepIf(bool done) { return done ? ChangeEnd::kKeep : ChangeEnd::kPutBack; }

// Ends the change as end says. Returns whether the library is in the state
// asked for. A caller that lent its handle to BeginLibraryChange gives it
// again as open_library, and it stays open.
bool EndLibraryChange(UtilityState& s, ChangeEnd end, Word open_library = 0);

// The most blocks the journal of a change can take on the drive when the
// change saves at most saved_blocks library blocks in at most writes
// writes: its header, a partial last block, per write a record header (two
// for a long cut), a record of header-area hashes and the seal of its
// batch, and the saved blocks. A caller that must know the
// room a change needs before it begins adds this to what the library grows.
[[nodiscard]] std::int32_t JournalBlocksFor(std::int32_t saved_blocks, std::int32_t writes);

// Whether a change is under way.
[[nodiscard]] bool LibraryChangeActive(const UtilityState& s);

// If a journal of an interrupted change lies beside the library at path,
// puts the library back as it was before that change and removes the
// journal. Called before a library is opened for a change. False when a
// journal is there and could not be put back (the reason has been shown):
// the library must then not be used until it is. A file under a journal's
// name that is no journal of the library (on an image, or under the name
// an earlier version used) is the user's: it is left as it is (true), and
// a change takes another name (journal_files.h).
// A caller that holds the library open lends its handle as open_library;
// it stays open.
[[nodiscard]] bool RecoverLibrary(UtilityState& s, std::string_view path, Word open_library = 0);

}  // namespace qel
