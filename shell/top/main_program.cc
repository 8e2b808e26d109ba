#include "shell/top/main_program.h"

#include <algorithm>
#include <chrono>

#include "shell/core/console_helpers.h"
#include "shell/top/main_menu.h"
#include "shell/top/operation_driver.h"

namespace qel {

namespace {

constexpr std::string_view kMessageFileName = "QELMSG.MSG";
constexpr std::string_view kMissingMessageFile = "QELMSG.MSG?";
// The notice for a missing message file stays on the screen this long.
constexpr std::chrono::milliseconds kMissingFilePause{1000};

}  // namespace

int RunProgram(Dos& dos, PromptAnswers* answers) {
  UtilityState state(dos);
  state.Answers = answers;
  try {
    RunUtility(state);
    ProgramEnd(state);
  } catch (const ProgramExit&) {
  } catch (const PromptUnanswered& unanswered) {
    // The run ends at the prompt, with its name, the screen it belongs to
    // and the answer that did not settle it, if one was given.
    std::string name(PromptName(unanswered.question.prompt));
    const Prompt p = unanswered.question.prompt;
    if ((p == Prompt::kDriverFound || p == Prompt::kDriverConfirm) &&
        !unanswered.question.subject.empty()) {
      name += "." + unanswered.question.subject;
    }
    dos.LogEvent("unanswered",
                 {{"prompt", name},
                  {"screen", ScreenOf(unanswered.question, unanswered.choice)},
                  {"value", unanswered.value},
                  {"choice",
                   unanswered.choice == '\0' ? std::string() : std::string(1, unanswered.choice)}});
    return 1;
  }
  return 0;
}

void RunUtility(UtilityState& s) {
  s.ScriptLoadTried = false;
  s.QuitRequested = false;
  ClearScreen(s);
  s.SourceDrive = s.dos.CURDRV();
  LoadMessages(s);
  s.LibraryName.assign(Message(s, 1));
  while (!s.QuitRequested) {
    ShowMainMenu(s);
    WriteLineEnd(s);
    if (s.MenuChoice == '5') {
      s.QuitRequested = true;
    } else {
      RunOperation(s);
    }
    ClearScreen(s);
  }
}

void LoadMessages(UtilityState& s) {
  // The name carries no directory: the file is looked up in the current
  // directory of the start drive.
  LString<40> path;
  SetDrivePath(path, s.SourceDrive, kMessageFileName);

  Word handle = 0;
  Integer error = 0;
  if (s.dos.FOPEN(path, handle, error).Failed()) {
    if (s.dos.Logging()) {
      const host::FileSystem::HostPlace place =
          s.dos.Explain(path.view(), static_cast<std::uint16_t>(error));
      s.dos.LogEvent("messages", {{"result", "not-read"},
                                  {"path", path.view()},
                                  {"code", static_cast<int>(error)},
                                  {"host", place.path},
                                  {"reason", place.reason}});
    }
    WriteChar(s, kBell);
    Write(s, kMissingMessageFile);
    WriteLineEnd(s);
    s.dos.Delay(kMissingFilePause);
    ProgramEnd(s);
  }
  Word blocks = 0;
  Word remainder = 0;
  s.dos.FLENGTH(handle, blocks, remainder, error);
  // The table holds 8528 bytes; a longer file's further bytes have no use
  // and are not read, so nothing is stored beyond the table.
  const std::size_t length = std::size_t{blocks} * kBlockSize + remainder;
  const std::size_t wanted = std::min(length, MessageTable::kFileSize);
  if (s.dos
          .FREAD(handle, s.MessageTable.Bytes(), 0, static_cast<Word>(wanted / kBlockSize),
                 static_cast<Word>(wanted % kBlockSize), error)
          .Failed()) {
    ShowDosError(s, error);
  }
  if (IsOpenHandle(handle)) CloseIgnoringError(s, handle);
}

}  // namespace qel
