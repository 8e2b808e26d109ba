// qellib builds libraries that the utility reads and merges, and refuses
// bad input without touching files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "library/directory_merge.h"
#include "library/library_file.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::BlocksOf;
using test::DirectoryOf;
using test::LibraryMachine;
using test::ReadHostFile;
using test::TempDir;
using test::WriteHostFile;

// Runs qellib with the arguments (already quoted for the shell); the exit
// code, with standard output in out.
int Qellib(const TempDir& dir, const std::string& arguments, std::string* out = nullptr) {
  const std::filesystem::path stdout_file = dir.path() / "stdout.txt";
  const std::string command = "cd '" + dir.path().string() + "' && '" QELLIB_BINARY "' " +
                              arguments + " >'" + stdout_file.string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  if (out) *out = ReadHostFile(stdout_file);
  return WEXITSTATUS(status);
}

TEST(QellibTest, BuildsALibraryThatTheUtilityMerges) {
  TempDir dir;
  const std::string big(1300, 'b');
  WriteHostFile(dir.path() / "big.bin", big);
  WriteHostFile(dir.path() / "small.txt", "hello");
  ASSERT_EQ(Qellib(dir, "create SRC.LIB --label prodlib --banner 'Product library'"), 0);
  ASSERT_EQ(Qellib(dir, "add SRC.LIB big.dat big.bin"), 0);
  ASSERT_EQ(Qellib(dir, "add SRC.LIB SMALL small.txt"), 0);
  std::string listing;
  ASSERT_EQ(Qellib(dir, "list SRC.LIB", &listing), 0);
  EXPECT_EQ(listing,
            "banner: Product library\nlabel: PRODLIB\nfile blocks: 10\nentries: 2\n"
            "slot name first end size\n1 BIG.DAT 6 9 3\n2 SMALL 9 10 1\n");
  ASSERT_EQ(Qellib(dir, "extract SRC.LIB small out.txt"), 0);
  EXPECT_EQ(ReadHostFile(dir.path() / "out.txt"), "hello" + std::string(507, '\0'));

  LibraryMachine m;
  const std::string source = ReadHostFile(dir.path() / "SRC.LIB");
  m.PutSource(source);
  m.PutTarget(test::LibraryBuilder().FileBlocks(6).Image());
  ASSERT_EQ(ComputeMergeSize(m.state), 4);
  ASSERT_TRUE(ReserveLibrarySpace(m.state, 4));
  MergeLibrary(m.state);
  const std::string target = m.Target();
  EXPECT_EQ(DirectoryOf(target).Header.EntryCount, 2);
  EXPECT_EQ(BlocksOf(target, 6, 10), BlocksOf(source, 6, 10));
  EXPECT_EQ(m.Screen(), "");
}

TEST(QellibTest, RefusesBadInputAndLeavesFilesAlone) {
  TempDir dir;
  WriteHostFile(dir.path() / "data", "x");
  ASSERT_EQ(Qellib(dir, "create L.LIB --label L --banner B --blocks 8"), 0);
  ASSERT_EQ(Qellib(dir, "add L.LIB ONE data"), 0);
  const std::string library = ReadHostFile(dir.path() / "L.LIB");
  struct Case {
    const char* arguments;
    int exit_code;
  } cases[] = {
      {"", 2},
      {"create L.LIB --label L --banner B", 1},  // exists
      {"create N.LIB --label TOOLONGX --banner B", 1},
      {"create N.LIB --label L --banner B --blocks 5", 1},
      {"create N.LIB --label L --banner B --blocks 32768", 1},
      {"create N.LIB --label L --banner B --blocks 1x", 1},
      {"create N.LIB --label L", 2},
      {"add L.LIB one data", 1},  // the name is taken, whatever its case
      {"add L.LIB '' data", 1},
      {"add L.LIB SIXTEEN-CHARS-XX data", 1},
      {"add L.LIB NEW missing-file", 1},
      {"add L.LIB NEW", 2},
      {"extract L.LIB NONE out", 1},
      {"extract L.LIB ONE data", 1},  // exists
      {"list data", 1},               // not a library
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(Qellib(dir, c.arguments), c.exit_code);
    EXPECT_TRUE(ReadHostFile(dir.path() / "L.LIB") == library);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "N.LIB"));
    EXPECT_EQ(ReadHostFile(dir.path() / "data"), "x");
  }
  // A damaged directory is refused.
  std::string damaged = library;
  damaged[1040] = 100;
  WriteHostFile(dir.path() / "D.LIB", damaged);
  EXPECT_EQ(Qellib(dir, "list D.LIB"), 1);
  EXPECT_EQ(Qellib(dir, "add D.LIB NEW data"), 1);
  EXPECT_TRUE(ReadHostFile(dir.path() / "D.LIB") == damaged);
}

}  // namespace
}  // namespace qel
