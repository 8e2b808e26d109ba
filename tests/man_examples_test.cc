// The EXAMPLES of every man page run as the page shows them, with the five
// programs of this build on the PATH, in a directory that holds what they
// name: the demo distribution's diskettes (disk1, disk2, disk3, update), a
// hard disk as the directory hd and as the partitioned image hd.img, the
// drive map demo.rsp, the demo's texts messages.txt and install.txt, and
// README.TXT. Standard input is at its end, as an interactive run left
// with Esc.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/demo_distribution.h"
#include "tests/fat_tools.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// The lines between .nf and .fi in the EXAMPLES section of a page, with the
// page's escapes for "-", "'" and "\" read.
std::vector<std::string> Examples(const std::string& page) {
  std::vector<std::string> examples;
  std::istringstream in(page);
  bool in_section = false, in_example = false;
  std::string example;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH", 0) == 0) {
      in_section = line == ".SH EXAMPLES";
    } else if (in_section && line == ".nf") {
      in_example = true;
      example.clear();
    } else if (in_section && line == ".fi") {
      in_example = false;
      examples.push_back(example);
    } else if (in_example) {
      std::string read;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line.compare(i, 2, "\\-") == 0) {
          read += '-';
          ++i;
        } else if (line.compare(i, 4, "\\(aq") == 0) {
          read += '\'';
          i += 3;
        } else if (line.compare(i, 2, "\\e") == 0) {
          read += '\\';
          ++i;
        } else {
          read += line[i];
        }
      }
      example += read + "\n";
    }
  }
  return examples;
}

TEST(ManExamplesTest, EveryPageHasExamplesAndEachRunsAsShown) {
  TempDir dir;
  const fs::path work = dir.path() / "work";
  const RunResult built = BuildDemoDistribution(work, dir.path());
  ASSERT_EQ(built.exit_code, 0) << built.err;
  fs::create_directories(work / "hd");
  Partition(work / "hd.img", 32, "start=2048, type=6\n");
  FatTools(work / "hd.img", 2048).Format(31 * 1024, "HARD DISK", {"-F", "16"});
  WriteHostFile(work / "demo.rsp",
                "--drive A=disk1\n--drive A=disk2\n--drive A=disk3\n--drive C=hd\n--start A\n");
  const fs::path demo = fs::path(QEL_SOURCE_DIR) / "demo";
  for (const char* text : {"messages.txt", "install.txt"}) fs::copy_file(demo / text, work / text);
  fs::copy_file(demo / "disk1" / "README.TXT", work / "README.TXT");
  const std::string path = fs::path(QELUTIL_BINARY).parent_path().string();

  for (const char* program : {"qelmsg", "qelscript", "qellib", "qeldist", "qelutil"}) {
    SCOPED_TRACE(program);
    const std::vector<std::string> examples =
        Examples(ReadHostFile(fs::path(QEL_SOURCE_DIR) / "man" / (std::string(program) + ".1")));
    EXPECT_FALSE(examples.empty());
    for (const std::string& example : examples) {
      SCOPED_TRACE(example);
      const RunResult run = RunBinary(
          "/bin/bash", {"-euo", "pipefail", "-c", "PATH='" + path + "':$PATH\n" + example}, "",
          work.string());
      EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    }
  }
}

}  // namespace
}  // namespace qel::test
