// The top of the program: RunUtility owns the UtilityState for the whole
// run, LoadMessages reads the message file, and ProgramEnd (shell/core/exits.h)
// is the single end point.
#pragma once

#include "dos/dos.h"
#include "shell/core/exits.h"
#include "shell/core/utility_state.h"

namespace qel {

// The program entry: runs the utility on the given service layer and
// returns its exit code: 0, or 1 when it took its answers from answers
// (instead of the keyboard) and they left a prompt open, which ended the
// run there.
int RunProgram(Dos& dos, PromptAnswers* answers = nullptr);
// Start-up and the main loop; returns after menu choice 5.
void RunUtility(UtilityState& s);
// Reads QELMSG.MSG from the start drive into the message table; ends the
// program when the file cannot be opened.
void LoadMessages(UtilityState& s);

}  // namespace qel
