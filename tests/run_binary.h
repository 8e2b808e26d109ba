// Runs the built qelutil (QELUTIL_BINARY) as a child process for end-to-end
// tests: the given arguments, the given bytes as its standard input (a pipe,
// closed after them, so that the end of the input follows), the given
// working directory. Standard output and standard error are captured whole.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qel::test {

struct RunResult {
  std::string out;    // standard output, byte for byte
  std::string err;    // standard error
  int exit_code = 0;  // the exit code; 128 + the signal number if a signal ended it
};

// The tool's path on PATH, or else in /usr/sbin, /sbin, /usr/bin or /bin
// (mkfs.fat lives in /usr/sbin, which is not on every user's PATH); ""
// when it is in none.
std::string ToolPathOf(const std::string& name);

// Runs QELUTIL_BINARY with args in working_dir, feeding it input. A run that
// takes longer than a minute is killed (exit_code 128 + 9). Throws
// std::runtime_error when the program cannot be started.
RunResult RunQelutil(const std::vector<std::string>& args, const std::string& input,
                     const std::string& working_dir);

// The same for any program (path), for tests of other tools.
RunResult RunBinary(const std::string& path, const std::vector<std::string>& args,
                    const std::string& input, const std::string& working_dir);

// One stage of a staged run: wait until the program has written at least
// after_output bytes to its standard output (or has ended, or 20 seconds
// have passed), then run action (if any), then send keys.
struct InputStage {
  std::size_t after_output = 0;
  std::function<void()> action;
  std::string keys;
};

// A stage that waits for a text: until after_text has appeared on standard
// output since the text the stage before waited for (or the program has
// ended, or 20 seconds have passed), then runs action (if any), then sends
// keys.
struct TextStage {
  std::string after_text;
  std::function<void()> action;
  std::string keys;
};

// Runs QELUTIL_BINARY as RunQelutilInStages does, stage by stage at texts.
RunResult RunQelutilAtTexts(const std::vector<std::string>& args,
                            const std::vector<TextStage>& stages, const std::string& working_dir);

// Runs QELUTIL_BINARY with args in working_dir, its standard input a pipe
// fed stage by stage and closed after the last stage, so that the end of
// the input follows. Standard output and standard error are captured whole.
// A run that takes longer than a minute is killed (exit_code 128 + 9).
// Throws std::runtime_error when the program cannot be started.
RunResult RunQelutilInStages(const std::vector<std::string>& args,
                             const std::vector<InputStage>& stages, const std::string& working_dir);

// The same for any program.
RunResult RunBinaryInStages(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<InputStage>& stages, const std::string& working_dir);

}  // namespace qel::test
