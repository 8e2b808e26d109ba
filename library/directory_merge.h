// The merge of one library into another: every entry of the library at
// SourceLibraryPath whose name the library at TargetLibraryPath lacks is
// added to the target, with its data; entries the target already holds
// stay as they are and nothing is removed. Callers count the blocks first
// (ComputeMergeSize), reserve them (ReserveLibrarySpace) and then merge.
//
// For every added entry the data is written before the directory, so the
// directory on disk lists only entries whose data was copied completely.
#pragma once

#include "dos/types.h"
#include "library/library_file.h"
#include "shell/utility_state.h"

namespace qel {

// What the count before a merge came to.
enum class MergeSizeStatus {
  kToAdd,         // source entries are missing from the target; blocks is their size
  kNothingToAdd,  // the target holds every source name; blocks is 0
  kUnreadable,    // a header could not be read (shown with the DOS error display)
  kTargetFull,    // the target would reach 77 entries (DosError := kDirectoryFull, no message)
};

// The blocks a merge needs, and why they are 0 when they are. blocks is 0
// for every status but kToAdd (and may be 0 there too, for entries of no
// blocks).
struct MergeSize {
  Integer blocks = 0;
  MergeSizeStatus status = MergeSizeStatus::kNothingToAdd;
};

// The number of blocks that the source entries missing from the target
// occupy, as a 16-bit sum (CountMissingEntries). Changes neither file.
// Two source entries of the same name are both counted.
[[nodiscard]] MergeSize ComputeMergeSize(UtilityState& s);

// What a merge came to, for callers that must tell a complete merge from
// one that stopped early.
enum class MergeResult {
  kComplete,  // every source entry was added or already present
  // A full target directory or no free run large enough (DosError 27 or
  // 26, no message shown): the entries added so far stay, and the
  // directory on disk describes only data that was copied completely.
  kStopped,
  // A header that cannot be read or a failing block read or write, shown
  // with the DOS error display: the target may hold partly written data.
  kFailed,
};

// Adds the source entries the target lacks, in source slot order. Stops
// early, keeping what was added so far, on a header that cannot be read or
// a failing block read or write (each shown with the DOS error display),
// on a full target directory (DosError := kDirectoryFull) or when no free
// run is large enough for an entry (DosError := kNoFreeGap); the last two
// show no message. Both files are closed on every path, the target first.
// DosError is 0 after a complete merge of at least one source entry.
[[nodiscard]] MergeResult MergeLibrary(UtilityState& s);

// What AddLibraryEntry works on: both open files, the target directory in
// memory and the buffer through which the data moves.
struct MergeFiles {
  Word source_handle = 0;
  Word target_handle = 0;
  LibraryDirectory target;
  TransferBuffer buffer;
};

// Adds source entry e to the target unless the target holds its name:
// finds the first free run that fits, copies the data in runs of at most
// 20 blocks, then writes the target directory. True when the merge goes on
// (also when the name was found); false when it ends: kDirectoryFull or
// kNoFreeGap in DosError, or a failing read or write that has been shown
// with the DOS error display.
[[nodiscard]] bool AddLibraryEntry(UtilityState& s, MergeFiles& files, const LibraryEntry& e);

}  // namespace qel
