// The operation driver: one main-menu choice from '1' to '4', from its
// explanation screen through the drive and directory prompts to the work of
// the choice and its completion screen.
#pragma once

#include "shell/core/utility_state.h"

namespace qel {

// Carries out MenuChoice ('1' to '4'); returns after the completion screen,
// after Esc at a prompt, or after an error that abandoned the choice.
void RunOperation(UtilityState& s);

void ShowExplanation(UtilityState& s, char choice);
void ShowDrivePrompt(UtilityState& s, int prompt);
void ShowPathPrompt(UtilityState& s, char drive);
void ShowCompletion(UtilityState& s, char choice);

}  // namespace qel
