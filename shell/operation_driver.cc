#include "shell/operation_driver.h"

namespace qel {

// Until the operation driver is built, choices 1 to 4 return to the menu.
void RunOperation(UtilityState&) {}

void OperationEnd() { throw OperationAbandoned{}; }

}  // namespace qel
