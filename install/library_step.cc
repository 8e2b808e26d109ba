#include "install/library_step.h"

#include "install/target_library.h"
#include "library/directory_merge.h"
#include "library/library_change.h"
#include "library/library_file.h"
#include "shell/console_helpers.h"
#include "shell/exits.h"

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
  const auto target_is_source = [&] { return s.dos.FSAME(source_path, target_path) == 1; };
  // A change of the target library that was interrupted by a crash is put
  // back before the library is used again.
  if (!RecoverLibrary(s, record.Name)) OperationEnd();
  if (first_library_step) {
    Word handle = 0;
    if (s.dos.FOPEN(source_path, handle, s.DosError) & 1) SourceLibraryFailed(s, source_path);
    // A file of more than 32767 blocks is beyond the library's block
    // numbers; its addressable part fits a library of 32767 blocks.
    const Word blocks = s.dos.FBLOCKS(handle);
    library_blocks = static_cast<Integer>(blocks > 32767 ? 32767 : blocks);
    if (s.dos.FCLOSE(handle, s.DosError) & 1) SourceLibraryFailed(s, source_path);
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
      if (IsOpenHandle(source_handle) && (s.dos.FCLOSE(source_handle, close_error) & 1)) {
        ShowDosError(s, close_error);
      }
      if (!readable) {
        ShowDosError(s, error);
        return;
      }
    }
    if (!CreateTargetLibrary(s, target_path, library_blocks)) OperationEnd();
    // The merge fills the new, empty library unprotected: putting it back
    // could only give the empty library again, and a journal would have to
    // hold a copy of every block it fills, so a drive with room for the
    // library alone would refuse the installation. The merge writes each
    // entry's data before the directory that lists it, so a failure part
    // way keeps the entries copied whole. How the merge ended changes
    // nothing here: the walk goes on.
    static_cast<void>(MergeLibrary(s, source_path, target_path));
    first_library_step = false;
    return;
  }
  target_path.assign(record.Name);
  // Merged into itself it would add nothing; the walk goes on.
  if (target_is_source()) return;
  // Nothing to add, an unreadable header and a full directory all end the
  // operation; the count has shown what needs showing.
  library_blocks = ComputeMergeSize(s, source_path, target_path).blocks;
  if (library_blocks == 0) OperationEnd();
  // The reservation and the merge are one change: a failure in either puts
  // the library back as it was before this step.
  if (!BeginLibraryChange(s, target_path)) OperationEnd();
  ExpectLibraryMerge(s);
  if (!ReserveLibrarySpace(s, target_path, library_blocks)) {
    EndLibraryChange(s, false);
    OperationEnd();
  }
  EndLibraryChange(s, MergeLibrary(s, source_path, target_path) != MergeResult::kFailed);
}

}  // namespace qel
