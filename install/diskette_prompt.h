// The diskette prompt: makes sure that the distribution diskette with a
// given volume label is in the source drive, asking the operator for it as
// often as needed until it is there or the operator gives up with Esc.
#pragma once

#include "dos/types.h"
#include "shell/core/utility_state.h"

namespace qel {

// Tests SourceDrive for the label (a volume label, at most 11 characters
// counting). Returns true when the diskette with that label is in the
// drive: at once, with no output and no key read, when it is there
// already; else after the operator has put it in and pressed Enter. Keys
// other than Enter and Esc give a bell each. Returns false on Esc. Reports
// no error code: a drive that cannot be read counts as the wrong diskette.
[[nodiscard]] bool AskForDiskette(UtilityState& s, const LString<12>& label);

}  // namespace qel
