// The main menu: five numbered choices, a digit confirmed with Enter.
#pragma once

#include "shell/core/utility_state.h"

namespace qel {

// Shows the menu and reads the choice into MenuChoice ('1' to '5'). Esc
// goes straight to ProgramEnd.
void ShowMainMenu(UtilityState& s);
// A digit '1' to '5' confirmed with Enter, or Esc (27).
char ReadMenuChoice(UtilityState& s);

}  // namespace qel
