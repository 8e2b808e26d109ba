// Drive and path input: a drive letter confirmed with Enter, the target
// directory typed after "X:\", and the test whether that directory already
// is the current directory of its drive.
#pragma once

#include "dos/types.h"
#include "shell/core/utility_state.h"

namespace qel {

// The target directory: drive letter, ":", "\", the typed directory and a
// terminating NUL that the stored length counts.
using TargetPathText = LString<41>;
inline constexpr int kTargetPathMax = 40;  // characters before the NUL

// True with an upper-case letter in letter when confirmed with Enter
// (the line is ended); false on Esc (letter then holds Esc).
[[nodiscard]] bool ReadDriveLetter(UtilityState& s, char& letter);
// Appends the typed directory and the NUL to path (which holds "X:\").
// True on Enter, false on Esc.
[[nodiscard]] bool ReadTargetPath(UtilityState& s, TargetPathText& path);
// True when path (without its NUL) is the current directory of drive
// (1 = A).
[[nodiscard]] bool IsCurrentDirectory(UtilityState& s, const TargetPathText& path, Word drive);

}  // namespace qel
