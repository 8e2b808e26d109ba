#include "install/step_executor.h"

#include "install/diskette_prompt.h"
#include "install/file_copy.h"
#include "install/library_step.h"
#include "shell/core/console_helpers.h"
#include "shell/core/exits.h"

namespace qel {

void RunInstallScript(UtilityState& s, bool& first_library_step, Integer& library_blocks) {
  // Signed comparison: an empty script (LastStepIndex -1) does nothing.
  while (s.StepIndex <= s.LastStepIndex) {
    const ScriptEntry& entry = s.ScriptTable[s.StepIndex];
    if (entry.Kind == kKindDiskette) {
      ShowHeader(s);
      if (!AskForDiskette(s, entry.Name)) OperationEnd();
    } else {
      InstallStep(s, entry, first_library_step, library_blocks);
    }
    ++s.StepIndex;
  }
}

void InstallStep(UtilityState& s, const ScriptEntry& entry, bool& first_library_step,
                 Integer& library_blocks) {
  WriteLineEnd(s);

  // The library is recognised by its exact name, case and length included.
  if (entry.Name.view() != s.LibraryName.view()) {
    if (s.MenuChoice == '1' || entry.Kind == kKindBothChoices) CopyDistributionFile(s, entry);
    return;
  }

  SetDrivePath(s.SourceLibraryPath, s.SourceDrive, entry.Name.view());

  // Written before anything is opened, so it stands even when the source
  // library turns out to be missing.
  WriteLibraryProgressLine(s, entry.Name.view());

  RunLibraryStep(s, entry, s.SourceLibraryPath, first_library_step, library_blocks);
}

}  // namespace qel
