#include "install/library_step.h"

#include <cstdint>
#include <string>

#include "install/target_library.h"
#include "library/directory_merge.h"
#include "library/library_change.h"
#include "library/library_file.h"
#include "shell/core/console_helpers.h"
#include "shell/core/exits.h"

namespace qel {

namespace {

[[noreturn]] void SourceLibraryFailed(UtilityState& s, std::string_view source_path) {
  ShowPathError(s, source_path, s.DosError);
  OperationEnd();
}

}  // namespace

void RunLibraryStep(UtilityState& s, const ScriptEntry& record, std::string_view source_path,
                    bool& first_library_step, Integer& library_blocks) {
  LString<15>& target_path = s.TargetLibraryPath;
  // Whether the source and target library paths lead to one file.
  const auto target_is_source = [&] { return s.dos.FSAME(source_path, target_path).Succeeded(); };
  // A change of the target library that was interrupted by a crash is put
  // back before the library is used again.
  if (!RecoverLibrary(s, record.Name)) OperationEnd();
  if (first_library_step) {
    Word handle = 0;
    if (s.dos.FOPEN(source_path, handle, s.DosError).Failed()) SourceLibraryFailed(s, source_path);
    // A file of more than 32767 blocks is beyond the library's block
    // numbers; its addressable part fits a library of 32767 blocks. The
    // length is asked so that a failure is told: a length taken as 0 would
    // make an empty library of six blocks replace the installed one.
    Word whole = 0;
    Word remainder = 0;
    s.dos.FLENGTH(handle, whole, remainder, s.DosError);
    if (s.DosError != 0) {
      CloseIgnoringError(s, handle);
      SourceLibraryFailed(s, source_path);
    }
    const std::uint32_t blocks = std::uint32_t{whole} + (remainder != 0 ? 1 : 0);
    library_blocks = static_cast<Integer>(blocks > 32767 ? 32767 : blocks);
    if (s.dos.FCLOSE(handle, s.DosError).Failed()) SourceLibraryFailed(s, source_path);
    target_path.assign(record.Name);
    // The source library is the target's own file: it holds every entry
    // already, and replacing it would delete the very library to be merged.
    // It counts as the created target, so a later step grows it.
    if (target_is_source()) {
      first_library_step = false;
      return;
    }
    // The source's directory is read before the target is created: a
    // damaged source would otherwise leave an empty library in place of
    // the one the operator agreed to replace. The walk goes on, as after a
    // merge that fails on its source.
    {
      LibraryDirectory source;
      Word source_handle = 0;
      Integer error = 0;
      const bool readable = ReadLibraryHeader(s, source_path, source_handle, error, source);
      Integer close_error = 0;
      if (IsOpenHandle(source_handle) && s.dos.FCLOSE(source_handle, close_error).Failed()) {
        ShowDosError(s, close_error);
      }
      if (!readable) {
        ShowDosError(s, error);
        return;
      }
    }
    std::string temporary;
    if (!CreateTargetLibrary(s, target_path, library_blocks, temporary)) OperationEnd();
    // The merge fills the new, empty library unprotected, under its
    // temporary name: the library of that name stays the old one (or none)
    // until the new one is complete and durable and takes its name. A
    // journal would only give the empty library back, and would have to
    // hold a copy of every block the merge fills. A merge that stopped for
    // a full directory or for room has added whole entries only, and its
    // library is installed; one that failed leaves the new library
    // incomplete, so it is discarded, the old library stays, and the
    // operation ends (the merge has shown why).
    if (MergeLibrary(s, source_path, temporary) == MergeResult::kFailed) {
      DiscardTargetLibrary(s, temporary, target_path);
      OperationEnd();
    }
    if (!InstallTargetLibrary(s, temporary, target_path)) OperationEnd();
    first_library_step = false;
    return;
  }
  target_path.assign(record.Name);
  // Merged into itself it would add nothing; the walk goes on.
  if (target_is_source()) return;
  // Nothing to add, an unreadable header and a full directory all end the
  // operation; the count has shown what needs showing.
  const MergeSize size = ComputeMergeSize(s, source_path, target_path);
  library_blocks = size.blocks;
  if (library_blocks == 0) OperationEnd();
  // The reservation and the merge are one change: a failure in either puts
  // the library back as it was before this step.
  if (!BeginLibraryChange(s, target_path)) OperationEnd();
  ExpectLibraryMerge(s);
  ExpectReservedMerge(s, size);
  if (!ReserveLibrarySpace(s, target_path, library_blocks)) {
    EndLibraryChange(s, ChangeEnd::kPutBack);
    OperationEnd();
  }
  EndLibraryChange(s, KeepIf(MergeLibrary(s, source_path, target_path) != MergeResult::kFailed));
}

}  // namespace qel
