// Helpers for end-to-end installation runs of the built program: install
// script records, distribution files with a given modification time, and a
// run whose key input is fed in stages, so that a test can change a medium
// (rewrite its volume label, say) while the program waits for a key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/run_binary.h"

namespace qel::test {

// One 16-byte install script record: the kind, an ignored byte, the name's
// length, the name's characters (at most 12) and padding.
std::string ScriptRecord(std::uint8_t kind, std::string_view name);

// size bytes whose content differs from block to block and from seed to
// seed, so that a misplaced or missing piece shows in a comparison.
std::string PatternBytes(std::size_t size, char seed);

// Writes a host file with the given bytes and gives it the modification
// time seconds (since the epoch).
void WriteHostFileAt(const std::filesystem::path& file, std::string_view bytes,
                     std::int64_t seconds);
// The modification time of a host file in whole seconds since the epoch.
// Throws std::runtime_error when the file cannot be examined.
std::int64_t ModificationSeconds(const std::filesystem::path& file);

}  // namespace qel::test
