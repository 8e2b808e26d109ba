// The creation of the target's library file before the first merge of an
// installation: an existing library is replaced only when the operator
// agrees, and the new file is an empty library of the source library's
// size, ready for the merge to fill it.
#pragma once

#include "dos/types.h"
#include "shell/utility_state.h"

namespace qel {

// The smallest library: the banner block, an unused block and the four
// blocks of the header area.
inline constexpr Integer kMinimumLibraryBlocks = 6;

// Creates an empty library of size blocks (at least kMinimumLibraryBlocks)
// at path (a name in the current directory; its drive letter, if any, is
// upper-cased in place by the free-space test), labelled with message 2 and bannered with message
// 101. When a library exists there, its name and question 24 are shown
// first; on No nothing changes; on Yes the room is tested with the old
// file's blocks counted as free, and the old file is deleted only when the
// new one fits. True when the new library exists with its full length and
// is closed. False, with the operator told, on No; on a failing close or
// delete of the old file, a failing create, write or close (the DOS error
// display for the code, 19 for a short write); or when the drive lacks the
// room (message 25), in which case an old library is left as it was.
[[nodiscard]] bool CreateTargetLibrary(UtilityState& s, LString<15>& path, Integer size);

}  // namespace qel
