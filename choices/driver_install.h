// Menu choice 4: installing a driver file into the installed library.
#pragma once

#include "shell/utility_state.h"

namespace qel {

// The work of choice 4; always returns, for the completion screen.
void RunDriverInstall(UtilityState& s);

}  // namespace qel
