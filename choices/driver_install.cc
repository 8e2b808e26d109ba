#include "choices/driver_install.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "choices/driver_select.h"
#include "choices/library_compaction.h"
#include "library/directory_merge.h"
#include "library/library_change.h"
#include "library/library_file.h"
#include "shell/core/console_helpers.h"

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
  Ask(s, Prompt::kErrorDisplay);
  while (ReadKey(s) != kEsc) {
  }
  WriteLineEnd(s);
}

// The blocks the merge will add once the driver's entries are removed
// (counted as the merge size computation counts them), when the directory
// can take them and the drive has room for them after the compaction.
// False, with the reason shown, when it cannot.
bool ReplacementFits(UtilityState& s, LString<15>& library_path, const LibraryDirectory& driver,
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
  // holds every block the choice overwrites that no copy keeps: the
  // directory and everything from the first block the compaction (or the
  // merge) writes to the end, less what the compaction moves a long way.
  const CompactionPlan plan = PlanCompaction(removed);
  const Integer last_end = plan.New.EndOf(plan.New.Count());
  const Integer free = FreeSpaceOfPath(s, library_path);
  // The journal of a big library can need more than DSKFREE can tell.
  const std::int32_t full_free = FullFreeSpaceOfPath(s, library_path);
  const Integer new_end =
      static_cast<Integer>(static_cast<Word>(last_end) + static_cast<Word>(merge_size));
  const std::int32_t file_blocks = removed.Header.FileBlocks;
  const std::int32_t room = file_blocks + std::int32_t{free};
  const std::int32_t lowest_write = plan.first_moved > 0 && plan.first_moved < plan.end_moved
                                        ? plan.New.Slot(plan.first_moved).FirstBlock
                                        : last_end;
  // The blocks the compaction moves a long way are kept by their copies,
  // not saved; their moves take a table instead.
  std::int32_t kept = 0;
  std::int32_t kept_moves = 0;
  for (int k = plan.first_moved; k > 0 && k < plan.end_moved; ++k) {
    const std::int32_t size = removed.Slot(k).EndBlock - removed.Slot(k).FirstBlock;
    if (MoveKeptByCopy(removed.Slot(k).FirstBlock - plan.New.Slot(k).FirstBlock)) {
      kept += size;
      kept_moves += (size + kTransferBlocks - 1) / kTransferBlocks;
    }
  }
  const std::int32_t saved = kHeaderAreaBlocks + std::max(0, file_blocks - lowest_write) - kept +
                             JournalBlocksForMoves(kept_moves);
  const std::int32_t writes =
      (saved + kTransferBlocks - 1) / kTransferBlocks + removed.Count() + 3 * driver.Count() + 4;
  const std::int32_t growth = std::max(0, std::int32_t{new_end} - file_blocks);
  if (new_end < last_end || new_end > room ||
      growth + JournalBlocksFor(saved, writes) > full_free) {
    Write(s, library_path);
    WriteLineEnd(s);
    ShowError(s, Message(s, 14));
    return false;
  }
  return true;
}

// Closes a file if it was opened; a failing close is shown.
void CloseShown(UtilityState& s, Word handle) {
  Integer error = 0;
  if (IsOpenHandle(handle) && s.dos.FCLOSE(handle, error).Failed()) ShowDosError(s, error);
}

}  // namespace

bool OpenDriverFiles(UtilityState& s, std::string_view driver_path, std::string_view library_path,
                     DriverFiles& files, Integer& error) {
  if (!ReadLibraryHeader(s, driver_path, files.driver_handle, error, files.driver)) return false;
  // A library already open is read through its handle.
  if (IsOpenHandle(files.library_handle)) {
    return ReadHeaderArea(s, files.library_handle, files.library, error);
  }
  return ReadLibraryHeader(s, library_path, files.library_handle, error, files.library);
}

void CloseDriverFiles(UtilityState& s, DriverFiles& files) {
  CloseShown(s, files.library_handle);
  CloseShown(s, files.driver_handle);
  files.library_handle = 0;
  files.driver_handle = 0;
}

DriverRemoval RemoveDriverEntries(UtilityState& s, LString<15>& library_path, DriverFiles& files,
                                  Integer& merge_size) {
  LibraryDirectory& driver = files.driver;  // its names are upper-cased as they are looked up
  LibraryDirectory& library = files.library.Directory;
  // Every name is looked up, and its entry taken out of a copy of the
  // directory, before anything is written: a driver that does not match
  // the library leaves it as it was. Removing from the copy as we go keeps
  // the rule that a second driver entry of the same name finds nothing.
  LibraryDirectory removed = library;
  int slots[kLibrarySlots] = {};
  for (int i = 1; i <= driver.Count(); ++i) {
    const std::optional<int> found = FindEntry(removed, driver.Slot(i).EntryName);
    if (!found || !CloseSlot(removed, *found)) return DriverRemoval::kMismatch;
    slots[i] = *found;
  }
  if (!ReplacementFits(s, library_path, driver, removed, merge_size) ||
      !BeginLibraryChange(s, library_path, files.library_handle)) {
    return DriverRemoval::kRefused;
  }
  // The whole change is told to its journal before the first write, so
  // that one batch holds it all: the directory after each removal, as the
  // loop below writes it; the compaction's moves and its directory; the
  // directory the reservation writes; and each one the merge writes.
  std::vector<LibraryDirectory> written;
  LibraryDirectory closing = library;
  for (int i = 1; i <= driver.Count(); ++i) {
    static_cast<void>(CloseSlot(closing, slots[i]));
    written.push_back(closing);
  }
  const CompactionPlan plan = PlanCompaction(closing);
  ExpectLibraryMoves(s, PlanCompactionMoves(closing, plan));
  LibraryDirectory reserved = plan.New;
  written.push_back(reserved);
  const Integer last_end = reserved.EndOf(reserved.Count());
  reserved.Header.FileBlocks =
      static_cast<Integer>(static_cast<Word>(last_end) + static_cast<Word>(merge_size));
  written.push_back(reserved);
  const std::vector<LibraryDirectory> merged = PlanMergeDirectories(reserved, driver);
  written.insert(written.end(), merged.begin(), merged.end());
  ExpectLibraryDirectories(s, written);
  // What the reservation and the merge may overwrite: the free blocks of
  // the compacted library.
  ExpectLibraryMerge(s, plan.New);
  for (int i = 1; i <= driver.Count(); ++i) {
    // The slot was closed in the copy, so it is one of the library's.
    const LibraryEntry& gone = library.Slot(slots[i]);
    s.dos.LogEvent("entry", {{"action", "removed"},
                             {"name", gone.EntryName.view()},
                             {"library", library_path},
                             {"first", static_cast<int>(gone.FirstBlock)},
                             {"blocks", static_cast<int>(gone.EndBlock - gone.FirstBlock)}});
    static_cast<void>(CloseSlot(library, slots[i]));
    Integer error = 0;
    if (!WriteLibraryDirectory(s, files.library_handle, library, error)) {
      ShowDosError(s, error);
      return DriverRemoval::kFailed;
    }
    // What the file now holds after the directory: zeros.
    std::memset(files.library.Trailer, 0, sizeof files.library.Trailer);
  }
  return DriverRemoval::kRemoved;
}

bool MergeDriverEntries(UtilityState& s, DriverFiles& files) {
  MergeFiles merge;
  merge.source_handle = files.driver_handle;
  merge.target_handle = files.library_handle;
  merge.target = files.library.Directory;
  const MergeResult result = MergeOpenLibraries(s, merge, files.driver);
  files.library.Directory = merge.target;
  // A full directory or a missing free run is not shown by the merge; here
  // the choice fails on it, so the operator is told.
  if (result == MergeResult::kStopped) ShowDosError(s, s.DosError);
  return result == MergeResult::kComplete;
}

namespace {

// Counts again, from the files as they now are, the blocks the driver's
// entries need, and takes the header areas as read for the steps that
// follow. True when the count is the one made before the removal; false
// when a header cannot be read, the directory would become full, or the
// count differs (the library or the driver changed under the choice), each
// shown. Neither is ever installed with fewer blocks than its entries
// need.
bool RecountMatches(UtilityState& s, DriverFiles& files, Integer planned) {
  Integer error = 0;
  LibraryHeaderArea driver;
  if (!ReadHeaderArea(s, files.driver_handle, driver, error) ||
      !ReadHeaderArea(s, files.library_handle, files.library, error)) {
    ShowDosError(s, error);
    return false;
  }
  files.driver = driver.Directory;
  const MissingEntries missing = CountMissingEntries(files.driver, files.library.Directory);
  if (missing.directory_full) {
    s.DosError = kDirectoryFull;
    ShowDosError(s, kDirectoryFull);
    return false;
  }
  if (missing.blocks != planned) {
    if (missing.blocks != 0) ShowDosError(s, kDamagedLibrary);
    return false;
  }
  return true;
}

}  // namespace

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
  if (!WaitForEnterOrEsc(s, Prompt::kDriverDiskette)) {
    WriteLineEnd(s);
    LogDeclined(s, Prompt::kDriverDiskette);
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
  Question confirm;
  confirm.prompt = Prompt::kDriverConfirm;
  confirm.subject = DriverName(s.SourceLibraryPath);
  if (!AskYesNo(s, "?", confirm)) {
    LogDeclined(s, Prompt::kDriverConfirm, confirm.subject);
    return;
  }

  ShowHeader(s);
  const LString<40> chosen = MakeLString<40>(s.SourceLibraryPath);
  SetDrivePath(s.SourceLibraryPath, s.SourceDrive, chosen);

  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteLibraryProgressLine(s, chosen);

  LString<15>& library_path = s.TargetLibraryPath;
  const std::string_view driver_path = s.SourceLibraryPath;
  // The library is opened once, before anything else is done with it: an
  // earlier change of it that was cut short is put back through that
  // handle (one that cannot be leaves the library alone), and the change
  // works through it to the end. A library that does not open is looked
  // for as before, so that its failure is shown where it always was.
  DriverFiles files;
  Integer error = 0;
  const bool library_opened = !s.dos.FOPEN(library_path, files.library_handle, error).Failed();
  if (!library_opened) files.library_handle = 0;
  if (!RecoverLibrary(s, library_path, files.library_handle)) {
    CloseDriverFiles(s, files);
    return;
  }
  // A driver file that is the library's own file (a link, say) would have
  // every entry removed from the library and then nothing to add back: the
  // library is left as it is, with nothing more shown.
  if (s.dos.FSAME(driver_path, library_path).Succeeded()) {
    CloseDriverFiles(s, files);
    return;
  }

  // The library's directory is carried in memory from the removal through
  // the compaction and the reservation to the merge; it is read again from
  // the file only for the count before the reservation, which guards
  // against a file that changed.
  Integer planned = 0;
  DriverRemoval removal = DriverRemoval::kMismatch;
  if (!OpenDriverFiles(s, driver_path, library_path, files, error)) {
    ShowDosError(s, error);
  } else {
    removal = RemoveDriverEntries(s, library_path, files, planned);
  }
  switch (removal) {
    case DriverRemoval::kMismatch:
      CloseDriverFiles(s, files);
      ShowDriverMismatch(s);
      return;
    case DriverRemoval::kRefused:
      CloseDriverFiles(s, files);
      return;
    case DriverRemoval::kFailed:
      EndLibraryChange(s, ChangeEnd::kPutBack, files.library_handle);
      CloseDriverFiles(s, files);
      return;
    case DriverRemoval::kRemoved:
      break;
  }

  // Any failure from here on puts the library back as it was before the
  // removal, and the remaining steps are not run.
  bool ok = CompactOpenLibrary(s, files.library_handle, files.library.Directory) &&
            RecountMatches(s, files, planned);
  // The reservation and the merge write into the free blocks the
  // compaction left: what they may overwrite is saved in one batch.
  ExpectLibraryMerge(s, files.library.Directory);
  ok = ok && ReserveOpenLibrarySpace(s, library_path, files.library_handle, files.library, planned);
  if (ok) {
    ok = MergeDriverEntries(s, files);
    WriteLineEnd(s);
  }
  // The change works through the library's handle, which is closed after
  // it ends.
  EndLibraryChange(s, KeepIf(ok), files.library_handle);
  CloseDriverFiles(s, files);
}

}  // namespace qel
