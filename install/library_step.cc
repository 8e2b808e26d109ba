#include "install/library_step.h"

#include "install/target_library.h"
#include "library/directory_merge.h"
#include "library/library_file.h"
#include "shell/console_helpers.h"

namespace qel {

namespace {

[[noreturn]] void SourceLibraryFailed(UtilityState& s) {
  Write(s, s.SourceLibraryPath);
  WriteLineEnd(s);
  ShowDosError(s, s.DosError);
  OperationEnd();
}

}  // namespace

void RunLibraryStep(UtilityState& s, OperationContext& op) {
  const ScriptEntry& record = s.ScriptTable[static_cast<std::size_t>(s.StepIndex)];
  if (op.FirstLibraryStep) {
    Word handle = 0;
    if (s.dos.FOPEN(s.SourceLibraryPath, handle, s.DosError) & 1) SourceLibraryFailed(s);
    // A file of more than 32767 blocks is beyond the library's block
    // numbers; its addressable part fits a library of 32767 blocks.
    const Word blocks = s.dos.FBLOCKS(handle);
    op.LibraryBlocks = static_cast<Integer>(blocks > 32767 ? 32767 : blocks);
    if (s.dos.FCLOSE(handle, s.DosError) & 1) SourceLibraryFailed(s);
    s.TargetLibraryPath.assign(record.Name);
    if (!CreateTargetLibrary(s, op.LibraryBlocks)) OperationEnd();
    MergeLibrary(s);
    op.FirstLibraryStep = false;
    return;
  }
  s.TargetLibraryPath.assign(record.Name);
  op.LibraryBlocks = ComputeMergeSize(s);
  if (op.LibraryBlocks == 0) OperationEnd();
  if (!ReserveLibrarySpace(s, op.LibraryBlocks)) OperationEnd();
  MergeLibrary(s);
}

}  // namespace qel
