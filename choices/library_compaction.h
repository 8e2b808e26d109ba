// Compaction of the installed library for menu choice 4: after entries were
// taken out of its directory, the data of the remaining entries is moved
// towards the start of the file, in directory order, so that every free
// block ends up in one run after the last entry. The file's length and
// FileBlocks do not change.
#pragma once

#include <string_view>
#include <vector>

#include "dos/types.h"
#include "library/library_file.h"
#include "shell/core/utility_state.h"

namespace qel {

// Where the entries of a directory go when it is compacted: the slots from
// first_moved up to (not including) end_moved move down, every other slot
// keeps its blocks. The new directory is the old one with the new blocks of
// the moved slots; nothing else in it changes.
struct CompactionPlan {
  LibraryDirectory New;
  int first_moved = 0;  // 0 when there is no free block anywhere
  int end_moved = 0;
};

// Works out the compaction of a directory without touching any file. The
// first free run (found as a one-block gap) is where the moving starts; an
// entry that starts at or above the old FileBlocks (but at least block 2)
// keeps its place.
[[nodiscard]] CompactionPlan PlanCompaction(const LibraryDirectory& old);

// The moves that compacting old as plan says makes, in the order made
// (MoveEntryDown: each entry in runs of at most 20 blocks, the lowest
// first), as a change's journal is told them (ExpectLibraryMoves). None
// when the plan moves nothing.
[[nodiscard]] std::vector<LibraryMove> PlanCompactionMoves(const LibraryDirectory& old,
                                                           const CompactionPlan& plan);

// What MoveEntryDown works on: the open library, its old directory, the
// new one being filled in, where the next moved entry starts, and the
// buffer through which the data moves.
struct CompactionFiles {
  Word handle = 0;
  LibraryDirectory old_directory;
  LibraryDirectory new_directory;
  Integer dest = 0;
  TransferBuffer buffer;
};

// Moves the data of slot k to files.dest, in runs of at most 20 blocks
// from the lowest block up, records its new blocks in the new directory
// and advances dest by its size. True when done; false after a failing
// read or write, which has been shown with the DOS error display.
[[nodiscard]] bool MoveEntryDown(UtilityState& s, CompactionFiles& files, int k);

// Compacts the library open as handle, whose directory as it lies in the
// file is directory. True when the library is compacted (also when there
// was nothing to move), directory then being the new one; false when a
// block read or write failed or the new directory could not be written,
// each shown with the DOS error display, directory being left as it was.
// After a failure while moving data the directory on disk is the old one
// while some data has already been moved: the caller must put the library
// back. The file stays open.
[[nodiscard]] bool CompactOpenLibrary(UtilityState& s, Word handle, LibraryDirectory& directory);

// Compacts the library at path as CompactOpenLibrary does, opening it and
// reading its directory first (a header that cannot be read is shown with
// the DOS error display and gives false) and closing it after; a failing
// close is not reported.
[[nodiscard]] bool CompactLibrary(UtilityState& s, std::string_view path);

}  // namespace qel
