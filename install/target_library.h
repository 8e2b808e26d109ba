// The creation of the target's library file before the first merge of an
// installation: an existing library is replaced only when the operator
// agrees, and the new file is an empty library of the source library's
// size, ready for the merge to fill it.
#pragma once

#include <string>
#include <string_view>

#include "dos/types.h"
#include "shell/core/utility_state.h"

namespace qel {

// The smallest library: the banner block, an unused block and the four
// blocks of the header area.
inline constexpr Integer kMinimumLibraryBlocks = 6;

// Creates an empty library of size blocks (at least kMinimumLibraryBlocks),
// labelled with message 2 and bannered with message 101, under a temporary
// of the utility's own beside path (host::OwnFile::kNewLibrary; temporary
// receives its path), where the merge fills it before InstallTargetLibrary
// gives it the library's name. path is a name in the current directory;
// its drive letter, if any, is upper-cased in place by the free-space
// test. When a library exists at path, its name and question 24 are shown
// first; on No nothing changes. On Yes the room is tested with the old
// file's blocks counted as free: where the drive has room for the new
// library beside the old one, or the directory takes a new name, the old
// library stays untouched until the new one is complete; where it has not
// (room for one library only, a full directory), the old library is
// deleted first and its room counts, as the replacement always did, so
// that a crash leaves no library rather than a partial one under its name.
// True when the new library exists with its full length and is closed.
// False, with the operator told, on No; on a failing close or delete of
// the old file, a failing create, write or close (the DOS error display
// for the code, 19 for a short write; the temporary is removed again); or
// when the drive lacks the room (message 25), the old library then kept.
[[nodiscard]] bool CreateTargetLibrary(UtilityState& s, LString<15>& path, Integer size,
                                       std::string& temporary);

// Makes the new library at temporary durable and gives it the name path in
// one step, replacing an old library there: until it returns true the old
// library (or none) is the one under that name, byte for byte. False, with
// the DOS error display shown and the new library removed, when it cannot
// be made durable or renamed.
[[nodiscard]] bool InstallTargetLibrary(UtilityState& s, std::string_view temporary,
                                        std::string_view path);

// Removes the new library at temporary, for a replacement of the library
// at path that will not be completed.
void DiscardTargetLibrary(UtilityState& s, std::string_view temporary, std::string_view path);

}  // namespace qel
