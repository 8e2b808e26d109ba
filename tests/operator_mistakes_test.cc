// End-to-end tests of operator mistakes that must not cost any data, through
// the built program: installing into the very directory that holds the
// distribution (reached by the same drive letter, by a second letter on
// the same directory, or through a link), updating or driving a library
// from itself, replacing a library on a drive too full for the new one, and
// files too large for the block counts. Every screen is compared byte for
// byte with what the message table makes of it, and every file afterwards
// with what it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/distribution_fixture.h"
#include "tests/library_fixtures.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string kEsc(1, '\x1b');
constexpr std::int64_t kOldTime = 1041379207;  // a time long past, to the second

// Every regular file under a directory: its path below it, its bytes and
// its modification time.
using Snapshot = std::map<std::string, std::pair<std::string, std::int64_t>>;
Snapshot Take(const fs::path& directory) {
  Snapshot files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), directory).string()] = {ReadHostFile(entry.path()),
                                                             ModificationSeconds(entry.path())};
  }
  return files;
}

void ExpectSame(const Snapshot& after, const Snapshot& before) {
  EXPECT_EQ(after.size(), before.size()) << "files came or went";
  for (const auto& [name, file] : before) {
    SCOPED_TRACE(name);
    const auto it = after.find(name);
    ASSERT_NE(it, after.end()) << "gone";
    EXPECT_TRUE(it->second.first == file.first) << "its content changed";
    EXPECT_EQ(it->second.second, file.second) << "its time changed";
  }
}

class OperatorMistakesTest : public ::testing::Test {
 protected:
  Args Drive(char letter, const fs::path& path) const {
    return {"--drive", std::string(1, letter) + "=" + path.string()};
  }
  // The distribution as an operator copied it into a directory: the
  // message file, the install script (a diskette record, plain files of
  // both kinds, the library, an empty file) and the files themselves.
  void MakeDistribution(const fs::path& d) {
    WriteHostFile(d / "QELMSG.MSG", BuildMessageFile(messages_));
    WriteHostFile(d / ".volume-label", "DISK1\n");
    std::string script = ScriptRecord(2, "DISK1");
    for (const auto& [name, kind] : Records()) script += ScriptRecord(kind, name);
    WriteHostFile(d / "INSTALL.SCR", script);
    WriteHostFileAt(d / "README.TXT", PatternBytes(700, 'r'), kOldTime);
    WriteHostFileAt(d / "QEL.EXE", PatternBytes(45 * 512 + 100, 'q'), kOldTime + 2);
    WriteHostFileAt(d / "PRODUCT.LIB", Library(), kOldTime + 4);
    WriteHostFileAt(d / "EMPTY.DAT", "", kOldTime + 6);
  }
  static std::vector<std::pair<std::string, std::uint8_t>> Records() {
    return {{"README.TXT", 0}, {"QEL.EXE", 1}, {"PRODUCT.LIB", 0}, {"EMPTY.DAT", 0}};
  }
  static std::string Library() { return LibraryBuilder().Add("A", 2).Add("B", 3).Image(); }
  RunResult Run(const Args& args, const std::string& keys) {
    Args a = args;
    a.insert(a.end(), {"--start", "A"});
    return RunQelutil(a, keys, dir_.path().string());
  }

  // Screen pieces.
  Expect E() const { return Expect(messages_); }
  // From the start to the end of the target directory prompt.
  static void Prompts(Expect& e, char choice, char source, char target,
                      const std::string& directory) {
    e.Clear().Menu().C(choice).Nl();
    e.Explanation(choice);
    e.SourcePrompt().C(source).Nl();
    e.TargetPrompt().C(target).Nl();
    e.PathPrompt(target);
    e.T(directory).Nl();
  }
  static std::string PromptKeys(char choice, char source, char target,
                                const std::string& directory) {
    return std::string{choice, '\r', source, '\r', target, '\r'} + directory + "\r";
  }
  static void Completion(Expect& e, char choice) {
    e.Header().M(69 + (choice - '1')).Nl().Nl().M(73).Nl();
  }
  // Back at the menu, where the end of the input ends the program.
  static void End(Expect& e) { e.Clear().Menu().Nl().Clear(); }

  static void ExpectScreen(const RunResult& r, const std::string& expected) {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected) << "got:\n"
                               << Visible(r.out) << "\nexpected:\n"
                               << Visible(expected);
  }

  TempDir dir_;
  std::array<std::string, 104> messages_ = DefaultMessages();
};

// Choices 1 and 2 into the distribution's own directory: every copy finds
// its target to be its source and leaves it, with its progress line; the
// library step finds the target library to be the source library and
// leaves it, asking nothing. A "Y" typed where the replacement question
// would be reaches the completion screen instead, which refuses it. Every
// file is as it was, and nothing is added.
TEST_F(OperatorMistakesTest, InstallingIntoTheDistributionsOwnDirectoryLosesNothing) {
  struct Row {
    const char* what;
    char target;
    std::string directory;
  };
  const Row rows[] = {
      {"the source drive itself", 'A', ""},
      {"a second letter on the same directory", 'C', ""},
      {"a link to it on a drive that holds it", 'D', "QEL"},
  };
  for (const char choice : {'1', '2'}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(1, choice) + ": " + row.what);
      const fs::path root = dir_.path() / "r";
      fs::remove_all(root);
      const fs::path d = root / "DIST";
      MakeDistribution(d);
      fs::create_directory_symlink("DIST", root / "QEL");
      Args args = Drive('A', d);
      for (const std::string& a : Drive('C', d)) args.push_back(a);
      for (const std::string& a : Drive('D', root)) args.push_back(a);
      const Snapshot before = Take(d);

      Expect e = E();
      Prompts(e, choice, 'A', row.target, row.directory);
      e.Header();  // the diskette record; DISK1 is in the drive
      for (const auto& [name, kind] : Records()) {
        e.Nl();
        if (name == "PRODUCT.LIB") {
          e.M(choice == '1' ? 42 : 49).T("  PRODUCT.LIB").M(80).Nl();
        } else if (choice == '1' || kind == 0) {
          e.M(choice == '1' ? 42 : 49).T("   ").T(name).Nl();
        }
      }
      Completion(e, choice);
      e.Bell();  // the Y
      End(e);
      ExpectScreen(Run(args, PromptKeys(choice, 'A', row.target, row.directory) + "Y\r"), e);
      ExpectSame(Take(d), before);
      EXPECT_EQ(Extents(ReadHostFile(d / "PRODUCT.LIB")),
                (std::vector<Extent>{{"A", 6, 8}, {"B", 8, 11}}));
    }
  }
}

// Choice 3 with the source drive on the target directory: the diskette's
// library is the installed one, which is never merged into itself; the
// completion screen follows as for a diskette with nothing new.
TEST_F(OperatorMistakesTest, UpdatingALibraryFromItselfChangesNothing) {
  const fs::path d = dir_.path() / "DIST";
  MakeDistribution(d);
  const Snapshot before = Take(d);
  Args args = Drive('A', d);
  for (const std::string& a : Drive('C', d)) args.push_back(a);

  Expect e = E();
  Prompts(e, '3', 'A', 'C', "");
  e.Header().M(85).T(" A:").Nl().M(86).Nl().Nl();
  Completion(e, '3');
  End(e);
  ExpectScreen(Run(args, PromptKeys('3', 'A', 'C', "") + "\r\r"), e);
  ExpectSame(Take(d), before);
}

// Choice 4 with a driver file that is the library itself (a link beside
// it): removing the driver's entries would empty the library with nothing
// to put back. After the progress line the choice ends, and the library is
// as it was.
TEST_F(OperatorMistakesTest, ADriverThatIsTheLibraryItselfChangesNothing) {
  const fs::path d = dir_.path() / "DIST";
  MakeDistribution(d);
  fs::create_symlink("PRODUCT.LIB", d / "X.DRV");
  const Snapshot before = Take(d);
  Args args = Drive('A', d);
  for (const std::string& a : Drive('C', d)) args.push_back(a);

  const std::string field("X.DRV\0\0\0\0\0\0\0\0", 13);
  Expect e = E();
  Prompts(e, '4', 'A', 'C', "");
  e.DriverPrompt().DriverOffered(field, "Y").DriverConfirmed(field, "Y").DriverProgress(field);
  Completion(e, '4');
  End(e);
  ExpectScreen(Run(args, PromptKeys('4', 'A', 'C', "") + "\rYY\r"), e);
  ExpectSame(Take(d), before);
  EXPECT_TRUE(fs::is_symlink(d / "X.DRV"));
}

// Yes to replacing the target's library when the drive cannot take the new
// one, even with the old one's blocks counted free: message 25, the
// operation ends, and the old library is there byte for byte.
TEST_F(OperatorMistakesTest, YesToReplacingALibraryThatWillNotFitKeepsTheOldOne) {
  const fs::path a = dir_.path() / "A";
  MakeDistribution(a);
  WriteHostFileAt(a / "PRODUCT.LIB", LibraryBuilder().Add("N", 4).FileBlocks(40).Image(), kOldTime);
  WriteHostFile(a / "INSTALL.SCR", ScriptRecord(0, "PRODUCT.LIB"));
  const fs::path c = dir_.path() / "C";
  const std::string old_library = LibraryBuilder().Add("OLD", 3).Add("KEPT", 2).Image();
  WriteHostFileAt(c / "PROG" / "PRODUCT.LIB", old_library, kOldTime);  // 11 blocks
  const Snapshot before = Take(c);
  Args args = Drive('A', a);
  for (const std::string& arg : Drive('C', c)) args.push_back(arg);
  // 20 blocks free besides the old library's 11: 9 short of the 40 needed.
  args.insert(args.end(), {"--capacity", "C=" + std::to_string((11 + 20) * 512)});

  Expect e = E();
  Prompts(e, '1', 'A', 'C', "PROG");
  e.Nl().M(42).T("  PRODUCT.LIB").M(80).Nl();
  e.T("PRODUCT.LIB").M(24).T(" ").M(20).T("Y").Nl().Error(messages_[25]);
  End(e);  // no completion screen
  ExpectScreen(Run(args, PromptKeys('1', 'A', 'C', "PROG") + "Y" + kEsc), e);
  ExpectSame(Take(c), before);
}

// Block counts beyond 32767 are counted unsigned: a 17 MiB file is copied
// whole and exactly. A file whose length the counts cannot describe (65535
// whole blocks or more) is refused with the display for code 19 before any
// target exists, and the walk goes on.
TEST_F(OperatorMistakesTest, LargeFilesAreCopiedWholeOrRefusedWithoutAPartialFile) {
  const fs::path a = dir_.path() / "A";
  const fs::path c = dir_.path() / "C";
  WriteHostFile(a / "QELMSG.MSG", BuildMessageFile(messages_));
  WriteHostFile(a / "INSTALL.SCR", ScriptRecord(0, "BIG.DAT") + ScriptRecord(0, "HUGE.DAT") +
                                       ScriptRecord(0, "NEXT.DAT"));
  const std::string big = PatternBytes(std::size_t{17} << 20, 'b');
  WriteHostFileAt(a / "BIG.DAT", big, kOldTime);
  WriteHostFile(a / "HUGE.DAT", "");
  fs::resize_file(a / "HUGE.DAT", (std::uint64_t{65536} << 9) + 100);  // sparse, 32 MiB
  WriteHostFile(a / "NEXT.DAT", "next");
  fs::create_directories(c);
  Args args = Drive('A', a);
  for (const std::string& arg : Drive('C', c)) args.push_back(arg);

  Expect e = E();
  Prompts(e, '1', 'A', 'C', "PROG");
  e.Nl().M(42).T("   BIG.DAT").Nl();
  e.Nl().DosError(15);
  e.Nl().M(42).T("   NEXT.DAT").Nl();
  Completion(e, '1');
  End(e);
  ExpectScreen(Run(args, PromptKeys('1', 'A', 'C', "PROG") + kEsc + "\r"), e);
  const std::string copy = ReadHostFile(c / "PROG" / "BIG.DAT");
  ASSERT_EQ(copy.size(), big.size());
  EXPECT_TRUE(copy == big) << "the copy differs from the source";
  EXPECT_EQ(ModificationSeconds(c / "PROG" / "BIG.DAT"), kOldTime);
  EXPECT_FALSE(fs::exists(c / "PROG" / "HUGE.DAT")) << "no partial file";
  EXPECT_EQ(ReadHostFile(c / "PROG" / "NEXT.DAT"), "next");
}

}  // namespace
}  // namespace qel::test
