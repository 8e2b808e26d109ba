// The operation driver: one main-menu choice from '1' to '4', from its
// explanation screen through the drive and directory prompts to the work of
// the choice and its completion screen.
#pragma once

#include "dos/types.h"
#include "shell/drive_path_input.h"
#include "shell/utility_state.h"

namespace qel {

// RunOperation's record for one menu choice.
struct OperationContext {
  char TargetDrive = 0;          // target drive letter typed by the operator
  TargetPathText TargetPath;     // "X:\", the directory typed and a NUL
  bool FirstLibraryStep = true;  // the next library step is the operation's first
  Integer LibraryBlocks = 0;     // a block count handed on within a library step
};

// What OperationEnd throws; caught only by RunOperation, which then returns
// to the main loop without the completion screen.
struct OperationAbandoned {};

// Carries out MenuChoice ('1' to '4'); returns after the completion screen,
// after Esc at a prompt, or after an error that abandoned the choice.
void RunOperation(UtilityState& s);
// Ends the current operation at once, without its completion screen.
[[noreturn]] void OperationEnd();

void ShowExplanation(UtilityState& s, char choice);
void ShowDrivePrompt(UtilityState& s, int prompt);
void ShowPathPrompt(UtilityState& s, char drive);
void ShowCompletion(UtilityState& s, char choice);

}  // namespace qel
