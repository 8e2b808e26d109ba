// The README as a newcomer reads it, and kept true: it begins with its
// title, one paragraph and the quick start's two commands; its option
// tables name every option that each program's --help lists; and every
// example in it (each ```sh block; ```text blocks are synopses) runs as
// written, block after block, from the top of a copy of the sources, as a
// reader types them after a clone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> ReadmeLines() {
  return Lines(ReadHostFile(fs::path(QEL_SOURCE_DIR) / "README.md"));
}

struct Block {
  std::string language;
  std::string text;
  std::size_t line = 0;  // of its opening fence, from 1
};

std::vector<Block> FencedBlocks(const std::vector<std::string>& lines) {
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("```", 0) != 0) continue;
    Block block{lines[i].substr(3), "", i + 1};
    for (++i; i < lines.size() && lines[i] != "```"; ++i) block.text += lines[i] + "\n";
    blocks.push_back(block);
  }
  return blocks;
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(ReadmeTest, BeginsWithItsTitleAParagraphAndTheTwoCommandsOfTheQuickStart) {
  const std::vector<std::string> lines = ReadmeLines();
  ASSERT_GT(lines.size(), 12u);
  EXPECT_EQ(lines[0], "# qelutil");
  EXPECT_EQ(lines[1], "");
  std::size_t i = 2;
  while (i < lines.size() && !lines[i].empty()) {
    EXPECT_NE(lines[i][0], '#') << lines[i];
    EXPECT_NE(lines[i].rfind("```", 0), 0u) << lines[i];
    ++i;
  }
  EXPECT_GT(i, 2u);  // the paragraph
  const std::vector<std::string> quick_start = {"",          "## Quick start", "",   "```sh",
                                                "./demo.sh", "./test.sh",      "```"};
  for (std::size_t k = 0; k < quick_start.size(); ++k) {
    ASSERT_LT(i + k, lines.size());
    EXPECT_EQ(lines[i + k], quick_start[k]) << "line " << i + k + 1;
  }
}

TEST(ReadmeTest, ItsOptionTablesNameEveryOptionOfEveryProgramsHelp) {
  const std::vector<std::string> lines = ReadmeLines();
  std::vector<std::string> rows;
  for (const std::string& line : lines) {
    if (line.rfind("| `", 0) == 0) rows.push_back(line);
  }
  const auto in_a_row = [&rows](const std::string& option) {
    for (const std::string& row : rows) {
      const std::size_t cell_end = row.find(" |", 2);
      const std::string cell = row.substr(0, cell_end);
      for (const char after : {'`', ' ', '='}) {
        if (cell.find("`" + option + after) != std::string::npos) return true;
      }
    }
    return false;
  };
  const std::vector<std::pair<std::string, std::string>> binaries = {
      {"qelutil", QELUTIL_BINARY},
      {"qelmsg", QELMSG_BINARY},
      {"qelscript", QELSCRIPT_BINARY},
      {"qellib", QELLIB_BINARY},
      {"qeldist", QELDIST_BINARY}};
  const std::regex option_line(R"(^ +(-[a-zA-Z], )?(--[a-z][a-z-]*))");
  TempDir dir;
  for (const auto& [program, binary] : binaries) {
    SCOPED_TRACE(program);
    const RunResult help = RunBinary(binary, {"--help"}, "", dir.path().string());
    ASSERT_EQ(help.exit_code, 0);
    int options = 0;
    for (const std::string& line : Lines(help.out)) {
      std::smatch m;
      if (!std::regex_search(line, m, option_line)) continue;
      ++options;
      EXPECT_TRUE(in_a_row(m[2].str())) << m[2];
      if (m[1].matched) {
        EXPECT_TRUE(in_a_row(m[1].str().substr(0, 2))) << m[1];
      }
    }
    EXPECT_GE(options, 2);
  }
  for (const char* option : {"@FILE", "--"}) EXPECT_TRUE(in_a_row(option)) << option;
}

// A copy of the sources in the test build's tree (its build/ kept from one
// run to the next, so that the build the examples make is only redone for
// what changed), the examples run there one block after the other with
// standard input at its end, as an interactive run left with Esc. The only
// line left out is ./test.sh: it runs this very test. nproc (which the
// examples' builds take their jobs from) counts at most 8 processors, and
// the blocks take turns with the packaging tests' release build (flock).
TEST(ReadmeTest, EveryExampleRunsAsWritten) {
  const std::vector<Block> blocks = FencedBlocks(ReadmeLines());
  const fs::path source = QEL_SOURCE_DIR;
  const fs::path work = fs::path(QEL_BUILD_DIR) / "readme-examples";
  fs::create_directories(work);
  for (const fs::directory_entry& entry : fs::directory_iterator(work)) {
    if (entry.path().filename() != "build") fs::remove_all(entry.path());
  }
  fs::remove_all(work / "build" / "demo");
  fs::create_directories(work / "home");
  // The sources as a clone holds them: no build tree, no repository.
  std::string copy = "tar -C " + Quoted(source) + " --exclude=./.git --exclude='./build*'";
  const fs::path build_tree = fs::weakly_canonical(QEL_BUILD_DIR);
  const fs::path inside = build_tree.lexically_relative(fs::weakly_canonical(source));
  if (!inside.empty() && *inside.begin() != "..") copy += " --exclude=" + Quoted("./" / inside);
  copy += " -cf - . | tar -C " + Quoted(work) + " -xf -";
  ASSERT_EQ(std::system(copy.c_str()), 0) << copy;

  TempDir dir;
  int run = 0;
  for (const Block& block : blocks) {
    EXPECT_TRUE(block.language == "sh" || block.language == "text")
        << "line " << block.line << ": ```" << block.language;
    if (block.language != "sh") continue;
    std::string script;
    for (const std::string& line : Lines(block.text)) {
      if (line != "./test.sh") script += line + "\n";
    }
    SCOPED_TRACE("the example at line " + std::to_string(block.line) + ":\n" + block.text);
    const fs::path file = dir.path() / ("example-" + std::to_string(++run) + ".sh");
    const fs::path log = dir.path() / ("example-" + std::to_string(run) + ".log");
    WriteHostFile(file, script);
    const std::string command =
        "cd " + Quoted(work) + " && HOME=" + Quoted(work / "home") + " OMP_THREAD_LIMIT=8 flock " +
        Quoted(fs::path(QEL_BUILD_DIR) / "release-builds.lock") + " bash -euo pipefail " +
        Quoted(file) + " </dev/null >" + Quoted(log) + " 2>&1";
    const int status = std::system(command.c_str());
    std::string output = ReadHostFile(log);
    if (output.size() > 4000) output = "..." + output.substr(output.size() - 4000);
    ASSERT_EQ(status, 0) << output;
  }
  EXPECT_GE(run, 8);
}

}  // namespace
}  // namespace qel::test
