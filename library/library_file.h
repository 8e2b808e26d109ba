// The operations on library files through the service layer: the header
// read and the space reservation that sets a library's length before
// entries are added. The layout and the directory operations are
// library/library_format.h. Every block write of a library goes through
// WriteLibraryBlocks (library/library_change.h).
#pragma once

#include <string_view>

#include "dos/dos_errors.h"
#include "dos/types.h"
#include "library/library_format.h"
#include "shell/utility_state.h"

namespace qel {

// Opens the library at path for reading and writing and reads its
// directory. True when the directory was read and is sound; false with the
// code in error: the code of the open (2, 3, 5, ...), of the read (19 for a
// file shorter than 6 blocks), or kDamagedLibrary for a directory that
// DirectoryIsSound refuses. Whenever the open succeeded the file stays
// open and handle holds it; the caller closes it. After a failed open
// handle is 0, so that callers that close only a handle above 4 never
// close a stranger's. Shows no message.
[[nodiscard]] bool ReadLibraryHeader(UtilityState& s, std::string_view path, Word& handle,
                                     Integer& error, LibraryDirectory& directory);

// Sets the length of the library at TargetLibraryPath, and its FileBlocks,
// to the end of its last entry plus blocks, when the drive has room for
// that. True on success. On failure the operator has been told: the DOS
// error display for a failing open, read, write or close (kDamagedLibrary
// for a damaged directory); the path on a line of its own and message 14
// when there is no room or the request is negative or overflows, with the
// file unchanged.
[[nodiscard]] bool ReserveLibrarySpace(UtilityState& s, Integer blocks);

}  // namespace qel
