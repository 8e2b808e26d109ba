// The two ends of the program's flow that any procedure may reach: the end
// of the program, and the end of one menu choice without its completion
// screen. Both are a direct transfer of control that abandons every
// procedure still active, made by throwing a type that only the owner of
// that level catches (RunProgram and RunOperation).
#pragma once

#include "shell/core/utility_state.h"

namespace qel {

// What ProgramEnd throws after clearing the screen; caught only by
// RunProgram, which then returns the exit code.
struct ProgramExit {};

// What OperationEnd throws; caught only by RunOperation, which then returns
// to the main loop without the completion screen.
struct OperationAbandoned {};

// ClearScreen, then the end of the program with exit code 0.
[[noreturn]] void ProgramEnd(UtilityState& s);
// Ends the current operation at once, without its completion screen.
[[noreturn]] void OperationEnd();

}  // namespace qel
