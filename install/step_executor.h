// The install step executor of menu choices 1 and 2: walks the loaded
// install script record by record. A diskette-change record makes sure the
// right diskette is in the source drive; a record naming the product's
// library file is a library step (the library is merged, never copied);
// every other record is a plain file, which choice 1 always copies and
// choice 2 only when its Kind is 0.
#pragma once

#include "dos/types.h"
#include "shell/core/script_entry.h"
#include "shell/core/utility_state.h"

namespace qel {

// Carries out ScriptTable from StepIndex to LastStepIndex (nothing for an
// empty script), advancing StepIndex past every record whatever the outcome
// of its copy, and handing each record to the step that carries it out.
// first_library_step tells whether the next library step is the
// operation's first, and library_blocks is the block count a library step
// hands on; both are the operation's and are updated as the steps go.
// Returns after the last record. Ends the operation early through
// OperationEnd (throwing OperationAbandoned, StepIndex left at the record
// concerned) when the operator gives up a diskette prompt with Esc or a
// library step meets an error that makes the rest pointless.
void RunInstallScript(UtilityState& s, bool& first_library_step, Integer& library_blocks);

// Carries out record, which is not a diskette change: an empty line, then
// the file copy or the library step. Returns normally, also after a failed
// copy (which has shown its error); a library step may end the operation
// early as RunInstallScript says.
void InstallStep(UtilityState& s, const ScriptEntry& record, bool& first_library_step,
                 Integer& library_blocks);

}  // namespace qel
