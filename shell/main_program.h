// The top of the program: RunUtility owns the UtilityState for the whole
// run, LoadMessages reads the message file, and ProgramEnd is the single end
// point, reached by a direct transfer of control that abandons every
// procedure still active.
#pragma once

#include "dos/dos.h"
#include "shell/utility_state.h"

namespace qel {

// What ProgramEnd throws after clearing the screen; caught only by
// RunProgram, which then returns the exit code.
struct ProgramExit {};

// The program entry: runs the utility on the given service layer and
// returns its exit code (always 0).
int RunProgram(Dos& dos);
// Start-up and the main loop; returns after menu choice 5.
void RunUtility(UtilityState& s);
// Reads QELMSG.MSG from the start drive into the message table; ends the
// program when the file cannot be opened.
void LoadMessages(UtilityState& s);
// ClearScreen, then the end of the program with exit code 0.
[[noreturn]] void ProgramEnd(UtilityState& s);

}  // namespace qel
