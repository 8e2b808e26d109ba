// The two ends of the program's flow that any procedure may reach: the end
// of the program, and the end of one menu choice without its completion
// screen. Both are a direct transfer of control that abandons every
// procedure still active, made by throwing a type that only the owner of
// that level catches (RunProgram and RunOperation).
#pragma once

#include <string>

#include "shell/core/prompts.h"
#include "shell/core/utility_state.h"

namespace qel {

// What ProgramEnd throws after clearing the screen; caught only by
// RunProgram, which then returns the exit code.
struct ProgramExit {};

// What OperationEnd throws; caught only by RunOperation, which then returns
// to the main loop without the completion screen.
struct OperationAbandoned {};

// What a prompt that its answers leave unsettled throws (the run takes its
// answers from a file or its command line, and none answers the prompt,
// or the one given does not settle it): caught by RunOperation, which puts
// back a library change under way, and then by RunProgram, which ends the
// run with exit code 1.
struct PromptUnanswered {
  Question question;
  char choice = 0;    // the menu choice it was asked in (0 at the menu)
  std::string value;  // the answer that did not settle it, if one was given
};

// ClearScreen, then the end of the program with exit code 0.
[[noreturn]] void ProgramEnd(UtilityState& s);
// Ends the current operation at once, without its completion screen.
[[noreturn]] void OperationEnd();

}  // namespace qel
