// The file copy of an installation: copies the product file named by the
// current install script record from the source drive into the target
// directory, in pieces of up to 20 blocks, and gives the copy the source's
// date and time. No failure stops the installation: each is shown and the
// step simply ends.
#pragma once

#include "shell/core/script_entry.h"
#include "shell/core/utility_state.h"

namespace qel {

// Copies SourceDrive ":" Name of the script record to Name on the
// current drive, writing the progress line (ActionLabel, three spaces,
// Name) once the target is created. The copy is made under a temporary of
// the utility's own beside Name (host::OwnFile::kCopy), given the source's
// date and time, made durable, and then renamed to Name in one step: a
// failure or a kill leaves an installed file of that name as it was, and a
// failed copy removes its temporary (a killed one leaves it, hidden, for
// the next copy of the file to replace). Where no temporary can be made
// beside an installed file (no room for both, a directory that takes no
// new names), the installed file is rewritten in place, as a copy always
// was, given the source's date only once it is durable. When the target is
// the source file itself (told by
// its identity), nothing is created or written: the progress line alone
// is shown and the file counts as copied. Files of up to 65534 whole blocks
// and a remainder are copied whole. Returns nothing; what the operator sees
// on a failure:
// - the source is missing (code 2 on two attempts): the source path and
//   message 26 on one line, no wait;
// - the source cannot be opened for another reason, its length cannot be
//   found, an installed file of that name cannot be replaced (read-only,
//   a directory: found before anything is written), the temporary cannot
//   be created, a read or append fails (19 for a short transfer), the copy
//   cannot be made durable or renamed, or a close fails: the error display
//   for the code;
// - the source has 65535 whole blocks or more, which the block counts
//   cannot describe: the error display for code 19, and no target is made;
// - fewer than 8 free blocks on the current drive, or fewer than the file's
//   whole blocks (while the drive reports fewer than 32767 free): the error
//   display for code 17, after which the copy is still attempted.
// Every file opened here is closed again on every way out.
void CopyDistributionFile(UtilityState& s, const ScriptEntry& record);

}  // namespace qel
