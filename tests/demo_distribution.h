// The demo distribution, built by its own script with the packagers'
// tools of this build, for the tests that run the utility on it.
#pragma once

#include <filesystem>

#include "tests/run_binary.h"

namespace qel::test {

// Builds the demo distribution into out (disk1, disk2, disk3, update, C),
// running in cwd; the script's result.
inline RunResult BuildDemoDistribution(const std::filesystem::path& out,
                                       const std::filesystem::path& cwd) {
  const std::filesystem::path script =
      std::filesystem::path(QEL_SOURCE_DIR) / "demo" / "build-distribution.sh";
  return RunBinary(
      "/bin/bash",
      {script.string(), std::filesystem::path(QELLIB_BINARY).parent_path().string(), out.string()},
      "", cwd.string());
}

}  // namespace qel::test
