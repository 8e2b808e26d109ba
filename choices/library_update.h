// Menu choice 3: the library update from further diskettes, merged one
// diskette after another into the installed library.
#pragma once

#include "shell/operation_driver.h"
#include "shell/utility_state.h"

namespace qel {

// The work of choice 3. Returns for the completion screen, or ends the
// operation through OperationEnd.
void RunLibraryUpdate(UtilityState& s, OperationContext& op);

}  // namespace qel
