// Runs the built qelutil (QELUTIL_BINARY) as a child process for end-to-end
// tests: the given arguments, the given bytes as its standard input (a pipe,
// closed after them, so that the end of the input follows), the given
// working directory. Standard output and standard error are captured whole.
#pragma once

#include <string>
#include <vector>

namespace qel::test {

struct RunResult {
  std::string out;    // standard output, byte for byte
  std::string err;    // standard error
  int exit_code = 0;  // the exit code; 128 + the signal number if a signal ended it
};

// Runs QELUTIL_BINARY with args in working_dir, feeding it input. A run that
// takes longer than a minute is killed (exit_code 128 + 9). Throws
// std::runtime_error when the program cannot be started.
RunResult RunQelutil(const std::vector<std::string>& args, const std::string& input,
                     const std::string& working_dir);

// The same for any program (path), for tests of other tools.
RunResult RunBinary(const std::string& path, const std::vector<std::string>& args,
                    const std::string& input, const std::string& working_dir);

}  // namespace qel::test
