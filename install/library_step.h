// The library step of an installation: the script record that names the
// product's library file. The first such step of an operation creates an
// empty target library the size of the source library and merges the
// source into it; every later one grows the target by the blocks its
// missing entries need and merges.
#pragma once

#include <string_view>

#include "dos/types.h"
#include "shell/core/script_entry.h"
#include "shell/core/utility_state.h"

namespace qel {

// Carries out the library record; source_path names the source library and
// the progress line has been written. Sets TargetLibraryPath to the
// record's name, and hands it to the library operations. Returns normally after the merge
// (complete or not), and at once, with nothing changed and nothing more
// shown, when the source library is the target's own file (FSAME: the
// distribution lies in the target directory); a first step then counts as
// having created the target. Ends the operation with OperationEnd when the source
// library cannot be opened or closed (DosError holds the code, shown after
// the path), when the target cannot be created, when a later step has
// nothing to add or cannot be counted, and when the space cannot be
// reserved.
// first_library_step is whether this is the operation's first library step
// (cleared once the target library counts as created); library_blocks
// receives the block count of the step: the source's size for a first
// step, the blocks to add for a later one.
void RunLibraryStep(UtilityState& s, const ScriptEntry& record, std::string_view source_path,
                    bool& first_library_step, Integer& library_blocks);

}  // namespace qel
