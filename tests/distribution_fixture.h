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

// One stage of a staged run: wait until the program has written at least
// after_output bytes to its standard output (or has ended, or 20 seconds
// have passed), then run action (if any), then send keys.
struct InputStage {
  std::size_t after_output = 0;
  std::function<void()> action;
  std::string keys;
};

// Runs QELUTIL_BINARY with args in working_dir, its standard input a pipe
// fed stage by stage and closed after the last stage, so that the end of
// the input follows. Standard output and standard error are captured whole.
// A run that takes longer than a minute is killed (exit_code 128 + 9).
// Throws std::runtime_error when the program cannot be started.
RunResult RunQelutilInStages(const std::vector<std::string>& args,
                             const std::vector<InputStage>& stages, const std::string& working_dir);

}  // namespace qel::test
