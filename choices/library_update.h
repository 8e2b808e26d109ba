// Menu choice 3: the library update from further diskettes. The library on
// the diskette in the source drive is merged into the installed library of
// the target directory, one diskette after another: each adds the entries
// the installed library lacks, and the entries it already holds stay as
// they are.
//
// Each diskette's reservation and merge is one protected change of the
// installed library: when a read or write fails part way, the library is
// put back as it was before that diskette; an interrupted change found
// beside the library is put back before the library is looked at.
#pragma once

#include <string_view>

#include "shell/core/utility_state.h"

namespace qel {

// The work of choice 3. Returns for the completion screen (after the last
// diskette, when a diskette adds nothing, when the diskette's library is
// the installed library's own file (FSAME), which is left as it is with
// nothing more shown, or when the operator declines a library with another
// banner). A directory that the diskette's entries
// would fill (code 27) is shown before that return, and so is a merge that
// stopped for a full directory or a missing free run (27 or 26), whose
// added entries stay. Otherwise it ends the operation through OperationEnd:
// Esc at the diskette prompt, a library that cannot be opened or closed
// (its name on a line and the DOS error display; a library name of more
// than 13 characters is shown as a library not found, code 2), a change
// that cannot be protected, or too little room for the reservation (the
// target path and message 14).
void RunLibraryUpdate(UtilityState& s);

// True when the banners (block 0's first record, an LString(80)) of the
// libraries at source_path and target_path are equal: the same
// length byte and the same characters up to that length. False when they
// differ, and when a library cannot be opened, read or closed: its path is
// shown on a line and then the DOS error display.
[[nodiscard]] bool SameLibraryBanner(UtilityState& s, std::string_view source_path,
                                     std::string_view target_path);

}  // namespace qel
