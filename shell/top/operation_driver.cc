#include "shell/top/operation_driver.h"

#include "choices/driver_install.h"
#include "choices/library_update.h"
#include "install/install_script.h"
#include "install/step_executor.h"
#include "library/library_change.h"
#include "shell/core/console_helpers.h"
#include "shell/core/exits.h"
#include "shell/top/drive_path_input.h"

namespace qel {

namespace {

// RunOperation's record for one menu choice.
struct OperationContext {
  char TargetDrive = 0;          // target drive letter typed by the operator
  TargetPathText TargetPath;     // "X:\", the directory typed and a NUL
  bool FirstLibraryStep = true;  // the next library step is the operation's first
  Integer LibraryBlocks = 0;     // a block count handed on within a library step
};

// The explanation of a menu choice: its first line, then the lines after
// the empty one, and the message that becomes ActionLabel.
struct Explanation {
  int first;
  int last;
  int label;
};

Explanation ExplanationOf(char choice) {
  switch (choice) {
    case '1':
      return {36, 41, 42};
    case '2':
      return {43, 48, 49};
    case '3':
      return {50, 55, 56};
    default:
      return {57, 64, 65};
  }
}

// Drive numbers: the ready test and the current-directory query count
// 1 for A; the selection of the current drive counts 0 for A.
Word DriveNumber(char letter) { return static_cast<Word>(letter - 64); }
Word LogicalDrive(char letter) { return static_cast<Word>(letter - 65); }

// Leaves the prompts: the critical-error handler comes off first.
[[noreturn]] void AbandonPrompts(UtilityState& s) {
  s.dos.CRITOFF();
  OperationEnd();
}

// Asks for a drive until the operator types one that is ready.
char AskForReadyDrive(UtilityState& s, int prompt) {
  for (;;) {
    ShowDrivePrompt(s, prompt);
    Ask(s, prompt == 1 ? Prompt::kSourceDrive : Prompt::kTargetDrive);
    char letter = 0;
    if (!ReadDriveLetter(s, letter)) AbandonPrompts(s);
    // The source letter is kept at once, also when the drive is not ready.
    if (prompt == 1) s.SourceDrive = letter;
    if (s.dos.DRVRDY(DriveNumber(letter)).Succeeded()) return letter;
    // The record names the drive tested, and the host's reason for it.
    const char drive[] = {letter, ':'};
    ShowDosErrorOf(s, std::string_view(drive, 2), kInvalidDrive);
    ShowHeader(s);
  }
}

// Asks for the target drive and directory until the directory is created
// (or found) and entered.
void SettleTargetDirectory(UtilityState& s, OperationContext& op) {
  for (;;) {
    op.TargetPath.clear();
    op.TargetDrive = AskForReadyDrive(s, 2);
    op.TargetPath.append(op.TargetDrive);
    op.TargetPath.append(":\\");
    ShowPathPrompt(s, op.TargetDrive);
    Ask(s, Prompt::kTargetDirectory);
    if (!ReadTargetPath(s, op.TargetPath)) AbandonPrompts(s);
    if (IsCurrentDirectory(s, op.TargetPath, DriveNumber(op.TargetDrive))) return;
    // Only the last directory of the path is created; an existing one makes
    // MKDIR fail, which does not matter.
    Integer ignored = 0;
    static_cast<void>(s.dos.MKDIR(op.TargetPath, ignored));
    s.DosError = 0;
    if (s.dos.CHDIR(op.TargetPath, s.DosError).Succeeded()) return;
    ShowDosError(s, s.DosError);
    ClearScreen(s);
  }
}

// The target directory of an installation, held for this instance from
// before anything is written there until the operation ends, however it
// ends (the operating system lets it go if the process dies).
class TargetDirectoryLock {
 public:
  explicit TargetDirectoryLock(UtilityState& s) : s_(s) {}
  TargetDirectoryLock(const TargetDirectoryLock&) = delete;
  TargetDirectoryLock& operator=(const TargetDirectoryLock&) = delete;
  ~TargetDirectoryLock() {
    if (held_) CloseIgnoringError(s_, handle_);
  }
  // One installation into a directory at a time: while another instance
  // installs there, the operator sees the error display for a sharing
  // violation and the operation ends before anything is changed.
  void Take(std::string_view directory) {
    Integer error = 0;
    if (s_.dos.DLOCK(directory, handle_, error).Failed()) {
      ShowPathError(s_, directory, error);
      OperationEnd();
    }
    held_ = true;
  }
  // Lets the directory go once the installation is complete and durable.
  void Release() {
    if (held_) CloseIgnoringError(s_, handle_);
    held_ = false;
  }

 private:
  UtilityState& s_;
  Word handle_ = 0;
  bool held_ = false;
};

}  // namespace

void RunOperation(UtilityState& s) {
  OperationContext op;
  s.dos.LogEvent("chosen", {{"choice", s.MenuChoice}});
  if (s.Answers != nullptr) s.Answers->ChoiceStarts(s.MenuChoice);
  // The prompt at which the choice ends early, if it does at one.
  auto ended_at = [&s]() -> std::string_view {
    return s.Asked.prompt == Prompt::kMenu ? std::string_view() : PromptName(s.Asked.prompt);
  };
  try {
    TargetDirectoryLock target_lock(s);
    s.StepIndex = 0;
    op.FirstLibraryStep = true;
    if (s.MenuChoice == '1' || (s.MenuChoice == '2' && !s.ScriptLoadTried)) {
      if (!LoadInstallScript(s)) OperationEnd();
    }
    ShowExplanation(s, s.MenuChoice);
    s.dos.CRITON();
    AskForReadyDrive(s, 1);
    SettleTargetDirectory(s, op);
    s.dos.LogEvent(
        "operation",
        {{"choice", s.MenuChoice},
         {"source", s.SourceDrive},
         {"target", op.TargetDrive},
         {"directory", op.TargetPath.view().substr(0, op.TargetPath.view().find('\0'))}});
    s.dos.CRITOFF();
    s.dos.LOGDRV(LogicalDrive(op.TargetDrive));
    switch (s.MenuChoice) {
      case '1':
      case '2':
        target_lock.Take(op.TargetPath.view().substr(0, op.TargetPath.view().find('\0')));
        RunInstallScript(s, op.FirstLibraryStep, op.LibraryBlocks);
        break;
      case '3':
        RunLibraryUpdate(s);
        break;
      default:
        RunDriverInstall(s);
        break;
    }
    // What the choice changed lasts before it is reported done (a writable
    // image makes its changes last only here); a drive that cannot keep
    // them shows the error display of a write fault instead.
    Integer error = 0;
    if (s.dos.DSKRESET(error).Failed()) {
      ShowPathError(s, op.TargetPath.view().substr(0, op.TargetPath.view().find('\0')), error);
      OperationEnd();
    }
    target_lock.Release();
    s.dos.LogEvent("completed", {{"choice", s.MenuChoice}});
    ShowCompletion(s, s.MenuChoice);
  } catch (const OperationAbandoned&) {
    // What was done before the end lasts as well, as on a disk that is
    // written at once.
    Integer ignored = 0;
    static_cast<void>(s.dos.DSKRESET(ignored));
    s.dos.LogEvent("ended", {{"choice", s.MenuChoice}, {"at", ended_at()}});
    // OperationEnd: back to the main loop without the completion screen.
    // No library change is under way here: every way to OperationEnd comes
    // before a change begins or after it has ended (kept or put back), as
    // the fault sweeps of whole runs check.
  } catch (const PromptUnanswered&) {
    // A prompt that the answers leave open ends the run here. It may come
    // while a library change is under way (the question about a library of
    // another edition, after its room was reserved): the library is put
    // back as it was. What was done before lasts, as after an early end.
    if (LibraryChangeActive(s)) static_cast<void>(EndLibraryChange(s, ChangeEnd::kPutBack));
    Integer ignored = 0;
    static_cast<void>(s.dos.DSKRESET(ignored));
    s.dos.LogEvent("ended", {{"choice", s.MenuChoice}, {"at", ended_at()}});
    throw;
  }
}

void ShowExplanation(UtilityState& s, char choice) {
  const Explanation e = ExplanationOf(choice);
  ShowHeader(s);
  WriteMessage(s, e.first);
  WriteLineEnd(s);
  WriteLineEnd(s);
  for (int m = e.first + 1; m <= e.last; ++m) {
    WriteMessage(s, m);
    WriteLineEnd(s);
  }
  s.ActionLabel.assign(Message(s, e.label));
}

void ShowDrivePrompt(UtilityState& s, int prompt) {
  const int first = prompt == 1 ? 30 : 33;
  WriteLineEnd(s);
  WriteMessage(s, first);
  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteMessage(s, first + 1);
  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteMessage(s, first + 2);
}

void ShowPathPrompt(UtilityState& s, char drive) {
  ShowHeader(s);
  WriteLineEnd(s);
  WriteMessage(s, 66);
  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteMessage(s, 67);
  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteMessage(s, 68);
  WriteLineEnd(s);
  WriteChar(s, drive);
  Write(s, ":\\");
}

void ShowCompletion(UtilityState& s, char choice) {
  ShowHeader(s);
  WriteMessage(s, 69 + (choice - '1'));
  WriteLineEnd(s);
  WriteLineEnd(s);
  WriteMessage(s, 73);
  WriteLineEnd(s);
  Ask(s, Prompt::kCompletion);
  for (;;) {
    char key = ReadKey(s);
    if (key == kEsc) {
      WriteLineEnd(s);
      return;
    }
    if (key == kEnter) return;
    WriteChar(s, kBell);
    // The key after a refused one is judged once more, then dropped
    // silently if it is neither Enter nor Esc.
    key = ReadKey(s);
    if (key == kEsc) {
      WriteLineEnd(s);
      return;
    }
    if (key == kEnter) return;
  }
}

}  // namespace qel
