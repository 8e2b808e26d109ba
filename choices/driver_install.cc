#include "choices/driver_install.h"

namespace qel {

// The library subsystem is not built yet: the choice ends at once and its
// completion screen follows.
void RunDriverInstall(UtilityState&) {}

}  // namespace qel
