// The merge of one library into another: every entry of the source library
// whose name the target library lacks is added to the target, with its data; entries the target
// already holds stay as they are and nothing is removed. Callers count the blocks first
// (ComputeMergeSize), reserve them (ReserveLibrarySpace) and then merge.
//
// For every added entry the data is written before the directory, so the
// directory on disk lists only entries whose data was copied completely.
#pragma once

#include <string_view>
#include <vector>

#include "dos/types.h"
#include "library/library_file.h"
#include "shell/core/utility_state.h"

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
  // The two directories as the count read them (for kToAdd and
  // kNothingToAdd), from which a change is told what the merge will write
  // (ExpectReservedMerge).
  LibraryDirectory source;
  LibraryDirectory target;
};

// The number of blocks that the entries of the library at source_path
// missing from the library at target_path occupy, as a 16-bit sum
// (CountMissingEntries). Changes neither file. Two source entries of the
// same name are both counted. Both files are closed on every path, the
// target first; a failing close is shown.
[[nodiscard]] MergeSize ComputeMergeSize(UtilityState& s, std::string_view source_path,
                                         std::string_view target_path);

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

// Adds the entries of the library at source_path that the library at
// target_path lacks, in source slot order. Stops early, keeping what was
// added so far, on a header that cannot be read or a failing block read or
// write (each shown with the DOS error display), on a full target
// directory (DosError := kDirectoryFull) or when no free run is large
// enough for an entry (DosError := kNoFreeGap); the last two show no
// message. Both files are closed on every path, the target first.
[[nodiscard]] MergeResult MergeLibrary(UtilityState& s, std::string_view source_path,
                                       std::string_view target_path);

// What AddLibraryEntry works on: both open files, the target directory in
// memory and the buffer through which the data moves.
struct MergeFiles {
  Word source_handle = 0;
  Word target_handle = 0;
  LibraryDirectory target;
  TransferBuffer buffer;
};

// The directories that a merge of source into target writes, one per
// entry it adds, in the order written, up to where it would stop (a full
// directory, no free run large enough); what a change's journal is told
// (ExpectLibraryDirectories) before the merge writes them.
[[nodiscard]] std::vector<LibraryDirectory> PlanMergeDirectories(const LibraryDirectory& target,
                                                                 const LibraryDirectory& source);

// Tells the change under way, before the reservation of size.blocks
// blocks (ReserveLibrarySpace) and the merge that follow it, every
// directory they will write, as the count found the two libraries: the
// reservation's, then the merge's. Their states then go into the journal
// with the reservation's batch, and the merge's writes need no batch of
// their own. A library that changed since the count only costs the states
// it leaves being recorded as they come.
void ExpectReservedMerge(UtilityState& s, const MergeSize& size);

// The merge on two open files: the entries of source (the directory of the
// file open as files.source_handle) that files.target lacks are added, as
// MergeLibrary says; files.target follows every directory written. Closes
// nothing.
[[nodiscard]] MergeResult MergeOpenLibraries(UtilityState& s, MergeFiles& files,
                                             const LibraryDirectory& source);

// Adds source entry e to the target unless the target holds its name:
// finds the first free run that fits, copies the data in runs of at most
// 20 blocks, then writes the target directory. kComplete when the merge
// goes on (also when the name was found); kStopped when it ends for a full
// directory or no free run (kDirectoryFull or kNoFreeGap in DosError, no
// message); kFailed after a failing read or write, shown with the DOS
// error display.
[[nodiscard]] MergeResult AddLibraryEntry(UtilityState& s, MergeFiles& files,
                                          const LibraryEntry& e);

}  // namespace qel
