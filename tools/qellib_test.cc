// qellib builds libraries that the utility reads and merges, and refuses
// bad input without touching files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "library/directory_merge.h"
#include "library/library_check.h"
#include "library/library_file.h"
#include "tests/distribution_fixture.h"
#include "tests/library_fixtures.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::BlocksOf;
using test::DirectoryOf;
using test::LibraryBuilder;
using test::LibraryMachine;
using test::PatternBytes;
using test::ReadHostFile;
using test::RunBinary;
using test::RunResult;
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
  ASSERT_EQ(ComputeMergeSize(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath).blocks,
            4);
  ASSERT_TRUE(ReserveLibrarySpace(m.state, m.state.TargetLibraryPath, 4));
  EXPECT_EQ(MergeLibrary(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath),
            MergeResult::kComplete);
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
      {"create N.LIB --label L --banner '€ uro'", 1},  // not in code page 437
      {"create N.LIB --label L --banner 'a\tb'", 1},
      {"create N.LIB --label L --banner B --codepage 99999", 1},
      {"create N.LIB --label L --banner B --codepage x", 2},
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

RunResult RunQellib(const TempDir& dir, const std::vector<std::string>& args) {
  return RunBinary(QELLIB_BINARY, args, "", dir.path().string());
}

// Files of every size class go in and come back out: whole blocks byte for
// byte, other sizes padded with zero bytes to whole blocks. A library built
// again from the extracted entries is the same file.
TEST(QellibTest, FilesGoInAndComeBackOutByteForByte) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"EMPTY", 0}, {"ONE", 1}, {"BLOCK", 512}, {"BLOCKPLUS", 513}, {"TWENTYONE", 21 * 512},
  };
  for (const char* library : {"A.LIB", "B.LIB"}) {
    ASSERT_EQ(RunQellib(dir, {"create", library, "--label", "demo", "--banner", "Demo"}).exit_code,
              0);
  }
  char seed = 'a';
  for (const auto& [name, size] : files) {
    WriteHostFile(dir.path() / name, PatternBytes(size, seed++));
    ASSERT_EQ(RunQellib(dir, {"add", "A.LIB", name, name}).exit_code, 0) << name;
  }
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    const std::string out = name + ".OUT";
    ASSERT_EQ(RunQellib(dir, {"extract", "A.LIB", name, out}).exit_code, 0);
    const std::string original = ReadHostFile(dir.path() / name);
    const std::size_t padded = (size + 511) / 512 * 512;
    EXPECT_TRUE(ReadHostFile(dir.path() / out) == original + std::string(padded - size, '\0'));
    ASSERT_EQ(RunQellib(dir, {"add", "B.LIB", name, out}).exit_code, 0);
  }
  EXPECT_TRUE(ReadHostFile(dir.path() / "A.LIB") == ReadHostFile(dir.path() / "B.LIB"));
  EXPECT_EQ(RunQellib(dir, {"check", "A.LIB"}).out, "A.LIB: no faults\n");
}

// An entry goes into the first free run that holds it, as the utility's
// merge places entries; the listing shows the runs that stay free.
TEST(QellibTest, PlacesEntriesFirstFitAndListsTheFreeRuns) {
  TempDir dir;
  // Free: blocks 8 to 9 (1), 10 to 13 (3), 15 to 20 (5).
  WriteHostFile(dir.path() / "L.LIB",
                LibraryBuilder().Add("A", 2).At("B", 9, 1).At("C", 13, 2).FileBlocks(20).Image());
  WriteHostFile(dir.path() / "two", std::string(1000, 't'));
  WriteHostFile(dir.path() / "nine", std::string(9 * 512, 'n'));
  ASSERT_EQ(RunQellib(dir, {"add", "L.LIB", "TWO", "two"}).exit_code, 0);
  const RunResult listed = RunQellib(dir, {"list", "L.LIB"});
  EXPECT_EQ(listed.out,
            "banner: TEST LIBRARY\nlabel: LIB\nfile blocks: 20\nentries: 4\n"
            "slot name first end size\n1 A 6 8 2\n2 B 9 10 1\n3 TWO 10 12 2\n4 C 13 15 2\n"
            "free first end size\nfree 8 9 1\nfree 12 13 1\nfree 15 20 5\n");
  // No run holds nine blocks: the entry goes after the last, and the
  // library grows to hold it.
  ASSERT_EQ(RunQellib(dir, {"add", "L.LIB", "NINE", "nine"}).exit_code, 0);
  const std::string image = ReadHostFile(dir.path() / "L.LIB");
  EXPECT_EQ(test::Extents(image).back(), test::Extent("NINE", 15, 24));
  EXPECT_EQ(DirectoryOf(image).Header.FileBlocks, 24);
  EXPECT_EQ(image.size(), 24u * 512);
  EXPECT_TRUE(CheckLibrary(image).empty());
}

TEST(QellibTest, CheckReportsEveryFaultAndFailsOnAny) {
  TempDir dir;
  std::string damaged =
      LibraryBuilder().Add("ONE", 2).Add("TWO", 2).At("THREE", 9, 2).FileBlocks(11).Image();
  damaged[1040] = 78;  // EntryCount
  WriteHostFile(dir.path() / "BAD.LIB", damaged);
  const RunResult r = RunQellib(dir, {"check", "BAD.LIB"});
  EXPECT_EQ(r.exit_code, 1);
  std::string expected;
  for (const LibraryFault& f : CheckLibrary(damaged)) expected += "BAD.LIB: " + f.text + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.out.find("BAD.LIB: slot 0: EntryCount is 78, above 77\n"), std::string::npos);
  EXPECT_NE(r.out.find("BAD.LIB: slot 3: entry THREE (blocks 9 to 11) overlaps slot 2"),
            std::string::npos);
  // The other commands refuse the file.
  EXPECT_EQ(RunQellib(dir, {"list", "BAD.LIB"}).exit_code, 1);

  WriteHostFile(dir.path() / "GOOD.LIB", LibraryBuilder().Add("ONE", 2).Image());
  const RunResult good = RunQellib(dir, {"check", "GOOD.LIB"});
  EXPECT_EQ(good.exit_code, 0);
  EXPECT_EQ(good.out, "GOOD.LIB: no faults\n");
  EXPECT_EQ(RunQellib(dir, {"check", "MISSING.LIB"}).err,
            "qellib: cannot open MISSING.LIB: No such file or directory\n");
}

// The banner is kept in the code page of the message file, so that a
// translated message 101 and the banner of the product's library match
// byte for byte, as choice 3 compares them.
TEST(QellibTest, KeepsTheBannerInTheCodePageOfTheMessages) {
  TempDir dir;
  const std::string banner = "Biblioth\u00e8que \u00e9dition 1";
  WriteHostFile(dir.path() / "m.txt", "101 " + banner + "\n");
  ASSERT_EQ(RunBinary(QELMSG_BINARY, {"--codepage", "850", "build", "m.txt", "M.MSG"}, "",
                      dir.path().string())
                .exit_code,
            0);
  ASSERT_EQ(RunQellib(dir, {"--codepage", "850", "create", "L.LIB", "--label", "\u00e9t\u00e9",
                            "--banner", banner})
                .exit_code,
            0);
  const std::string library = ReadHostFile(dir.path() / "L.LIB");
  const std::string message = ReadHostFile(dir.path() / "M.MSG").substr(101 * 82, 81);
  EXPECT_TRUE(library.substr(0, 81) == message);
  EXPECT_EQ(library.substr(1, 10), "Biblioth\x8Aq");
  // The label is upper-cased as the utility does it: ASCII letters only.
  EXPECT_EQ(DirectoryOf(library).Header.LibraryLabel.view(), "\x82T\x82");
  EXPECT_EQ(RunQellib(dir, {"--codepage", "850", "list", "L.LIB"}).out.substr(0, 46),
            "banner: " + banner + "\nlabel: \u00e9T\u00e9\n");
  const RunResult refused =
      RunQellib(dir, {"create", "E.LIB", "--label", "L", "--banner", "\u20ac"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "qellib: the banner: the character \"\u20ac\" is not in the code page\n");
}

TEST(QellibTest, HelpGoesToStandardOutput) {
  TempDir dir;
  const RunResult help = RunQellib(dir, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: qellib", 0), 0u);
  EXPECT_EQ(help.err, "");
  const RunResult bad = RunQellib(dir, {"frobnicate"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err.rfind("usage: qellib", 0), 0u);
}

}  // namespace
}  // namespace qel
