// Choosing a driver file for menu choice 4: the driver files (*.DRV) in the
// current directory of the source drive are listed, and the operator picks
// one of them or none.
#pragma once

#include <string>
#include <string_view>

#include "shell/core/utility_state.h"

namespace qel {

// The number of driver files the list holds; further files are not shown.
inline constexpr int kDriverListSlots = 10;

// Lists the driver files of SourceDrive and lets the operator choose one.
// True when a file was chosen: SourceLibraryPath then holds its 13-byte
// name field as the search left it (NAME.EXT, its 0 byte and the filler
// after it), without drive letter. False, with SourceLibraryPath
// unchanged, when no driver file was found (message 74 shown) or the
// operator gave up (Esc, a no to the single file, or the last choice).
[[nodiscard]] bool ChooseDriverFile(UtilityState& s);

// A driver file's name (NAME.EXT) in a name field as the list keeps it:
// the characters before its 0 byte.
[[nodiscard]] std::string DriverName(std::string_view field);

}  // namespace qel
