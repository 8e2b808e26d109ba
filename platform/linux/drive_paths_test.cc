/*
 * Checks the name, pattern and path functions with tables of cases, then the lookup and listing of
 * DOS names in a real directory tree. The table tests need no files. The ResolveTest cases share a
 * tree that SetUp builds anew for each test, with links that stay inside the root, leave it, loop
 * or lead nowhere. ResolveInRoot supplies the entry that ListDirectory then lists, so the listing
 * test depends on the lookup working.
 */
#include "platform/linux/drive_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/linux/host_tree.h"
#include "tests/test_support.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The cut keeps the case and leaves high bytes alone. "\x80" stands apart from "A.TXT" because a
// hex escape takes in every hex digit after it, and "A" is one; the "O" after "\xE5" is not.
TEST(DosNames, CutToDosForm) {
  const struct {
    const char* name;
    std::optional<std::string> cut;
  } cases[] = {
      {"readme.txt", "readme.txt"},
      {"VERYLONGNAME.TEXT", "VERYLONG.TEX"},
      {"NAME.", "NAME"},
      {"A-B_C~1.$$$", "A-B_C~1.$$$"},
      {"!#%&'()@.^`{", "!#%&'()@.^`{"},
      {"", std::nullopt},
      {".volume-label", std::nullopt},
      {".EXT", std::nullopt},
      {"A.B.C", std::nullopt},
      {"WITH SPACE", std::nullopt},
      {"STAR*", std::nullopt},
      {"Q?", std::nullopt},
      {"[X]", std::nullopt},
      {"A;B", std::nullopt},
      // Bytes from 128 up are the code page's letters ("\x80A" is "ÇA"
      // under code page 437); the host's UTF-8 names are another matter
      // (HostNamesVisibleOnlyAsExact83Names).
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x80"
       "A.TXT",
       "\x80"
       "A.TXT"},
      {"\xE5OLD.TXT", "\xE5OLD.TXT"},
      {"DEL\x7F", std::nullopt},
      {"TAB\t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutToDosName(c.name), c.cut);
  }
}

// No codec is passed, so every name with a high byte must be unseen, whether it is valid UTF-8 or
// not. "name." is refused because its cut form "name" differs from it, and ".." because its first
// part is empty.
TEST(DosNames, HostNamesVisibleOnlyAsExact83Names) {
  const struct {
    const char* host;
    std::optional<std::string> dos;
  } cases[] = {
      {"ReadMe.txt", "README.TXT"},
      {"A.B", "A.B"},
      {"LIB", "LIB"},
      {"EIGHTCHR.EXT", "EIGHTCHR.EXT"},
      {"ninechars.ext", std::nullopt},
      {"name.text", std::nullopt},
      {"name.", std::nullopt},
      {".volume-label", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"two words", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},  // UTF-8: no code page's bytes
      {"\x80"
       "A.TXT",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(VisibleDosName(c.host), c.dos);
  }
}

// The padding decides the less obvious cases. "*.*" finds "NOEXT" because "?" also matches the
// three spaces of a missing extension, while "*" alone leaves those spaces in the pattern and so
// misses "A.B". In "AB?.TXT" the "?" matches the space after "AB".
TEST(DosNames, SearchPatternsMatchAsDosDoes) {
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*.DRV", "VGA.DRV", true},
      {"*.drv", "VGA.DRV", true},
      {"*.DRV", "VGA.DR", false},
      {"*.DRV", "DRV", false},
      {"*.*", "NOEXT", true},
      {"*.*", "A.B", true},
      {"*", "NOEXT", true},
      {"*", "A.B", false},
      {"A*", "ABC", true},
      {"A*", "BAC", false},
      {"?.TXT", "A.TXT", true},
      {"?.TXT", "AB.TXT", false},
      {"AB?.TXT", "AB.TXT", true},
      {"A*Z.TXT", "AXYZ.TXT", true},
      {"README.TXT", "README.TXT", true},
      {"LONGERNAME.TXT", "LONGERNA.TXT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
    const auto pattern = SearchPattern(c.pattern);
    // The pattern is dereferenced next, so a refused one has to end the test here.
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(MatchesPattern(c.name, *pattern), c.matches);
  }
  // These are refused for different reasons: an empty first part, a colon, which is no name byte,
  // and a second dot.
  EXPECT_FALSE(SearchPattern("").has_value());
  EXPECT_FALSE(SearchPattern("A:B").has_value());
  EXPECT_FALSE(SearchPattern("..").has_value());
}

// The current drive is 7, which no letter in the table stands for, so a result of 7 can only mean
// that the path named no drive.
TEST(DosPaths, TakeDrive) {
  const struct {
    const char* path;
    int drive;
    const char* rest;
  } cases[] = {
      {"A:NAME", 0, "NAME"}, {"z:\\X", 25, "\\X"},   {"C:", 2, ""},
      {"NAME", 7, "NAME"},   {"1:NAME", -1, "NAME"}, {"", 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string_view path = c.path;
    EXPECT_EQ(TakeDrive(path, 7), c.drive);
    EXPECT_EQ(path, c.rest);
  }
}

// Four ".." from a directory two deep stop at the root, so "ESCAPE" ends up directly below it.
// "BAD*" has a name after it and gives kPathNotFound; "BAD?" is the last name and gives
// kFileNotFound.
TEST(DosPaths, JoinAgainstCurrentDirectory) {
  const Names from = {"SUB", "DEEP"};
  const struct {
    const char* path;
    std::uint16_t rc;
    Names names;
  } cases[] = {
      {"FILE", kOk, {"SUB", "DEEP", "FILE"}},
      {"", kOk, {"SUB", "DEEP"}},
      {"\\", kOk, {}},
      {"\\FILE", kOk, {"FILE"}},
      {"/a/b", kOk, {"a", "b"}},
      {"X\\.\\Y\\", kOk, {"SUB", "DEEP", "X", "Y"}},
      {"..", kOk, {"SUB"}},
      {"..\\..\\..\\..\\ESCAPE", kOk, {"ESCAPE"}},
      {"\\..\\X", kOk, {"X"}},
      {"VERYLONGNAME\\file.text", kOk, {"SUB", "DEEP", "VERYLONG", "file.tex"}},
      {"BAD*\\X", kPathNotFound, {}},
      {"X\\BAD?", kFileNotFound, {}},
      {"X\\A.B.C\\", kFileNotFound, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Names names;
    EXPECT_EQ(JoinDosPath(from, c.path, names), c.rc);
    // After an error names may hold part of the path, for example SUB, DEEP and X for "X\BAD?", so
    // it is compared only on success.
    if (c.rc == kOk) {
      EXPECT_EQ(names, c.names);
    }
  }
}

// A drive root with links inside and out, and a directory beside it.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is one level below the temporary directory, which leaves room for real directories
    // beside it that links can lead to.
    root = dir.path() / "root";
    const fs::path outside = dir.path() / "outside";
    qel::test::WriteHostFile(root / "Sub" / "File.txt", "inner");
    // These are two files only on a case-sensitive file system. Both have the DOS name DUP.TXT,
    // and the tests expect the upper-case one, since "D" sorts before "d".
    qel::test::WriteHostFile(root / "DUP.TXT", "upper");
    qel::test::WriteHostFile(root / "dup.txt", "lower");
    qel::test::WriteHostFile(root / "longername.txt", "hidden");
    qel::test::WriteHostFile(root / ".volume-label", "LABEL");
    qel::test::WriteHostFile(outside / "secret.txt", "secret");
    // A relative target counts from the directory that holds the link, not from the working
    // directory of the test.
    fs::create_symlink("Sub", root / "link-in");
    fs::create_symlink("Sub/File.txt", root / "LINKFILE");
    fs::create_symlink(root / "Sub", root / "ABSIN");
    fs::create_symlink("../outside", root / "OUT");
    fs::create_symlink(outside, root / "ABSOUT");
    qel::test::WriteHostFile(dir.path() / "rootx" / "F.TXT", "beside");
    fs::create_symlink(dir.path() / "rootx" / "F.TXT", root / "BESIDE");  // shares the prefix
    // From Sub the first ".." is the root and the second the directory above it, so this one
    // leaves the root halfway through its target.
    fs::create_symlink("Sub/../../outside/secret.txt", root / "UP");
    // This target ends inside the root but passes through the directory above it on the way; the
    // lookup is expected to treat it as missing all the same.
    fs::create_symlink("Sub/../../root/Sub", root / "ROUND");
    fs::create_symlink("LOOP", root / "LOOP");
    fs::create_symlink("nothere", root / "DANGLE");
    // The link lies in Sub, so ".." is the root, and the way on leads through a second link,
    // link-in, back into Sub.
    fs::create_symlink("../link-in/File.txt", root / "Sub" / "BACK");
  }

  qel::test::TempDir dir;
  fs::path root;
};

// A last name that is not there still succeeds, as kMissing, with the path it would have and its
// case as given; a missing name, or a file, before the last is kPathNotFound. LONGERNA.TXT is
// missing although longername.txt exists, because a long host name gets no shortened alias.
TEST_F(ResolveTest, FindsNamesAndKeepsLinksInsideTheRoot) {
  const std::string r = root.string();
  const struct {
    Names names;
    std::uint16_t rc;
    EntryKind kind;
    std::string path;  // below the root
  } cases[] = {
      {{}, kOk, EntryKind::kDirectory, ""},
      {{"sub"}, kOk, EntryKind::kDirectory, "/Sub"},
      {{"SUB", "file.TXT"}, kOk, EntryKind::kFile, "/Sub/File.txt"},
      {{"dup.txt"}, kOk, EntryKind::kFile, "/DUP.TXT"},  // the lowest host name counts
      {{"LINK-IN", "FILE.TXT"}, kOk, EntryKind::kFile, "/Sub/File.txt"},
      {{"LINKFILE"}, kOk, EntryKind::kFile, "/Sub/File.txt"},
      {{"ABSIN", "FILE.TXT"}, kOk, EntryKind::kFile, "/Sub/File.txt"},
      {{"SUB", "BACK"}, kOk, EntryKind::kFile, "/Sub/File.txt"},
      {{"NEW.TXT"}, kOk, EntryKind::kMissing, "/NEW.TXT"},
      {{"Sub", "New.Txt"}, kOk, EntryKind::kMissing, "/Sub/New.Txt"},
      {{"LONGERNA.TXT"}, kOk, EntryKind::kMissing, "/LONGERNA.TXT"},
      // Links that lead outside the root, round in a loop or nowhere are
      // not there at all.
      {{"OUT"}, kOk, EntryKind::kMissing, "/OUT"},
      {{"ABSOUT"}, kOk, EntryKind::kMissing, "/ABSOUT"},
      {{"BESIDE"}, kOk, EntryKind::kMissing, "/BESIDE"},
      {{"UP"}, kOk, EntryKind::kMissing, "/UP"},
      {{"ROUND"}, kOk, EntryKind::kMissing, "/ROUND"},
      {{"LOOP"}, kOk, EntryKind::kMissing, "/LOOP"},
      {{"DANGLE"}, kOk, EntryKind::kMissing, "/DANGLE"},
      {{"OUT", "SECRET.TXT"}, kPathNotFound, EntryKind::kMissing, ""},
      {{"NOPE", "X"}, kPathNotFound, EntryKind::kMissing, ""},
      {{"SUB", "FILE.TXT", "X"}, kPathNotFound, EntryKind::kMissing, ""},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& n : c.names) trace += "\\" + n;
    SCOPED_TRACE(trace);
    HostEntry entry;
    // A wrong code ends the whole test, not just this case, because the entry checks below rely on
    // it.
    ASSERT_EQ(ResolveInRoot(r, c.names, entry), c.rc);
    if (c.rc != kOk) continue;
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.path, r + c.path);
  }
}

// The name is asked for in lower case, yet link_path has the host's spelling and dos_name the
// upper-case form, while path has followed the link to its target.
TEST_F(ResolveTest, LinkPathIsTheLinkItself) {
  HostEntry entry;
  ASSERT_EQ(ResolveInRoot(root.string(), {"linkfile"}, entry), kOk);
  EXPECT_EQ(entry.path, (root / "Sub" / "File.txt").string());
  EXPECT_EQ(entry.link_path, (root / "LINKFILE").string());
  EXPECT_EQ(entry.dos_name, "LINKFILE");
}

TEST_F(ResolveTest, ListsEachVisibleDosNameOnceInOrder) {
  HostEntry top;
  // An empty list of names resolves to the root itself.
  ASSERT_EQ(ResolveInRoot(root.string(), {}, top), kOk);
  std::vector<std::pair<std::string, EntryKind>> listed;
  for (const HostEntry& e : ListDirectory(root.string(), top))
    listed.emplace_back(e.dos_name, e.kind);
  // DUP.TXT appears once for its two host files. The long name, the label file and the links that
  // do not resolve inside the root are absent, and a link has the kind of its target.
  const std::vector<std::pair<std::string, EntryKind>> expected = {
      {"ABSIN", EntryKind::kDirectory},   {"DUP.TXT", EntryKind::kFile},
      {"LINK-IN", EntryKind::kDirectory}, {"LINKFILE", EntryKind::kFile},
      {"SUB", EntryKind::kDirectory},
  };
  EXPECT_EQ(listed, expected);

  HostEntry sub;
  // Listing through a link has to show the contents of the directory it leads to, here Sub.
  ASSERT_EQ(ResolveInRoot(root.string(), {"LINK-IN"}, sub), kOk);
  listed.clear();
  for (const HostEntry& e : ListDirectory(root.string(), sub))
    listed.emplace_back(e.dos_name, e.kind);
  const std::vector<std::pair<std::string, EntryKind>> inside = {{"BACK", EntryKind::kFile},
                                                                 {"FILE.TXT", EntryKind::kFile}};
  EXPECT_EQ(listed, inside);
}

}  // namespace
}  // namespace host
