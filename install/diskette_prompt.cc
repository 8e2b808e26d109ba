/*
 * Alternates a test of the volume label with a prompt that waits for a key, so only a passed test
 * returns true and only Esc returns false.
 */
#include "install/diskette_prompt.h"

#include "shell/core/console_helpers.h"

namespace qel {

bool AskForDiskette(UtilityState& s, const LString<12>& label) {
  LString<40> test;
  // Built once for all rounds: drive A and label DISK1 give "A:DISK1".
  SetDrivePath(test, s.SourceDrive, label.view());

  for (;;) {
    if (s.dos.GETVOL(test.view()).Succeeded()) return true;

    WriteLineEnd(s);
    WriteMessage(s, 27);
    Write(s, " ");
    Write(s, label.view());
    Write(s, " ");
    WriteMessage(s, 28);
    Write(s, " ");
    WriteChar(s, s.SourceDrive);
    WriteLineEnd(s);
    WriteMessage(s, 29);
    WriteLineEnd(s);

    // The prompt is not repeated for a wrong key; Enter tests again.
    Ask(s, Prompt::kDiskette, label.view());
    char key = ReadKey(s);
    while (key != kEnter && key != kEsc) {
      WriteChar(s, kBell);
      key = ReadKey(s);
    }
    // The key is Enter or Esc here; Enter falls through to the next label test.
    if (key == kEsc) {
      LogDeclined(s, Prompt::kDiskette, label.view());
      return false;
    }
  }
}

}  // namespace qel
