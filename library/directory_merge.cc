#include "library/directory_merge.h"

#include "library/library_change.h"
#include "shell/console_helpers.h"

namespace qel {

namespace {

// Closes the target, then the source, each only if it was opened; a
// failing close is shown and the operation still ends normally.
void CloseBoth(UtilityState& s, Word target_handle, Word source_handle) {
  Integer error = 0;
  if (IsOpenHandle(target_handle) && (s.dos.FCLOSE(target_handle, error) & 1))
    ShowDosError(s, error);
  if (IsOpenHandle(source_handle) && (s.dos.FCLOSE(source_handle, error) & 1))
    ShowDosError(s, error);
}

}  // namespace

Integer ComputeMergeSize(UtilityState& s) {
  Word source_handle = 0;
  Word target_handle = 0;
  Integer error = 0;
  LibraryDirectory source;
  LibraryDirectory target;
  Word total = 0;  // a 16-bit sum; a sound source library cannot overflow it
  if (ReadLibraryHeader(s, s.SourceLibraryPath, source_handle, error, source) ||
      ReadLibraryHeader(s, s.TargetLibraryPath, target_handle, error, target)) {
    ShowDosError(s, error);
  } else {
    int count = target.Header.EntryCount;
    for (int i = 1; i <= source.Header.EntryCount; ++i) {
      LString<15> name = source.Slot(i).EntryName;
      int slot = 0;
      if (FindEntry(target, name, slot)) continue;
      ++count;
      total = static_cast<Word>(
          total + static_cast<Word>(source.Slot(i).EndBlock - source.Slot(i).FirstBlock));
      if (count >= kLibraryMaxEntries) {
        s.DosError = kDirectoryFull;
        total = 0;
        break;
      }
    }
  }
  CloseBoth(s, target_handle, source_handle);
  return static_cast<Integer>(total);
}

bool AddLibraryEntry(UtilityState& s, MergeFiles& files, const LibraryEntry& e) {
  LibraryDirectory& target = files.target;
  LString<15> name = e.EntryName;
  int k = 0;
  if (FindEntry(target, name, k)) return true;
  const Integer size = static_cast<Integer>(e.EndBlock - e.FirstBlock);
  if (target.Header.EntryCount >= kLibraryMaxEntries) {
    s.DosError = kDirectoryFull;
    return false;
  }
  if (FindGap(target, size, k) || !OpenSlot(target, k)) {
    s.DosError = kNoFreeGap;
    return false;
  }
  const Integer dest_start = target.EndOf(k - 1);
  LibraryEntry& added = target.Slot(k);
  added = e;
  added.EntryName = name;
  added.FirstBlock = dest_start;
  added.EndBlock = static_cast<Integer>(dest_start + size);

  // Block numbers advance in int: near the top of the 16-bit range a step
  // of 20 would wrap.
  Integer error = 0;
  int dest = dest_start;
  for (int src = e.FirstBlock; src < e.EndBlock; src += kTransferBlocks, dest += kTransferBlocks) {
    const Word m = static_cast<Word>(
        Min(static_cast<Integer>(kTransferBlocks), static_cast<Integer>(e.EndBlock - src)));
    if ((s.dos.BREAD(files.source_handle, files.buffer.Bytes, static_cast<Word>(src), m, error) &
         1) ||
        (WriteLibraryBlocks(s, files.target_handle, files.buffer.Bytes, static_cast<Word>(dest), m,
                            error) &
         1)) {
      ShowDosError(s, error);
      return false;
    }
  }

  LibraryHeaderArea area{};
  area.Directory = target;
  if (WriteLibraryBlocks(s, files.target_handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks,
                         error) &
      1) {
    ShowDosError(s, error);
    return false;
  }
  return true;
}

MergeResult MergeLibrary(UtilityState& s) {
  MergeFiles files;
  LibraryDirectory source;
  Integer error = 0;
  MergeResult result = MergeResult::kFailed;
  if (ReadLibraryHeader(s, s.SourceLibraryPath, files.source_handle, error, source) ||
      ReadLibraryHeader(s, s.TargetLibraryPath, files.target_handle, error, files.target)) {
    ShowDosError(s, error);
  } else {
    result = MergeResult::kComplete;
    for (int i = 1; i <= source.Header.EntryCount; ++i) {
      // Cleared before each entry: the step records 27 or 26 when it stops
      // for the directory or the room, and nothing when a read or write
      // failed.
      s.DosError = 0;
      if (!AddLibraryEntry(s, files, source.Slot(i))) {
        result = s.DosError == kDirectoryFull || s.DosError == kNoFreeGap ? MergeResult::kStopped
                                                                          : MergeResult::kFailed;
        break;
      }
    }
  }
  CloseBoth(s, files.target_handle, files.source_handle);
  return result;
}

}  // namespace qel
