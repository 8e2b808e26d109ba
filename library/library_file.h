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
#include "shell/core/utility_state.h"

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
// The same, keeping the whole header area: the directory and the 20 bytes
// after it.
[[nodiscard]] bool ReadLibraryHeader(UtilityState& s, std::string_view path, Word& handle,
                                     Integer& error, LibraryHeaderArea& area);

// Reads the header area of the library open as handle again. True when it
// was read and its directory is sound; false with the code in error (the
// read's, or kDamagedLibrary). Shows no message.
[[nodiscard]] bool ReadHeaderArea(UtilityState& s, Word handle, LibraryHeaderArea& area,
                                  Integer& error);

// Writes directory into the library open as handle: its 2028 bytes as the
// start of the four header blocks, the 20 bytes after it zero. True when
// written; false with the code in error. Shows no message.
[[nodiscard]] bool WriteLibraryDirectory(UtilityState& s, Word handle,
                                         const LibraryDirectory& directory, Integer& error);

// Sets the length of the library at path, and its FileBlocks, to the end of
// its last entry plus blocks, when the drive has room for that. True on
// success. On failure the operator has been told: the DOS error display for
// a failing open, read, write or close (kDamagedLibrary for a damaged
// directory); the path on a line of its own and message 14 when there is no
// room or the request is negative or overflows, with the file unchanged.
// The free space is asked for the path as the console helpers ask it, which
// upper-cases its drive letter in place.
[[nodiscard]] bool ReserveLibrarySpace(UtilityState& s, LString<15>& path, Integer blocks);

// The same on the library at path that is open as handle, with its header
// area as read in area (FileBlocks set there on success). The file stays
// open on every path; the failures are shown as above.
[[nodiscard]] bool ReserveOpenLibrarySpace(UtilityState& s, LString<15>& path, Word handle,
                                           LibraryHeaderArea& area, Integer blocks);

}  // namespace qel
