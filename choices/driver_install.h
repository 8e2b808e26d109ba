// Menu choice 4: installing a driver file into the installed library. The
// library entries that the driver file also holds are removed, the library
// is compacted so that its free blocks form one run at its end, its length
// is set to make room, and the driver's entries are added.
//
// The whole replacement is one protected change of the library: before
// anything is written it is made sure that every driver name is in the
// library, that the directory can take the driver's entries and that the
// drive has room for them; and when a read or write fails part way the
// library is put back as it was.
#pragma once

#include <string_view>

#include "dos/types.h"
#include "library/library_file.h"
#include "shell/core/utility_state.h"

namespace qel {

// The work of choice 4; always returns, for the completion screen. A
// driver file that is the library's own file (FSAME) changes nothing: after
// the progress line the choice returns.
void RunDriverInstall(UtilityState& s);

// The two files of choice 4, open from the removal to the end of the
// merge, and their directories in memory: the library is opened once for
// its whole change, and each step hands the directory it leaves to the
// next.
struct DriverFiles {
  Word driver_handle = 0;
  Word library_handle = 0;
  LibraryDirectory driver;
  // The library's header area as it lies in the file.
  LibraryHeaderArea library;
};

// Opens the driver at driver_path and the library at library_path (unless
// files holds it open already) and reads their directories. True when both
// are read; false with the code in error, any file that was opened staying
// open in files.
[[nodiscard]] bool OpenDriverFiles(UtilityState& s, std::string_view driver_path,
                                   std::string_view library_path, DriverFiles& files,
                                   Integer& error);

// Closes the library, then the driver, each only if it was opened; a
// failing close is shown.
void CloseDriverFiles(UtilityState& s, DriverFiles& files);

// What the removal step came to.
enum class DriverRemoval {
  // Every driver entry was found in the library and removed from its
  // directory on disk; the protected change of the library is under way.
  kRemoved,
  // A driver name is missing from the library: nothing was written.
  kMismatch,
  // The replacement could not be completed: the directory would become
  // full (DosError := 27, shown as that code) or the drive lacks room (the
  // library's path and message 14), or the protected change could not
  // start (shown by it). Nothing was written.
  kRefused,
  // A write of the directory failed (shown with the DOS error display);
  // the protected change is under way and must be undone.
  kFailed,
};

// Removes from the library (files.library, open at library_path) the
// entries whose names the driver (files.driver) holds, in driver slot order
// (the driver's names are upper-cased in memory; the driver file is not
// written). Every name is looked up before anything is written, and the
// size count and the room on the drive are checked for the later merge;
// only then is the protected change begun, on the open library. merge_size
// receives the blocks the driver's entries will take (the count the merge
// size computation gives once the entries are removed). files.library
// follows every directory written. The files stay open.
[[nodiscard]] DriverRemoval RemoveDriverEntries(UtilityState& s, LString<15>& library_path,
                                                DriverFiles& files, Integer& merge_size);

// Adds the driver's entries to the library through the open files, as the
// library merge does, and tells whether it completed. True when every
// driver entry was added or already present; false after a failing read or
// write (shown with the DOS error display), or a full directory or a
// missing free run (DosError 27 or 26, shown as that code).
[[nodiscard]] bool MergeDriverEntries(UtilityState& s, DriverFiles& files);

}  // namespace qel
