// UtilityState: the one record that holds all program state for the whole
// run. RunUtility creates it and passes it by reference to every procedure;
// there are no global variables. It also carries the service layer through
// which every procedure reaches the operating system.
#pragma once

#include <string>

#include "dos/dos.h"
#include "dos/types.h"
#include "shell/core/library_change_state.h"
#include "shell/core/message_table.h"
#include "shell/core/prompts.h"
#include "shell/core/script_entry.h"

namespace qel {

struct UtilityState {
  explicit UtilityState(Dos& services) : dos(services) {}
  UtilityState(const UtilityState&) = delete;
  UtilityState& operator=(const UtilityState&) = delete;

  Dos& dos;

  bool ScriptLoadTried = false;   // a load of the install script was attempted in this run
  Integer StepIndex = 0;          // install step being carried out
  LString<15> LibraryName;        // message 1
  LString<20> ActionLabel;        // label of the current menu choice, heads progress lines
  char SourceDrive = 'A';         // drive letter of the distribution files
  bool QuitRequested = false;     // menu choice 5 was taken
  char MenuChoice = 0;            // '1' to '5'
  Integer DosError = 0;           // error code of the last service call given this field
  LString<15> TargetLibraryPath;  // the library on the target side
  LString<15> SourceLibraryPath;  // the library on the source side
  // The run starts with an empty script, so that nothing is ever carried
  // out that was not loaded.
  Integer LastStepIndex = -1;
  qel::MessageTable MessageTable;
  qel::ScriptTable ScriptTable = {};
  // The protected change of a library file under way, if any.
  LibraryChangeState LibraryChange;

  // The answers to the prompts, by what each asks (an answer file, a batch
  // run's command line), or none: the keys come from the keyboard.
  PromptAnswers* Answers = nullptr;
  // The keys of the answer to the prompt asked last, not yet read.
  std::string AnswerKeys;
  // The prompt asked last, and the answer it was given (with answers).
  Question Asked;
  std::string AskedValue;
};

}  // namespace qel
