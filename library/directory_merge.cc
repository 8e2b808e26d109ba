#include "library/directory_merge.h"

#include <optional>
#include <vector>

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
    size.source = source;
    size.target = target;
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

namespace {

// What adding source entry e to the target directory comes to, as
// AddLibraryEntry adds it: the directory with the entry (the upper-cased
// name, its blocks from dest on), or the name found (nothing to add), or
// the code the merge stops with (kDirectoryFull, kNoFreeGap).
struct Addition {
  std::optional<LibraryDirectory> grown;
  bool found = false;
  Integer code = 0;
  LString<15> name;
  Integer dest = 0;
  Integer size = 0;
};

Addition PlanAddition(const LibraryDirectory& target, const LibraryEntry& e) {
  Addition a;
  a.name = e.EntryName;
  if (FindEntry(target, a.name)) {
    a.found = true;
    return a;
  }
  a.size = static_cast<Integer>(e.EndBlock - e.FirstBlock);
  if (target.Header.EntryCount >= kLibraryMaxEntries) {
    a.code = kDirectoryFull;
    return a;
  }
  // The directory written is the target's with the new entry; the target
  // in memory takes it only once it is written.
  LibraryDirectory grown = target;
  const std::optional<int> gap = FindGap(target, a.size);
  if (!gap || !OpenSlot(grown, *gap)) {
    a.code = kNoFreeGap;
    return a;
  }
  const int k = *gap;
  a.dest = grown.EndOf(k - 1);
  LibraryEntry& added = grown.Slot(k);
  added = e;
  added.EntryName = a.name;
  added.FirstBlock = a.dest;
  added.EndBlock = static_cast<Integer>(a.dest + a.size);
  a.grown = grown;
  return a;
}

}  // namespace

MergeResult AddLibraryEntry(UtilityState& s, MergeFiles& files, const LibraryEntry& e) {
  LibraryDirectory& target = files.target;
  Addition a = PlanAddition(target, e);
  if (a.found) return MergeResult::kComplete;
  if (!a.grown) {
    s.DosError = a.code;
    return MergeResult::kStopped;
  }
  const LibraryDirectory& grown = *a.grown;
  const LString<15>& name = a.name;
  const Integer dest_start = a.dest;
  const Integer size = a.size;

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

std::vector<LibraryDirectory> PlanMergeDirectories(const LibraryDirectory& target,
                                                   const LibraryDirectory& source) {
  std::vector<LibraryDirectory> directories;
  LibraryDirectory grown = target;
  for (int i = 1; i <= source.Header.EntryCount; ++i) {
    const Addition a = PlanAddition(grown, source.Slot(i));
    if (a.found) continue;
    if (!a.grown) break;
    grown = *a.grown;
    directories.push_back(grown);
  }
  return directories;
}

void ExpectReservedMerge(UtilityState& s, const MergeSize& size) {
  if (!LibraryChangeActive(s) || size.status != MergeSizeStatus::kToAdd) return;
  // The reservation sets FileBlocks to the end of the last entry plus the
  // blocks, as ReserveLibrarySpace does.
  LibraryDirectory reserved = size.target;
  const Integer last_end = reserved.EndOf(reserved.Header.EntryCount);
  reserved.Header.FileBlocks =
      static_cast<Integer>(static_cast<Word>(last_end) + static_cast<Word>(size.blocks));
  std::vector<LibraryDirectory> directories{reserved};
  const std::vector<LibraryDirectory> merged = PlanMergeDirectories(reserved, size.source);
  directories.insert(directories.end(), merged.begin(), merged.end());
  ExpectLibraryDirectories(s, directories);
}

MergeResult MergeOpenLibraries(UtilityState& s, MergeFiles& files, const LibraryDirectory& source) {
  // The directories the merge will write, one per entry added, are known
  // before it begins: a change under way takes their states at once,
  // instead of one by one as each is written.
  if (LibraryChangeActive(s))
    ExpectLibraryDirectories(s, PlanMergeDirectories(files.target, source));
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
  // Stands as the result when either header cannot be read.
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
