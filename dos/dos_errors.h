// The error numbers of the utility, in the DOS numbering, in one table: the
// system's own codes that the service layer passes through, and the codes
// the utility records for its own failures. Each has the message that
// ShowDosError shows for it (MessageForDosError); a code without one is
// shown with the general error message.
#pragma once

#include "dos/types.h"

namespace qel {

// The medium has no such service (a lock the host cannot take): the
// caller goes on without it.
inline constexpr Integer kInvalidFunction = 1;
inline constexpr Integer kFileNotFound = 2;
inline constexpr Integer kPathNotFound = 3;
inline constexpr Integer kTooManyOpenFiles = 4;
inline constexpr Integer kAccessDenied = 5;
inline constexpr Integer kInvalidHandle = 6;
inline constexpr Integer kInvalidDrive = 15;
// The file copy: the target drive has too little room for the file.
inline constexpr Integer kTooLittleSpace = 17;
// The service layer: a read or write moved fewer bytes than asked (the
// code a write-protected diskette gives, too).
inline constexpr Integer kShortTransfer = 19;
inline constexpr Integer kDriveNotReady = 21;
// The merge: no free run large enough for an entry.
inline constexpr Integer kNoFreeGap = 26;
// The merge: the target directory takes no further entry.
inline constexpr Integer kDirectoryFull = 27;
// A name of the utility's own that a file it did not make has (on an
// image, where such names are DOS names): nothing was made under it.
inline constexpr Integer kFileExists = 80;
// A read fault; the library operations also give it for a directory that
// breaks the layout.
inline constexpr Integer kReadFault = 30;
inline constexpr Integer kDamagedLibrary = kReadFault;

}  // namespace qel
