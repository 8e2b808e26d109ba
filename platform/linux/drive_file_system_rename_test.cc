// Rename on host drives: a file takes another name in one step, replacing
// a file of that name; what it refuses, and that links are names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/linux/drive_file_system.h"
#include "tests/test_support.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using qel::test::ReadHostFile;
using qel::test::TestMachine;
using qel::test::WriteHostFile;

TEST(DriveFileSystemRename, ReplacesInOneStepAndRefusesWhatItCannotDo) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    std::uint16_t rc;
    const char* left;  // the host file that holds "new" afterwards, or "" for none moved
  } cases[] = {
      {"to a new name", "NEW.$$$", "FRESH.DAT", kOk, "FRESH.DAT"},
      {"over an existing file", "NEW.$$$", "OLD.DAT", kOk, "OLD.DAT"},
      {"another case of the names", "new.$$$", "old.dat", kOk, "OLD.DAT"},
      {"into a directory of the drive", "NEW.$$$", "SUB\\OLD.DAT", kOk, "SUB/OLD.DAT"},
      {"a missing file", "GONE.$$$", "OLD.DAT", kFileNotFound, ""},
      {"over a directory", "NEW.$$$", "SUB", kAccessDenied, ""},
      {"a directory", "SUB", "OTHER", kAccessDenied, ""},
      {"over a read-only file", "NEW.$$$", "LOCKED.DAT", kAccessDenied, ""},
      {"to another drive", "NEW.$$$", "A:OLD.DAT", kNotSameDevice, ""},
      {"into a missing directory", "NEW.$$$", "NONE\\OLD.DAT", kPathNotFound, ""},
      {"to no DOS name", "NEW.$$$", "TOO.LONG.NAME", kFileNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestMachine m;
    m.MapDrive('A');
    const fs::path drive = m.MapDrive('C');
    m.Start('C');
    WriteHostFile(drive / "NEW.$$$", "new");
    WriteHostFile(drive / "OLD.DAT", "old");
    WriteHostFile(drive / "SUB" / "OLD.DAT", "old");
    WriteHostFile(drive / "LOCKED.DAT", "old");
    fs::permissions(drive / "LOCKED.DAT", fs::perms::owner_write, fs::perm_options::remove);

    EXPECT_EQ(m.files.Rename(c.from, c.to), c.rc);
    if (c.rc == kOk) {
      EXPECT_EQ(ReadHostFile(drive / c.left), "new");
      EXPECT_FALSE(fs::exists(drive / "NEW.$$$"));
    } else {
      EXPECT_EQ(ReadHostFile(drive / "NEW.$$$"), "new") << "nothing moved";
      EXPECT_EQ(ReadHostFile(drive / "OLD.DAT"), "old");
    }
  }
}

// A link at the new name is itself replaced: the file it led to stays as it
// was, so a rename never writes through a link. A link at the old name
// moves as a link.
TEST(DriveFileSystemRename, LinksAreNames) {
  TestMachine m;
  const fs::path drive = m.MapDrive('C');
  m.Start('C');
  WriteHostFile(drive / "REAL.DAT", "real");
  fs::create_symlink("REAL.DAT", drive / "LINK.DAT");
  WriteHostFile(drive / "NEW.$$$", "new");
  ASSERT_EQ(m.files.Rename("NEW.$$$", "LINK.DAT"), kOk);
  EXPECT_EQ(ReadHostFile(drive / "REAL.DAT"), "real");
  EXPECT_FALSE(fs::is_symlink(drive / "LINK.DAT"));
  EXPECT_EQ(ReadHostFile(drive / "LINK.DAT"), "new");

  // A link leading outside the drive is no file DOS sees, and is never
  // replaced.
  fs::create_symlink("../../OUTSIDE.DAT", drive / "OUT.DAT");
  WriteHostFile(drive / "NEW.$$$", "new");
  EXPECT_EQ(m.files.Rename("NEW.$$$", "OUT.DAT"), kAccessDenied);
  EXPECT_TRUE(fs::is_symlink(drive / "OUT.DAT"));
  EXPECT_EQ(ReadHostFile(drive / "NEW.$$$"), "new");

  fs::create_symlink("REAL.DAT", drive / "MOVE.DAT");
  ASSERT_EQ(m.files.Rename("MOVE.DAT", "MOVED.DAT"), kOk);
  EXPECT_TRUE(fs::is_symlink(drive / "MOVED.DAT"));
  EXPECT_EQ(ReadHostFile(drive / "REAL.DAT"), "real");
}

// A file open under the old name goes on under the new one.
TEST(DriveFileSystemRename, AnOpenFileKeepsItsHandle) {
  TestMachine m;
  const fs::path drive = m.MapDrive('C');
  m.Start('C');
  std::uint16_t h = 0, moved = 0;
  ASSERT_EQ(m.files.Create("NEW.$$$", h), kOk);
  ASSERT_EQ(m.files.Write(h, "abc", 3, moved), kOk);
  ASSERT_EQ(m.files.Flush(h), kOk);
  ASSERT_EQ(m.files.Rename("NEW.$$$", "DONE.DAT"), kOk);
  ASSERT_EQ(m.files.Write(h, "def", 3, moved), kOk);
  ASSERT_EQ(m.files.Close(h), kOk);
  EXPECT_EQ(ReadHostFile(drive / "DONE.DAT"), "abcdef");
}

}  // namespace
}  // namespace host
