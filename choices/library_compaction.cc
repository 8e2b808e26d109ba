#include "choices/library_compaction.h"

#include <cstring>
#include <optional>
#include <vector>

#include "library/library_change.h"
#include "shell/core/console_helpers.h"

namespace qel {

CompactionPlan PlanCompaction(const LibraryDirectory& old) {
  CompactionPlan plan;
  plan.New = old;
  const std::optional<int> gap = FindGap(old, 1);
  if (!gap) return plan;  // every block up to FileBlocks is in use
  int k = *gap;
  const Integer limit = old.Header.FileBlocks < 2 ? Integer{2} : old.Header.FileBlocks;
  plan.first_moved = k;
  // Block numbers advance in int, as a damaged directory could wrap 16 bits.
  int dest = old.EndOf(k - 1);
  const int count = old.Count();
  while (k <= count && old.Slot(k).FirstBlock < limit) {
    const int size = old.Slot(k).EndBlock - old.Slot(k).FirstBlock;
    plan.New.Slot(k).FirstBlock = static_cast<Integer>(dest);
    plan.New.Slot(k).EndBlock = static_cast<Integer>(dest + size);
    dest += size;
    ++k;
  }
  plan.end_moved = k;
  return plan;
}

std::vector<LibraryMove> PlanCompactionMoves(const LibraryDirectory& old,
                                             const CompactionPlan& plan) {
  std::vector<LibraryMove> moves;
  for (int k = plan.first_moved; plan.first_moved != 0 && k < plan.end_moved; ++k) {
    const LibraryEntry& entry = old.Slot(k);
    const int dest = plan.New.Slot(k).FirstBlock;
    for (int src = entry.FirstBlock; src < entry.EndBlock; src += kTransferBlocks) {
      const int m = std::min<int>(kTransferBlocks, entry.EndBlock - src);
      moves.push_back(LibraryMove{static_cast<std::uint32_t>(src),
                                  static_cast<std::uint32_t>(dest + (src - entry.FirstBlock)),
                                  static_cast<std::uint32_t>(m)});
    }
  }
  return moves;
}

bool MoveEntryDown(UtilityState& s, CompactionFiles& files, int k) {
  const LibraryEntry& old = files.old_directory.Slot(k);
  const int size = old.EndBlock - old.FirstBlock;
  LibraryEntry& moved = files.new_directory.Slot(k);
  moved = old;
  moved.FirstBlock = files.dest;
  moved.EndBlock = static_cast<Integer>(files.dest + size);

  // The destination is never above the source, so copying the runs from
  // the lowest block up never overwrites a block before it has been read.
  Integer error = 0;
  int d = files.dest;
  for (int src = old.FirstBlock; src < old.EndBlock; src += kTransferBlocks, d += kTransferBlocks) {
    const Word m = static_cast<Word>(
        Min(static_cast<Integer>(kTransferBlocks), static_cast<Integer>(old.EndBlock - src)));
    if (s.dos.BREAD(files.handle, files.buffer.Bytes, static_cast<Word>(src), m, error).Failed() ||
        WriteLibraryBlocks(s, files.handle, files.buffer.Bytes, static_cast<Word>(d), m, error)
            .Failed()) {
      ShowDosError(s, error);
      return false;
    }
  }
  s.dos.LogEvent("entry", {{"action", "moved"},
                           {"name", old.EntryName.view()},
                           {"library", s.TargetLibraryPath.view()},
                           {"from", static_cast<int>(old.FirstBlock)},
                           {"first", static_cast<int>(moved.FirstBlock)},
                           {"blocks", size}});
  files.dest = static_cast<Integer>(files.dest + size);
  return true;
}

bool CompactOpenLibrary(UtilityState& s, Word handle, LibraryDirectory& directory) {
  CompactionFiles files;
  files.handle = handle;
  files.old_directory = directory;
  files.new_directory = directory;
  const CompactionPlan plan = PlanCompaction(files.old_directory);
  if (plan.first_moved == 0) return true;  // no free block anywhere: nothing to write
  files.dest = files.old_directory.EndOf(plan.first_moved - 1);
  // The moves, for the journal: it keeps the moved data's originals by
  // their copies rather than saving them; and the directory written after
  // them. A change told them already (choice 4 tells the whole change
  // before its first write) takes them once.
  ExpectLibraryMoves(s, PlanCompactionMoves(files.old_directory, plan));
  ExpectLibraryDirectories(s, {plan.New});
  for (int k = plan.first_moved; k < plan.end_moved; ++k) {
    if (!MoveEntryDown(s, files, k)) return false;
  }
  // The directory is written once, after all data has moved; the 20 bytes
  // after it are written as zeros.
  Integer error = 0;
  if (!WriteLibraryDirectory(s, handle, files.new_directory, error)) {
    ShowDosError(s, error);
    return false;
  }
  directory = files.new_directory;
  return true;
}

bool CompactLibrary(UtilityState& s, std::string_view path) {
  Word handle = 0;
  Integer error = 0;
  LibraryDirectory directory;
  bool done = false;
  if (!ReadLibraryHeader(s, path, handle, error, directory)) {
    ShowDosError(s, error);
  } else {
    done = CompactOpenLibrary(s, handle, directory);
  }
  // A failing close is not reported.
  if (IsOpenHandle(handle)) CloseIgnoringError(s, handle);
  return done;
}

}  // namespace qel
