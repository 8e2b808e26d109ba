// The writing of a library change's journal (WriteLibraryBlocks, declared
// with the change's other entry points in library_change.h): before a
// write overwrites blocks of the library's original extent, their original
// bytes go into the journal in one batch, made durable and then sealed (a
// seal record, made durable in turn), with the hashes of the header-area
// blocks as the write will leave them. A run of
// writes, one after another, has the blocks after it saved ahead, twice as
// many at each save up to a limit, so that a long run commits the journal
// once per megabyte or so; the free blocks that a merge fills are saved in
// the batch before it; the moves of a compaction go into the journal as a
// table with a hash of each move's data, and the old blocks a move copies
// lower are kept by that copy (made durable by a barrier before anything
// overwrites them) instead of being saved. The numbered checks in
// journal_writer.cc are the journal's invariants (journal_format.h).
#pragma once

#include "dos/types.h"
#include "shell/core/utility_state.h"

namespace qel::journal {

// Opens the journal of the change under way again (it was closed to be
// removed, which failed) and appends the record that marks the change as
// kept ("QEND"), made durable. False (code in error) when the journal could
// not be marked; it has been closed either way.
[[nodiscard]] bool MarkJournalKept(UtilityState& s, Integer& error);

}  // namespace qel::journal
