// The install script loader. The script is a file of 16-byte records (its
// name is message 7) that lists, in order, the diskette changes and the
// product files of an installation; LoadInstallScript reads it whole, in
// one transfer, into the state's ScriptTable, from which the step executor
// carries it out.
#pragma once

#include "shell/core/utility_state.h"

namespace qel {

// The largest script the table takes: 200 records of 16 bytes.
inline constexpr int kScriptBytesMax = kScriptTableSize * static_cast<int>(sizeof(ScriptEntry));

// Loads the script SourceDrive ":" message 7 into ScriptTable and sets
// LastStepIndex to the record count minus 1 (-1 for an empty file); a
// trailing part of a record is ignored, and of a script of more than 200
// records only the first 200 are loaded. Sets ScriptLoadTried first.
// Returns true when the script is in the table. On false the error has been
// shown and ScriptTable and LastStepIndex are as they were:
// - the file cannot be opened (any reason): the path on a line of its own,
//   then the error display for code 2;
// - its length cannot be found or the read fails (19 for a short read): the
//   error display for that code;
// - the close fails: the error display for the close's code.
[[nodiscard]] bool LoadInstallScript(UtilityState& s);

}  // namespace qel
