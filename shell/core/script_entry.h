// One record of the install script, 16 bytes, the same in the file and in
// memory, and the table of up to 200 of them that a load fills.
#pragma once

#include <array>
#include <cstdint>

#include "dos/types.h"

namespace qel {

// Kind values.
inline constexpr std::uint8_t kKindBothChoices = 0;  // a file choices 1 and 2 install
inline constexpr std::uint8_t kKindDiskette = 2;     // a diskette change; Name is the label

struct ScriptEntry {
  std::uint8_t Kind;
  std::uint8_t unused1;
  LString<12> Name;  // a file name NAME.EXT, or a volume label
  std::uint8_t unused15;
};
static_assert(sizeof(ScriptEntry) == 16);

inline constexpr int kScriptTableSize = 200;
using ScriptTable = std::array<ScriptEntry, kScriptTableSize>;

}  // namespace qel
