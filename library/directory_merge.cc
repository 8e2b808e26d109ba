#include "library/directory_merge.h"

#include <optional>

#include "library/library_change.h"
#include "shell/core/console_helpers.h"

namespace qel {

namespace {

// Closes the target, then the source, each only if it was opened; a
// failing close is shown and the operation still ends normally.
void CloseBoth(UtilityState& s, Word target_handle, Word source_handle) {
  Integer error = 0;
  if (IsOpenHandle(target_handle) && s.dos.FCLOSE(target_handle, error).Failed())
    ShowDosError(s, error);
  if (IsOpenHandle(source_handle) && s.dos.FCLOSE(source_handle, error).Failed())
    ShowDosError(s, error);
}

}  // namespace

MergeSize ComputeMergeSize(UtilityState& s, std::string_view source_path,
                           std::string_view target_path) {
  Word source_handle = 0;
  Word target_handle = 0;
  Integer error = 0;
  LibraryDirectory source;
  LibraryDirectory target;
  MergeSize size;
  if (!ReadLibraryHeader(s, source_path, source_handle, error, source) ||
      !ReadLibraryHeader(s, target_path, target_handle, error, target)) {
    ShowDosError(s, error);
    size.status = MergeSizeStatus::kUnreadable;
  } else {
    const MissingEntries missing = CountMissingEntries(source, target);
    size.blocks = missing.blocks;
    if (missing.directory_full) {
      s.DosError = kDirectoryFull;
      size.status = MergeSizeStatus::kTargetFull;
    } else {
      size.status = missing.entries > 0 ? MergeSizeStatus::kToAdd : MergeSizeStatus::kNothingToAdd;
    }
  }
  CloseBoth(s, target_handle, source_handle);
  return size;
}

MergeResult AddLibraryEntry(UtilityState& s, MergeFiles& files, const LibraryEntry& e) {
  LibraryDirectory& target = files.target;
  LString<15> name = e.EntryName;
  if (FindEntry(target, name)) return MergeResult::kComplete;
  const Integer size = static_cast<Integer>(e.EndBlock - e.FirstBlock);
  if (target.Header.EntryCount >= kLibraryMaxEntries) {
    s.DosError = kDirectoryFull;
    return MergeResult::kStopped;
  }
  // The directory written is the target's with the new entry; the target
  // in memory takes it only once it is written.
  LibraryDirectory grown = target;
  const std::optional<int> gap = FindGap(target, size);
  if (!gap || !OpenSlot(grown, *gap)) {
    s.DosError = kNoFreeGap;
    return MergeResult::kStopped;
  }
  const int k = *gap;
  const Integer dest_start = grown.EndOf(k - 1);
  LibraryEntry& added = grown.Slot(k);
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
    if (s.dos.BREAD(files.source_handle, files.buffer.Bytes, static_cast<Word>(src), m, error)
            .Failed() ||
        WriteLibraryBlocks(s, files.target_handle, files.buffer.Bytes, static_cast<Word>(dest), m,
                           error)
            .Failed()) {
      ShowDosError(s, error);
      return MergeResult::kFailed;
    }
  }
  if (!WriteLibraryDirectory(s, files.target_handle, grown, error)) {
    ShowDosError(s, error);
    return MergeResult::kFailed;
  }
  target = grown;
  s.dos.LogEvent("entry", {{"action", "added"},
                           {"name", name.view()},
                           {"library", s.TargetLibraryPath.view()},
                           {"first", static_cast<int>(dest_start)},
                           {"blocks", static_cast<int>(size)}});
  return MergeResult::kComplete;
}

MergeResult MergeOpenLibraries(UtilityState& s, MergeFiles& files, const LibraryDirectory& source) {
  for (int i = 1; i <= source.Header.EntryCount; ++i) {
    const MergeResult step = AddLibraryEntry(s, files, source.Slot(i));
    if (step != MergeResult::kComplete) return step;
  }
  return MergeResult::kComplete;
}

MergeResult MergeLibrary(UtilityState& s, std::string_view source_path,
                         std::string_view target_path) {
  MergeFiles files;
  LibraryDirectory source;
  Integer error = 0;
  MergeResult result = MergeResult::kFailed;
  if (!ReadLibraryHeader(s, source_path, files.source_handle, error, source) ||
      !ReadLibraryHeader(s, target_path, files.target_handle, error, files.target)) {
    ShowDosError(s, error);
  } else {
    result = MergeOpenLibraries(s, files, source);
  }
  CloseBoth(s, files.target_handle, files.source_handle);
  return result;
}

}  // namespace qel
