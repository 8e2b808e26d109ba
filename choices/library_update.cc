#include "choices/library_update.h"

namespace qel {

// The library subsystem is not built yet: the choice ends at once and its
// completion screen follows.
void RunLibraryUpdate(UtilityState&, OperationContext&) {}

}  // namespace qel
