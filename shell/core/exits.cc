/*
 * Leaves by exception, so destructors of the abandoned procedures' locals run while unwinding.
 */
#include "shell/core/exits.h"

#include "shell/core/console_helpers.h"

namespace qel {

void ProgramEnd(UtilityState& s) {
  ClearScreen(s);
  throw ProgramExit{};
}

void OperationEnd() { throw OperationAbandoned{}; }

}  // namespace qel
