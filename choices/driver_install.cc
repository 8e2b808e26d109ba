#include "choices/driver_install.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "choices/driver_select.h"
#include "choices/library_compaction.h"
#include "library/directory_merge.h"
#include "library/library_change.h"
#include "library/library_file.h"
#include "shell/console_helpers.h"

namespace qel {

namespace {

// The screen for a driver file that does not fit the library.
void ShowDriverMismatch(UtilityState& s) {
  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteChar(s, kBell);
  WriteMessage(s, 82);
  WriteLineEnd(s);
  WriteMessage(s, 83);
  WriteLineEnd(s);
  WriteMessage(s, 84);
  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteMessage(s, 8);
  Write(s, " ");
  WriteMessage(s, 81);
  Write(s, " ");
  WriteMessage(s, 9);
  WriteLineEnd(s);
  while (ReadKey(s) != kEsc) {
  }
  WriteLineEnd(s);
}

// The blocks the merge will add once the driver's entries are removed
// (counted as the merge size computation counts them), when the directory
// can take them and the drive has room for them after the compaction.
// False, with the reason shown, when it cannot.
bool ReplacementFits(UtilityState& s, const LibraryDirectory& driver,
                     const LibraryDirectory& removed, Integer& merge_size) {
  const MissingEntries missing = CountMissingEntries(driver, removed);
  if (missing.directory_full) {
    s.DosError = kDirectoryFull;
    ShowDosError(s, kDirectoryFull);
    return false;
  }
  merge_size = missing.blocks;

  // The reservation's own test, on the library as the compaction will
  // leave it; and the room the journal of the whole choice may take, which
  // holds every block the choice overwrites: the directory and everything
  // from the first block the compaction (or the merge) writes to the end.
  const CompactionPlan plan = PlanCompaction(removed);
  const Integer last_end = plan.New.EndOf(plan.New.Count());
  const Integer free = FreeSpaceOfPath(s, s.TargetLibraryPath);
  // The journal of a big library can need more than DSKFREE can tell.
  const std::int32_t full_free = FullFreeSpaceOfPath(s, s.TargetLibraryPath);
  const Integer new_end =
      static_cast<Integer>(static_cast<Word>(last_end) + static_cast<Word>(merge_size));
  const std::int32_t file_blocks = removed.Header.FileBlocks;
  const std::int32_t room = file_blocks + std::int32_t{free};
  const std::int32_t lowest_write = plan.first_moved > 0 && plan.first_moved < plan.end_moved
                                        ? plan.New.Slot(plan.first_moved).FirstBlock
                                        : last_end;
  const std::int32_t saved = kHeaderAreaBlocks + std::max(0, file_blocks - lowest_write);
  const std::int32_t writes =
      (saved + kTransferBlocks - 1) / kTransferBlocks + removed.Count() + 3 * driver.Count() + 4;
  const std::int32_t growth = std::max(0, std::int32_t{new_end} - file_blocks);
  if (new_end < last_end || new_end > room ||
      growth + JournalBlocksFor(saved, writes) > full_free) {
    Write(s, s.TargetLibraryPath);
    WriteLineEnd(s);
    ShowError(s, Message(s, 14));
    return false;
  }
  return true;
}

// Closes a file if it was opened; a failing close is shown.
void CloseShown(UtilityState& s, Word handle) {
  Integer error = 0;
  if (IsOpenHandle(handle) && (s.dos.FCLOSE(handle, error) & 1)) ShowDosError(s, error);
}

}  // namespace

DriverRemoval RemoveDriverEntries(UtilityState& s, Integer& merge_size) {
  Word driver_handle = 0;
  Word library_handle = 0;
  Integer error = 0;
  LibraryDirectory driver;
  LibraryDirectory library;
  DriverRemoval result = DriverRemoval::kMismatch;
  if (!ReadLibraryHeader(s, s.SourceLibraryPath, driver_handle, error, driver) ||
      !ReadLibraryHeader(s, s.TargetLibraryPath, library_handle, error, library)) {
    ShowDosError(s, error);
  } else {
    // Every name is looked up, and its entry taken out of a copy of the
    // directory, before anything is written: a driver that does not match
    // the library leaves it as it was. Removing from the copy as we go
    // keeps the rule that a second driver entry of the same name finds
    // nothing.
    LibraryDirectory removed = library;
    int slots[kLibrarySlots] = {};
    bool all_found = true;
    for (int i = 1; all_found && i <= driver.Count(); ++i) {
      const std::optional<int> found = FindEntry(removed, driver.Slot(i).EntryName);
      all_found = found && CloseSlot(removed, *found);
      if (found) slots[i] = *found;
    }
    if (!all_found) {
      result = DriverRemoval::kMismatch;
    } else if (!ReplacementFits(s, driver, removed, merge_size) ||
               !BeginLibraryChange(s, s.TargetLibraryPath)) {
      result = DriverRemoval::kRefused;
    } else {
      result = DriverRemoval::kRemoved;
      for (int i = 1; i <= driver.Count(); ++i) {
        // The slot was closed in the copy, so it is one of the library's.
        static_cast<void>(CloseSlot(library, slots[i]));
        LibraryHeaderArea area{};
        area.Directory = library;
        if (WriteLibraryBlocks(s, library_handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks,
                               error) &
            1) {
          ShowDosError(s, error);
          result = DriverRemoval::kFailed;
          break;
        }
      }
    }
  }
  CloseShown(s, library_handle);
  CloseShown(s, driver_handle);
  return result;
}

bool MergeDriverEntries(UtilityState& s) {
  const MergeResult result = MergeLibrary(s);
  // A full directory or a missing free run is not shown by the merge; here
  // the choice fails on it, so the operator is told.
  if (result == MergeResult::kStopped) ShowDosError(s, s.DosError);
  return result == MergeResult::kComplete;
}

void RunDriverInstall(UtilityState& s) {
  ShowHeader(s);
  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteMessage(s, 102);
  Write(s, " ");
  WriteChar(s, s.SourceDrive);
  Write(s, ":");
  WriteLineEnd(s);
  WriteMessage(s, 103);
  if (!WaitForEnterOrEsc(s)) {
    WriteLineEnd(s);
    return;
  }
  WriteLineEnd(s);
  ShowHeader(s);

  s.TargetLibraryPath.assign(Message(s, 1));
  if (!ChooseDriverFile(s)) return;

  WriteLineEnd(s);
  WriteMessage(s, 79);
  Write(s, " ");
  Write(s, s.SourceLibraryPath);
  if (!AskYesNo(s, "?")) return;

  ShowHeader(s);
  const LString<40> chosen = MakeLString<40>(s.SourceLibraryPath);
  SetDrivePath(s.SourceLibraryPath, s.SourceDrive, chosen);

  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteLibraryProgressLine(s, chosen);

  // An earlier change of the library that was cut short is put back before
  // the library is looked at; one that cannot be leaves the library alone.
  if (!RecoverLibrary(s, s.TargetLibraryPath)) return;
  // A driver file that is the library's own file (a link, say) would have
  // every entry removed from the library and then nothing to add back: the
  // library is left as it is, with nothing more shown.
  if (s.dos.FSAME(s.SourceLibraryPath, s.TargetLibraryPath) == 1) return;
  Integer planned = 0;
  switch (RemoveDriverEntries(s, planned)) {
    case DriverRemoval::kMismatch:
      ShowDriverMismatch(s);
      return;
    case DriverRemoval::kRefused:
      return;
    case DriverRemoval::kFailed:
      EndLibraryChange(s, false);
      return;
    case DriverRemoval::kRemoved:
      break;
  }

  // Any failure from here on puts the library back as it was before the
  // removal, and the remaining steps are not run.
  bool ok = CompactLibrary(s);
  Integer blocks = 0;
  if (ok) {
    const MergeSize size = ComputeMergeSize(s);
    blocks = size.blocks;
    // A header that cannot be read has been shown by the count; any other
    // difference from the count made before the removal means the library
    // or the driver changed under the choice. Neither is ever installed
    // with fewer blocks than its entries need.
    if (size.status == MergeSizeStatus::kTargetFull) {
      ok = false;
      ShowDosError(s, kDirectoryFull);
    } else if (size.status == MergeSizeStatus::kUnreadable) {
      ok = false;
    } else if (blocks != planned) {
      ok = false;
      if (blocks != 0) ShowDosError(s, kDamagedLibrary);
    }
  }
  ExpectLibraryMerge(s);
  if (ok) ok = ReserveLibrarySpace(s, blocks);
  if (ok) {
    ok = MergeDriverEntries(s);
    WriteLineEnd(s);
  }
  EndLibraryChange(s, ok);
}

}  // namespace qel
