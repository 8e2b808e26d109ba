// The file copy of an installation: copies the product file named by the
// current install script record from the source drive into the target
// directory, in pieces of up to 20 blocks, and gives the copy the source's
// date and time. No failure stops the installation: each is shown and the
// step simply ends.
#pragma once

#include "shell/script_entry.h"
#include "shell/utility_state.h"

namespace qel {

// Copies SourceDrive ":" Name of the script record to Name on the
// current drive, writing the progress line (ActionLabel, three spaces,
// Name) once the target is created. When the target is the source file
// itself (FSAMEH), nothing is created or written: the progress line alone
// is shown and the file counts as copied. Files of up to 65534 whole blocks
// and a remainder are copied whole. Returns nothing; what the operator sees
// on a failure:
// - the source is missing (code 2 on two attempts): the source path and
//   message 26 on one line, no wait;
// - the source cannot be opened for another reason, its length cannot be
//   found, the target cannot be created, a read or append fails (19 for a
//   short transfer) or a close fails: the error display for the code;
// - the source has 65535 whole blocks or more, which the block counts
//   cannot describe: the error display for code 19, and no target is made;
// - fewer than 8 free blocks on the current drive, or fewer than the file's
//   whole blocks (while the drive reports fewer than 32767 free): the error
//   display for code 17, after which the copy is still attempted.
// Every file opened here is closed again on every way out.
void CopyDistributionFile(UtilityState& s, const ScriptEntry& record);

}  // namespace qel
