/*
 * Drives DriveFileSystem through DOS paths on temporary host directories and checks its answers
 * from two sides: the code each call returns, and what std::filesystem or stat then finds on the
 * host. Most tests share a fixture with drives A and C mapped and C current; the start-up and
 * changer tests build their own drive tables because they depend on what is mapped and in which
 * order. Files are often planted directly on the host, past the drive, to set up names, sizes and
 * links that DOS calls could not make. Nothing is carried from one test to the next, but inside a
 * test the calls build on each other, since handles, positions, current directories and the medium
 * in the drive all persist between calls.
 */
#include "platform/linux/drive_file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using qel::test::ReadHostFile;
using qel::test::TestMachine;
using qel::test::WriteHostFile;

// Builds a label as MatchVolumeLabel takes it: 11 bytes without a terminator, blanks filling the
// end. "DISK1" becomes those five characters and six blanks; text beyond 11 characters is dropped.
std::array<char, 11> Label(std::string_view text) {
  std::array<char, 11> label;
  label.fill(' ');
  std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 11), label.begin());
  return label;
}

// Gives each test a fresh machine with two single-medium drives, so a test can tell the current
// drive from another one, and a mapped letter from an unmapped one such as B or Q.
class DriveFileSystemTest : public ::testing::Test {
 protected:
  // Both letters are mapped before Start, because Start settles the current drive from the drives
  // it finds.
  DriveFileSystemTest() {
    a = m.MapDrive('A');
    c = m.MapDrive('C');
    m.Start('C');
  }

  // Writes bytes into a new file through the drive.
  void Put(std::string_view path, std::string_view bytes) {
    // The assertions return from this helper only, so after a failure here the calling test still
    // runs on. The count is 16 bits wide, so bytes must be shorter than 65536, and it must not be
    // empty unless a zero-byte write is wanted.
    std::uint16_t h = 0, moved = 0;
    ASSERT_EQ(fs.Create(path, h), kOk) << path;
    ASSERT_EQ(fs.Write(h, bytes.data(), static_cast<std::uint16_t>(bytes.size()), moved), kOk);
    ASSERT_EQ(moved, bytes.size());
    ASSERT_EQ(fs.Close(h), kOk);
  }

  // Collects the names a search yields, in the order it yields them. Any code but kOk ends the
  // loop, so a search that fails outright gives the same empty list as one that finds nothing;
  // tests that care about the code call FindFirst themselves.
  std::vector<std::string> Find(std::string_view pattern) {
    std::vector<std::string> names;
    SearchState state{};
    FoundFile found;
    for (std::uint16_t rc = fs.FindFirst(pattern, state, found); rc == kOk;
         rc = fs.FindNext(state, found)) {
      names.push_back(found.name);
    }
    return names;
  }

  TestMachine m;
  // Declared after m because it refers into it. The member hides the namespace alias of the same
  // name, but a name before "::" is looked up among namespaces and types only, so fs::path and
  // fs.Open can stand side by side in the tests.
  DriveFileSystem& fs = m.files;
  fs::path a, c;
};

TEST_F(DriveFileSystemTest, HandlesAreAboveTheStandardDevices) {
  WriteHostFile(c / "ONE", "1");
  std::uint16_t h1 = 0, h2 = 0;
  ASSERT_EQ(fs.Open("ONE", h1), kOk);
  ASSERT_EQ(fs.Create("TWO", h2), kOk);
  // Handles are given out from kFirstHandle, 5, so that 0 to 4 stay with the standard devices.
  EXPECT_GT(h1, 4);
  EXPECT_GT(h2, 4);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(fs.Close(h1), kOk);
  // A closed handle is gone from the table, so closing it again or reading through it is refused
  // rather than reaching another file. h2 is still open here, which shows that only the one handle
  // went.
  EXPECT_EQ(fs.Close(h1), kInvalidHandle);
  std::uint16_t moved;
  char byte;
  EXPECT_EQ(fs.Read(h1, &byte, 1, moved), kInvalidHandle);
  EXPECT_EQ(fs.Close(h2), kOk);
  // A standard device's number is not a handle of this file system, so it is refused like a closed
  // one.
  EXPECT_EQ(fs.Close(0), kInvalidHandle);
}

TEST_F(DriveFileSystemTest, ReadSeekAndLengthByZeroByteWrite) {
  Put("F", "0123456789");
  std::uint16_t h = 0, moved = 0;
  std::uint32_t pos = 0;
  ASSERT_EQ(fs.Open("F", h), kOk);
  ASSERT_EQ(fs.Seek(h, 0, SeekOrigin::kEnd, pos), kOk);
  EXPECT_EQ(pos, 10u);
  ASSERT_EQ(fs.Seek(h, 8, SeekOrigin::kStart, pos), kOk);
  char buffer[8] = {};
  // Eight bytes are asked for at position 8 of a 10-byte file. Reaching the end is no error: the
  // call succeeds and the count tells how much came.
  ASSERT_EQ(fs.Read(h, buffer, 8, moved), kOk);
  EXPECT_EQ(moved, 2);  // the end of the file
  EXPECT_EQ(std::string(buffer, 2), "89");
  ASSERT_EQ(fs.Seek(h, 4, SeekOrigin::kStart, pos), kOk);
  // A write of zero bytes sets the file's length to the handle's position, so at position 4 the
  // ten bytes are cut to four.
  ASSERT_EQ(fs.Write(h, nullptr, 0, moved), kOk);
  EXPECT_EQ(ReadHostFile(c / "F"), "0123");
  // Seeking beyond the end changes nothing by itself; the zero-byte write that follows grows the
  // file from 4 to 6 bytes, the new ones being zeros.
  ASSERT_EQ(fs.Seek(h, 6, SeekOrigin::kStart, pos), kOk);
  ASSERT_EQ(fs.Write(h, nullptr, 0, moved), kOk);
  // The length is given explicitly because the text holds zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(ReadHostFile(c / "F"), std::string("0123\0\0", 6));
  EXPECT_EQ(fs.Close(h), kOk);
}

// Reads and writes go on from where the handle's last transfer or seek
// left it, whatever other handles of the same file do meanwhile.
TEST_F(DriveFileSystemTest, EachHandleKeepsItsOwnPosition) {
  Put("F", "abcdef");
  std::uint16_t w = 0, r = 0, moved = 0;
  std::uint32_t pos = 0;
  ASSERT_EQ(fs.Open("F", w), kOk);
  ASSERT_EQ(fs.Open("F", r), kOk);
  ASSERT_EQ(fs.Write(w, "XY", 2, moved), kOk);
  ASSERT_EQ(fs.Write(w, "Z", 1, moved), kOk);  // after the first write, not over it
  char buffer[16] = {};
  // The reader still stands at 0 although the other handle has moved to 3, and it sees the bytes
  // just written without a flush or close between.
  ASSERT_EQ(fs.Read(r, buffer, 2, moved), kOk);
  EXPECT_EQ(std::string(buffer, moved), "XY");
  // From position 2 it gets the "Z" of the second write and the "d" that was there before, so the
  // writes replaced exactly three bytes.
  ASSERT_EQ(fs.Read(r, buffer, 2, moved), kOk);
  EXPECT_EQ(std::string(buffer, moved), "Zd");
  // Past the end: the gap reads as zeros, and the end is where writing
  // stopped.
  ASSERT_EQ(fs.Seek(w, 8, SeekOrigin::kStart, pos), kOk);
  // The file is 6 bytes long here, so writing at 8 leaves a gap at 6 and 7 and makes the length 9.
  ASSERT_EQ(fs.Write(w, "!", 1, moved), kOk);
  ASSERT_EQ(fs.Seek(r, 0, SeekOrigin::kEnd, pos), kOk);
  EXPECT_EQ(pos, 9u);
  EXPECT_EQ(ReadHostFile(c / "F"), std::string("XYZdef\0\0!", 9));
  // Three back from the end at 9 is position 6, the start of the gap.
  ASSERT_EQ(fs.Seek(r, -3, SeekOrigin::kEnd, pos), kOk);
  ASSERT_EQ(fs.Read(r, buffer, 16, moved), kOk);
  EXPECT_EQ(std::string(buffer, moved), std::string("\0\0!", 3));
  // A seek to before the start of the file is refused with a code; it is not taken as position 0.
  EXPECT_EQ(fs.Seek(r, -1, SeekOrigin::kStart, pos), kAccessDenied);
  // A commit, again after the name has been removed and made anew.
  EXPECT_EQ(fs.Flush(w), kOk);
  EXPECT_EQ(fs.Flush(w), kOk);
  EXPECT_EQ(fs.Close(w), kOk);
  EXPECT_EQ(fs.Close(r), kOk);
  ASSERT_EQ(fs.Delete("F"), kOk);
  ASSERT_EQ(fs.Create("F", w), kOk);
  EXPECT_EQ(fs.Flush(w), kOk);
  EXPECT_EQ(fs.Close(w), kOk);
  EXPECT_TRUE(fs::exists(c / "F"));
}

TEST_F(DriveFileSystemTest, NamesMatchCaseInsensitivelyAndAreCreatedAsGiven) {
  WriteHostFile(c / "ReadMe.txt", "hello");
  std::uint16_t h = 0;
  ASSERT_EQ(fs.Open("README.TXT", h), kOk);
  EXPECT_EQ(fs.Close(h), kOk);
  ASSERT_EQ(fs.Open("c:readme.TXT", h), kOk);
  EXPECT_EQ(fs.Close(h), kOk);

  Put("NewFile.Txt", "x");
  EXPECT_TRUE(fs::exists(c / "NewFile.Txt"));
  // Create looks for an existing name in any case before it makes one. Without that, a host with
  // case-sensitive names would end up with two files that DOS could not tell apart. The host name
  // keeps the spelling it was first given.
  Put("NEWFILE.TXT", "yy");  // the same file again, emptied and rewritten
  EXPECT_EQ(ReadHostFile(c / "NewFile.Txt"), "yy");
  EXPECT_FALSE(fs::exists(c / "NEWFILE.TXT"));

  // Names longer than 8.3 are cut, as DOS cuts them.
  Put("VERYLONGNAME.TEXT", "z");
  EXPECT_TRUE(fs::exists(c / "VERYLONG.TEX"));
  // The name asked for is cut in the same way as a name being created, so a different tail after
  // the eighth character still reaches VERYLONG.TEX.
  ASSERT_EQ(fs.Open("VERYLONGxxx.TEX", h), kOk);
  EXPECT_EQ(fs.Close(h), kOk);
  EXPECT_EQ(fs.MakeDirectory("Product"), kOk);
  EXPECT_TRUE(fs::is_directory(c / "Product"));
}

TEST_F(DriveFileSystemTest, HostNamesThatAreNot83AreInvisible) {
  WriteHostFile(c / "longername.txt", "hidden");
  WriteHostFile(c / "name.text", "hidden");
  WriteHostFile(c / "two words", "hidden");
  WriteHostFile(c / "SEEN.TXT", "seen");
  std::uint16_t h = 0;
  // Only the names DOS asks for are cut, never the host's. This request becomes LONGERNA.TXT,
  // which must not match the longer host name it came from.
  EXPECT_EQ(fs.Open("LONGERNAME.TXT", h), kFileNotFound);
  // Cutting name.text would give exactly this name, so finding it would mean that host names were
  // being shortened to match.
  EXPECT_EQ(fs.Open("NAME.TEX", h), kFileNotFound);
  EXPECT_EQ(fs.Open("TWO WORDS", h), kFileNotFound);
  EXPECT_EQ(Find("C:*.*"), std::vector<std::string>{"SEEN.TXT"});
}

TEST_F(DriveFileSystemTest, PathsStayInsideTheDrive) {
  const fs::path outside = m.root.path() / "outside";
  WriteHostFile(outside / "SECRET.TXT", "secret");
  fs::create_symlink(outside, c / "OUT");
  fs::create_symlink(outside / "SECRET.TXT", c / "SECRET.TXT");
  fs::create_symlink("../outside/NEW.TXT", c / "NEW.TXT");  // dangling, outside
  fs::create_directory(c / "SUB");

  // A ".." at the root stays at the root, so surplus ones are dropped and the file lands in the
  // drive's top directory.
  Put("..\\..\\TOP.TXT", "1");
  Put("SUB\\..\\..\\TOP2.TXT", "2");
  Put("/SUB/SLASH.TXT", "3");
  Put("C:\\SUB\\.\\BACK.TXT", "4");
  EXPECT_EQ(ReadHostFile(c / "TOP.TXT"), "1");
  EXPECT_EQ(ReadHostFile(c / "TOP2.TXT"), "2");
  EXPECT_EQ(ReadHostFile(c / "SUB" / "SLASH.TXT"), "3");
  EXPECT_EQ(ReadHostFile(c / "SUB" / "BACK.TXT"), "4");

  std::uint16_t h = 0;
  EXPECT_EQ(fs.Open("SECRET.TXT", h), kFileNotFound);
  // A link to a directory outside counts as no directory at all, hence path not found; the outside
  // link in the last place of a path, above, is a file not found.
  EXPECT_EQ(fs.Open("OUT\\SECRET.TXT", h), kPathNotFound);
  EXPECT_EQ(fs.Create("OUT\\X.TXT", h), kPathNotFound);
  // The name is taken by the link, so it cannot be created either. Following the dangling link
  // would have made the file outside the drive, which the host checks below rule out.
  EXPECT_EQ(fs.Create("NEW.TXT", h), kAccessDenied);  // the link is never followed
  EXPECT_EQ(fs.Delete("SECRET.TXT"), kFileNotFound);
  EXPECT_EQ(fs.ChangeDirectory("OUT"), kPathNotFound);
  EXPECT_EQ(fs.MakeDirectory("OUT\\NEW"), kPathNotFound);
  EXPECT_FALSE(fs::exists(outside / "NEW.TXT"));
  EXPECT_FALSE(fs::exists(outside / "X.TXT"));
  EXPECT_EQ(ReadHostFile(outside / "SECRET.TXT"), "secret");
  EXPECT_FALSE(fs::exists(m.root.path() / "TOP.TXT"));
}

TEST_F(DriveFileSystemTest, LinksInsideTheDriveWork) {
  WriteHostFile(c / "REAL" / "DATA.BIN", "data");
  fs::create_symlink("REAL", c / "ALIAS");
  fs::create_symlink("REAL/DATA.BIN", c / "LINK.BIN");
  std::uint16_t h = 0;
  ASSERT_EQ(fs.Open("ALIAS\\DATA.BIN", h), kOk);
  EXPECT_EQ(fs.Close(h), kOk);
  EXPECT_EQ(fs.ChangeDirectory("ALIAS"), kOk);
  EXPECT_EQ(Find("*.*"), std::vector<std::string>{"DATA.BIN"});
  EXPECT_EQ(fs.ChangeDirectory("\\"), kOk);
  // A link to a file inside the drive is listed under its own name, like an ordinary file.
  EXPECT_EQ(Find("*.BIN"), std::vector<std::string>{"LINK.BIN"});
  EXPECT_EQ(fs.Delete("LINK.BIN"), kOk);  // the link goes, the file stays
  EXPECT_FALSE(fs::is_symlink(c / "LINK.BIN"));
  EXPECT_EQ(ReadHostFile(c / "REAL" / "DATA.BIN"), "data");
}

// Two paths are one file by the file's identity, whatever way each reaches
// it; a name alike is not enough, and a path to no file is no file.
TEST_F(DriveFileSystemTest, SameFileTellsOneFileByItsIdentity) {
  // Two letters on one host directory give every file two DOS paths that differ in the drive, so
  // comparing path text or drive numbers would not be enough.
  fs.AddMedium('D', c.string());  // a second letter on drive C's directory
  WriteHostFile(c / "DIST" / "ONE.DAT", "one");
  // Same contents as ONE.DAT but a file of its own; the copy on A has the same name as well.
  // Neither may count as the same file.
  WriteHostFile(c / "DIST" / "TWIN.DAT", "one");
  WriteHostFile(a / "ONE.DAT", "one");
  fs::create_symlink("DIST/ONE.DAT", c / "LINK.DAT");
  fs::create_hard_link(c / "DIST" / "ONE.DAT", c / "HARD.DAT");
  fs::create_directories(c / "DIR");
  fs::create_symlink("../OUT.DAT", c / "OUTLINK.DAT");
  WriteHostFile(m.root.path() / "OUT.DAT", "outside");
  struct Case {
    const char* first;
    const char* second;
    bool same;
  } cases[] = {
      {"C:\\DIST\\ONE.DAT", "C:\\DIST\\ONE.DAT", true},
      {"C:\\DIST\\ONE.DAT", "c:\\dist\\one.dat", true},
      {"D:\\DIST\\ONE.DAT", "C:\\DIST\\ONE.DAT", true},
      {"C:LINK.DAT", "D:\\DIST\\ONE.DAT", true},
      {"C:HARD.DAT", "C:\\DIST\\ONE.DAT", true},
      {"DIST\\..\\HARD.DAT", "C:\\DIST\\ONE.DAT", true},
      {"C:\\DIST\\TWIN.DAT", "C:\\DIST\\ONE.DAT", false},
      {"A:ONE.DAT", "C:\\DIST\\ONE.DAT", false},
      {"C:\\DIST\\NONE.DAT", "C:\\DIST\\NONE.DAT", false},
      {"C:DIR", "C:DIR", false},
      {"C:OUTLINK.DAT", "C:OUTLINK.DAT", false},  // a link out of the root leads nowhere
      {"Q:ONE.DAT", "Q:ONE.DAT", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.first) + " / " + row.second);
    EXPECT_EQ(fs.SameFile(row.first, row.second), row.same);
    // The answer must not depend on which path comes first.
    EXPECT_EQ(fs.SameFile(row.second, row.first), row.same);
    // Asked with the first already open, the answer is the same.
    std::uint16_t h = 0;
    // Rows whose first path opens no file, such as the missing file, the directory, the link out
    // of the root and the unmapped letter, skip this half.
    if (fs.Open(row.first, h) == kOk) {
      EXPECT_EQ(fs.SameFileAsOpen(h, row.second), row.same);
      EXPECT_EQ(fs.Close(h), kOk);
    }
  }
  // A handle that is not open is no file another path could be.
  EXPECT_FALSE(fs.SameFileAsOpen(77, "C:\\DIST\\ONE.DAT"));
}

// A host file longer than a 32-bit DOS position can hold reads as the
// largest position, never as the length wrapped round.
TEST_F(DriveFileSystemTest, AFileBeyondFourGigabytesHasTheLargestLength) {
  WriteHostFile(c / "HUGE.BIN", "");
  // The 64-bit type is needed because 5 << 30 does not fit an int. The length is 5368709220; kept
  // to its low 32 bits it would read as 1073741924, a plausible but wrong size.
  fs::resize_file(c / "HUGE.BIN", (std::uint64_t{5} << 30) + 100);  // sparse
  std::uint16_t h = 0;
  ASSERT_EQ(fs.Open("HUGE.BIN", h), kOk);
  std::uint32_t position = 0;
  EXPECT_EQ(fs.Seek(h, 0, SeekOrigin::kEnd, position), kOk);
  EXPECT_EQ(position, UINT32_MAX);
  // The cap applies to the position reported, and the handle stays usable: an ordinary seek
  // afterwards gives its exact place.
  EXPECT_EQ(fs.Seek(h, 512, SeekOrigin::kStart, position), kOk);
  EXPECT_EQ(position, 512u);
  EXPECT_EQ(fs.Close(h), kOk);
}

TEST_F(DriveFileSystemTest, ReadOnlyFilesAreRefusedEvenForRoot) {
  WriteHostFile(c / "RO.TXT", "keep");
  // Leaves no write permission for anyone. The kernel lets root write such a file all the same, so
  // the refusals below have to come from looking at the mode bits, not from a failing host call.
  fs::permissions(c / "RO.TXT", fs::perms::owner_read | fs::perms::group_read);
  std::uint16_t h = 0;
  EXPECT_EQ(fs.Open("RO.TXT", h), kAccessDenied);
  // Creating over an existing file would empty it, so the refusal has to come before anything is
  // cut; the contents are checked below.
  EXPECT_EQ(fs.Create("RO.TXT", h), kAccessDenied);
  EXPECT_EQ(fs.Delete("RO.TXT"), kAccessDenied);
  EXPECT_EQ(ReadHostFile(c / "RO.TXT"), "keep");
  SearchState state{};
  FoundFile found;
  ASSERT_EQ(fs.FindFirst("RO.TXT", state, found), kOk);
  // The DOS read-only attribute bit, taken from the missing write permission.
  EXPECT_EQ(found.attribute, 0x01);
}

TEST_F(DriveFileSystemTest, DirectoriesAreNotFiles) {
  fs::create_directory(c / "DIR");
  std::uint16_t h = 0;
  EXPECT_EQ(fs.Open("DIR", h), kAccessDenied);
  EXPECT_EQ(fs.Create("DIR", h), kAccessDenied);
  EXPECT_EQ(fs.Delete("DIR"), kAccessDenied);
  // The two codes tell which part is missing: here the directory exists and only the last name
  // does not, while in the next line the directory itself is missing.
  EXPECT_EQ(fs.Open("DIR\\NONE", h), kFileNotFound);
  EXPECT_EQ(fs.Open("NODIR\\NONE", h), kPathNotFound);
  EXPECT_EQ(fs.Delete("NONE"), kFileNotFound);
  // A wildcard names no single file, so it is refused as a name before anything is made on the
  // host.
  EXPECT_EQ(fs.Create("BAD*NAME", h), kFileNotFound);
}

TEST_F(DriveFileSystemTest, DirectoriesPerDrive) {
  fs::create_directories(c / "Prog" / "Deep");
  fs::create_directories(a / "DISK");
  std::string dir = "?";
  ASSERT_EQ(fs.GetCurrentDirectory(0, dir), kOk);
  EXPECT_EQ(dir, "");
  // The host directory is spelled "Prog"; a match in another case counts as existing.
  EXPECT_EQ(fs.MakeDirectory("PROG"), kAccessDenied);
  EXPECT_EQ(fs.MakeDirectory("NONE\\X"), kPathNotFound);
  EXPECT_EQ(fs.MakeDirectory("\\"), kAccessDenied);
  EXPECT_EQ(fs.ChangeDirectory("prog\\deep"), kOk);
  EXPECT_EQ(fs.ChangeDirectory("A:DISK"), kOk);  // A's directory; C stays current
  // Drives are numbered in two ways: CurrentDrive and SelectDrive count from 0 for A, so C is 2,
  // while GetCurrentDirectory takes 0 for the current drive and counts from 1, so A is 1 and C is
  // 3.
  EXPECT_EQ(fs.CurrentDrive(), 2);
  ASSERT_EQ(fs.GetCurrentDirectory(0, dir), kOk);
  // The directory is reported in upper case, whatever the host's spelling, and without a leading
  // backslash.
  EXPECT_EQ(dir, "PROG\\DEEP");
  ASSERT_EQ(fs.GetCurrentDirectory(1, dir), kOk);
  EXPECT_EQ(dir, "DISK");

  Put("HERE.TXT", "h");
  Put("A:THERE.TXT", "t");
  EXPECT_TRUE(fs::exists(c / "Prog" / "Deep" / "HERE.TXT"));
  EXPECT_TRUE(fs::exists(a / "DISK" / "THERE.TXT"));

  EXPECT_EQ(fs.ChangeDirectory("NOWHERE"), kPathNotFound);
  // HERE.TXT exists in the current directory, but a file is no directory to change to. These
  // failed calls leave the current directory as it was.
  EXPECT_EQ(fs.ChangeDirectory("HERE.TXT"), kPathNotFound);
  EXPECT_EQ(fs.ChangeDirectory("BAD*"), kPathNotFound);
  // Two levels lead up to the root; the other two have no effect and are no error.
  EXPECT_EQ(fs.ChangeDirectory("..\\..\\..\\.."), kOk);
  ASSERT_EQ(fs.GetCurrentDirectory(3, dir), kOk);
  EXPECT_EQ(dir, "");

  fs.SelectDrive(0);
  EXPECT_EQ(fs.CurrentDrive(), 0);
  // SelectDrive returns no code, so the only sign of a refused number is that the current drive
  // stays the same.
  fs.SelectDrive(1);   // B is not mapped
  fs.SelectDrive(26);  // no such letter
  fs.SelectDrive(-1);
  EXPECT_EQ(fs.CurrentDrive(), 0);
  ASSERT_EQ(fs.GetCurrentDirectory(0, dir), kOk);
  EXPECT_EQ(dir, "DISK");
}

TEST_F(DriveFileSystemTest, CurrentDirectoryKeepsToSixtyThreeCharacters) {
  std::string path;
  fs::path host = c;
  for (int i = 0; i < 6; ++i) {
    host /= "ABCDEFGH";
    if (i) path += '\\';
    path += "ABCDEFGH";
  }
  fs::create_directories(host / "ABCDE.ABC");
  // Both directories exist on the host, so the refusal of the longer path can only come from its
  // length.
  fs::create_directories(host / "ABCDEF.ABC");
  // Six names of 8 and five separators make 53. With another separator, "ABCDEF.ABC" brings the
  // path to 64 and "ABCDE.ABC" to 63, which is kMaxDirectory.
  ASSERT_EQ(path.size(), 53u);
  EXPECT_EQ(fs.ChangeDirectory(path + "\\ABCDEF.ABC"), kPathNotFound);  // 64 characters
  EXPECT_EQ(fs.ChangeDirectory(path + "\\ABCDE.ABC"), kOk);             // 63 characters
  std::string dir;
  ASSERT_EQ(fs.GetCurrentDirectory(0, dir), kOk);
  EXPECT_EQ(dir, path + "\\ABCDE.ABC");
}

TEST_F(DriveFileSystemTest, InvalidAndNotReadyDrives) {
  // Taking away the host directory stands for taking the diskette out: the letter stays mapped but
  // has no medium to mount, which is a different error from an unmapped letter.
  fs::remove_all(a);
  std::uint16_t h = 0;
  std::uint64_t bytes = 0;
  std::string dir;
  SearchState state{};
  FoundFile found;
  EXPECT_EQ(fs.Open("A:X", h), kDriveNotReady);
  EXPECT_EQ(fs.Create("A:X", h), kDriveNotReady);
  EXPECT_EQ(fs.Delete("A:X"), kDriveNotReady);
  EXPECT_EQ(fs.MakeDirectory("A:X"), kDriveNotReady);
  EXPECT_EQ(fs.ChangeDirectory("A:\\"), kDriveNotReady);
  EXPECT_EQ(fs.FindFirst("A:*.*", state, found), kDriveNotReady);
  EXPECT_EQ(fs.FreeSpace(1, bytes), kDriveNotReady);
  EXPECT_EQ(fs.GetCurrentDirectory(1, dir), kDriveNotReady);
  // A label test has no code to return, so a drive that is not ready answers false even to a
  // pattern of wildcards alone.
  EXPECT_FALSE(fs.MatchVolumeLabel(1, Label("???????????")));

  EXPECT_EQ(fs.Open("B:X", h), kInvalidDrive);
  EXPECT_EQ(fs.Create("Q:X", h), kInvalidDrive);
  // A character that is no letter before the colon still counts as a drive, an invalid one, not as
  // part of a file name.
  EXPECT_EQ(fs.Open("1:X", h), kInvalidDrive);
  EXPECT_EQ(fs.ChangeDirectory("B:\\"), kInvalidDrive);
  EXPECT_EQ(fs.MakeDirectory("B:X"), kInvalidDrive);
  EXPECT_EQ(fs.FindFirst("B:*.*", state, found), kInvalidDrive);
  EXPECT_EQ(fs.FreeSpace(2, bytes), kInvalidDrive);
  // Numbers past 26, the one for Z, must be refused before they index the drive table.
  EXPECT_EQ(fs.FreeSpace(27, bytes), kInvalidDrive);
  EXPECT_EQ(fs.GetCurrentDirectory(2, dir), kInvalidDrive);
  EXPECT_FALSE(fs.MatchVolumeLabel(2, Label("???????????")));
  EXPECT_FALSE(fs.MatchVolumeLabel(33, Label("???????????")));

  fs::create_directory(a);  // the diskette is back
  // Readiness is judged at each call, so the drive works again without being mapped or started
  // anew.
  EXPECT_EQ(fs.FreeSpace(1, bytes), kOk);
}

TEST_F(DriveFileSystemTest, FreeSpaceOfAHostDrive) {
  std::uint64_t bytes = 0;
  ASSERT_EQ(fs.FreeSpace(0, bytes), kOk);
  // The figure depends on the host's disk, so no exact value can be expected.
  EXPECT_GT(bytes, 0u);
}

TEST_F(DriveFileSystemTest, CapacityCountsFilesInWholeBlocks) {
  // 2148 bytes: four whole blocks and a remainder, which shows that only the files are rounded up,
  // not the capacity.
  fs.SetCapacity('C', 4 * 512 + 100);
  std::uint64_t bytes = 0;
  ASSERT_EQ(fs.FreeSpace(3, bytes), kOk);
  EXPECT_EQ(bytes, 4u * 512 + 100);
  WriteHostFile(c / "ONE", "1");                                // 1 block
  // A file counts even when DOS cannot see its name and when it lies in a subdirectory. Three
  // blocks are now used: 2148 - 1536 = 612.
  WriteHostFile(c / "SUB" / ".hidden", std::string(513, 'h'));  // 2 blocks, counted too
  ASSERT_EQ(fs.FreeSpace(3, bytes), kOk);
  EXPECT_EQ(bytes, 1u * 512 + 100);
  // Two more blocks make 2560 bytes used, more than the capacity. The free space must stop at 0,
  // since an unsigned difference would wrap to a huge number.
  WriteHostFile(c / "MORE", std::string(1024, 'm'));
  ASSERT_EQ(fs.FreeSpace(3, bytes), kOk);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(DriveFileSystemTest, WritesBeyondCapacityFallShort) {
  // 1836 bytes in all. The other file's single byte takes 512 of them, which leaves 1324: two
  // whole blocks, 1024 bytes, and a rest that no block fits into.
  fs.SetCapacity('C', 3 * 512 + 300);  // room for 3 blocks
  WriteHostFile(c / "OTHER", "o");     // takes one of them
  std::uint16_t h = 0, moved = 0;
  std::uint32_t pos;
  const std::string data(2000, 'd');
  ASSERT_EQ(fs.Create("BIG", h), kOk);
  ASSERT_EQ(fs.Write(h, data.data(), 1000, moved), kOk);
  EXPECT_EQ(moved, 1000);
  ASSERT_EQ(fs.Write(h, data.data(), 1000, moved), kOk);
  // 1000 bytes are in the file already, so 24 fill its second block. A full disk shows as a short
  // count with kOk, not as an error code.
  EXPECT_EQ(moved, 24);  // up to 2 blocks
  ASSERT_EQ(fs.Write(h, data.data(), 10, moved), kOk);
  EXPECT_EQ(moved, 0);
  // Rewriting inside the file always fits; cutting it makes room again.
  ASSERT_EQ(fs.Seek(h, 0, SeekOrigin::kStart, pos), kOk);
  ASSERT_EQ(fs.Write(h, data.data(), 1024, moved), kOk);
  EXPECT_EQ(moved, 1024);
  ASSERT_EQ(fs.Seek(h, 2048, SeekOrigin::kStart, pos), kOk);
  // A length of 2048 would take four blocks where two fit. Setting a length has no count to fall
  // short by, so it fails as a whole and the file keeps its 1024 bytes.
  EXPECT_NE(fs.Write(h, nullptr, 0, moved), kOk);  // growing by setting the length
  EXPECT_EQ(fs::file_size(c / "BIG"), 1024u);
  ASSERT_EQ(fs.Seek(h, 512, SeekOrigin::kStart, pos), kOk);
  ASSERT_EQ(fs.Write(h, nullptr, 0, moved), kOk);
  EXPECT_EQ(fs::file_size(c / "BIG"), 512u);
  // The cut to 512 gave one block back, so the file can grow to two blocks again.
  ASSERT_EQ(fs.Seek(h, 1024, SeekOrigin::kStart, pos), kOk);
  ASSERT_EQ(fs.Write(h, nullptr, 0, moved), kOk);
  EXPECT_EQ(fs::file_size(c / "BIG"), 1024u);
  EXPECT_EQ(fs.Close(h), kOk);
}

TEST_F(DriveFileSystemTest, ModificationTimeSurvivesClose) {
  const std::int64_t stamp = 946684800 + 3661;  // 2000-01-01 01:01:01 UTC
  std::uint16_t h = 0, moved = 0;
  ASSERT_EQ(fs.Create("T", h), kOk);
  ASSERT_EQ(fs.Write(h, "abc", 3, moved), kOk);
  // The time is set after the write, because writing stamps the file with the current time. The
  // check after Close shows that closing does not stamp it again.
  ASSERT_EQ(fs.SetFileTime(h, stamp), kOk);
  std::int64_t seconds = 0;
  ASSERT_EQ(fs.GetFileTime(h, seconds), kOk);
  EXPECT_EQ(seconds, stamp);
  ASSERT_EQ(fs.Close(h), kOk);
  struct stat st;
  ASSERT_EQ(stat((c / "T").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, stamp);
  EXPECT_EQ(fs.SetFileTime(h, stamp), kInvalidHandle);
}

TEST_F(DriveFileSystemTest, SearchesListOrdinaryFilesInNameOrder) {
  for (const char* name : {"zeta.drv", "Alpha.DRV", "MID.DRV", "OTHER.TXT", "B.DRV"}) {
    WriteHostFile(c / name, name);
  }
  // The directory matches the pattern and the label file lies in the searched root, yet neither
  // may appear in the lists below.
  fs::create_directory(c / "DIR.DRV");
  WriteHostFile(c / ".volume-label", "LABEL");
  // Names come back in upper case and are sorted that way, so the order does not depend on the
  // host's spelling or on the order of creation.
  EXPECT_EQ(Find("*.DRV"), (std::vector<std::string>{"ALPHA.DRV", "B.DRV", "MID.DRV", "ZETA.DRV"}));
  EXPECT_EQ(Find("C:\\*.*"),
            (std::vector<std::string>{"ALPHA.DRV", "B.DRV", "MID.DRV", "OTHER.TXT", "ZETA.DRV"}));

  // Two searches side by side, each going on from where it stood.
  SearchState s1{}, s2{};
  FoundFile f;
  ASSERT_EQ(fs.FindFirst("*.DRV", s1, f), kOk);
  EXPECT_EQ(f.name, "ALPHA.DRV");
  // Each file holds its own name as its contents, so "Alpha.DRV" is 9 bytes long.
  EXPECT_EQ(f.size, 9u);
  EXPECT_EQ(f.attribute, 0);
  ASSERT_EQ(fs.FindFirst("*.TXT", s2, f), kOk);
  EXPECT_EQ(f.name, "OTHER.TXT");
  ASSERT_EQ(fs.FindNext(s1, f), kOk);
  EXPECT_EQ(f.name, "B.DRV");
  EXPECT_EQ(fs.FindNext(s2, f), kNoMoreFiles);
  // Taken while the search stands at B.DRV. The original then moves on to MID.DRV, and the copy
  // must find it too, so the place has to live in the record and not in the file system.
  const SearchState copy = s1;
  ASSERT_EQ(fs.FindNext(s1, f), kOk);
  EXPECT_EQ(f.name, "MID.DRV");
  SearchState again = copy;  // a copy of the record goes on from its own place
  ASSERT_EQ(fs.FindNext(again, f), kOk);
  EXPECT_EQ(f.name, "MID.DRV");

  SearchState none{};
  // A record that no FindFirst has filled in ends the search quietly instead of continuing some
  // other one.
  EXPECT_EQ(fs.FindNext(none, f), kNoMoreFiles);
  EXPECT_EQ(fs.FindFirst("*.XYZ", none, f), kNoMoreFiles);
  EXPECT_EQ(fs.FindFirst("NODIR\\*.*", none, f), kPathNotFound);
  EXPECT_EQ(fs.FindFirst("OTHER.TXT\\*.*", none, f), kPathNotFound);
}

TEST_F(DriveFileSystemTest, SearchInASubdirectoryAndOnAnotherDrive) {
  WriteHostFile(c / "Sub" / "IN.SUB", "");
  WriteHostFile(a / "ON.A", "");
  EXPECT_EQ(Find("SUB\\*.*"), std::vector<std::string>{"IN.SUB"});
  EXPECT_EQ(Find("A:*.*"), std::vector<std::string>{"ON.A"});
  ASSERT_EQ(fs.ChangeDirectory("SUB"), kOk);
  EXPECT_EQ(Find("*.*"), std::vector<std::string>{"IN.SUB"});
  // The parent is now C's root, which holds only the directory Sub, and directories are not
  // listed.
  EXPECT_EQ(Find("..\\*.*"), std::vector<std::string>{});
}

TEST(DriveFileSystemStart, StartDriveAndDirectories) {
  qel::test::TempDir tmp;
  const fs::path work = tmp.path() / "c" / "PROJ" / "Tools";
  fs::create_directories(work);
  fs::create_directories(tmp.path() / "a");
  fs::create_directories(tmp.path() / "c" / "Src" / "Deep");
  fs::create_directories(tmp.path() / "c" / "long directory");
  // The drive column counts from 0 for A, as CurrentDrive does.
  const struct {
    const char* name;
    std::optional<char> start;
    fs::path working;
    int drive;
    std::string directory;
  } cases[] = {
      {"start letter", 'a', work, 0, ""},
      {"working directory inside a drive", std::nullopt, tmp.path() / "c" / "Src" / "Deep", 3,
       "SRC\\DEEP"},
      {"working directory is a root", std::nullopt, tmp.path() / "c", 3, ""},
      {"nested root wins", std::nullopt, work, 4, "TOOLS"},
      {"not a DOS name", std::nullopt, tmp.path() / "c" / "long directory", 3, ""},
      {"outside every drive", std::nullopt, tmp.path(), 0, ""},
      {"unmapped start letter", 'q', tmp.path(), 0, ""},
  };
  // Each row starts from a new drive table, since Start changes the current drive and directories.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriveFileSystem fs;
    // E's root lies inside D's, so PROJ\Tools can be reached through both; the deeper root wins
    // and leaves the shorter path, TOOLS on E. A is added last, so its choice for a directory
    // outside every drive follows the letter and not the order of adding.
    fs.AddMedium('D', (tmp.path() / "c").string());
    fs.AddMedium('E', (tmp.path() / "c" / "PROJ").string());
    fs.AddMedium('A', (tmp.path() / "a").string());
    fs.Start(c.start, c.working.string());
    EXPECT_EQ(fs.CurrentDrive(), c.drive);
    std::string dir = "?";
    ASSERT_EQ(fs.GetCurrentDirectory(0, dir), kOk);
    EXPECT_EQ(dir, c.directory);
  }
}

TEST(DriveFileSystemStart, WithoutDrivesCIsTheWorkingDirectory) {
  qel::test::TempDir tmp;
  DriveFileSystem fs;
  // No medium has been added before this call, which is what makes drive C out of the working
  // directory.
  fs.Start(std::nullopt, tmp.path().string());
  EXPECT_TRUE(fs.IsMapped('C'));
  EXPECT_TRUE(fs.IsMapped('c'));
  EXPECT_FALSE(fs.IsMapped('A'));
  EXPECT_EQ(fs.CurrentDrive(), 2);
  std::uint16_t h = 0;
  ASSERT_EQ(fs.Create("HERE.TXT", h), kOk);
  EXPECT_EQ(fs.Close(h), kOk);
  EXPECT_TRUE(fs::exists(tmp.path() / "HERE.TXT"));
}

// Volume labels: the first line of .volume-label in a medium's root.
TEST_F(DriveFileSystemTest, VolumeLabels) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // nullopt: no label file
    const char* asked;
    bool matches;
  } cases[] = {
      {"exact", "DISK1\n", "DISK1", true},
      {"another label", "DISK1\n", "DISK2", false},
      {"case counts", "disk1", "DISK1", false},
      {"no line end", "DISK1", "DISK1", true},
      {"CR LF", "DISK1\r\nsecond line", "DISK1", true},
      {"only the first line", "DISK1\nDISK2\n", "DISK2", false},
      {"wildcard", "DISK7", "DISK?", true},
      {"wildcard over padding", "DISK", "DISK?", true},
      {"all wild", "ANYTHING", "???????????", true},
      {"shorter asked", "DISK12", "DISK1", false},
      {"eleven characters", "ABCDEFGHIJK", "ABCDEFGHIJK", true},
      {"eleventh differs", "ABCDEFGHIJK", "ABCDEFGHIJX", false},
      {"beyond eleven ignored", "ABCDEFGHIJKLMN", "ABCDEFGHIJK", true},
      {"inner space and period", "PROD 1.A", "PROD 1.A", true},
      {"inner space differs", "PROD 1.A", "PROD1.A", false},
      {"no label file", std::nullopt, "DISK1", false},
      {"no label, blanks asked", std::nullopt, "", false},
      {"empty label file", "", "", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The label file of the row before has to go, or the rows without one would test the old
    // label.
    fs::remove(a / ".volume-label");
    if (row.file) WriteHostFile(a / ".volume-label", *row.file);
    // Both sides are compared over all 11 bytes, blanks included. So "DISK?" matches "DISK", the
    // wildcard taking the fifth, blank place, but "DISK1" does not match "DISK12", whose sixth
    // character meets a blank.
    EXPECT_EQ(fs.MatchVolumeLabel(1, Label(row.asked)), row.matches);
  }
  // A pipe of that name is no label, and the test does not wait for it.
  fs::remove(a / ".volume-label");
  // Opening a pipe for reading waits until someone opens it for writing, which nobody does here,
  // so a label reader that opened it in the plain way would hang the test.
  ASSERT_EQ(mkfifo((a / ".volume-label").c_str(), 0644), 0);
  EXPECT_FALSE(fs.MatchVolumeLabel(1, Label("DISK1")));
}

TEST(DriveFileSystemChanger, LabelTestInsertsTheMediumThatCarriesIt) {
  TestMachine m;
  // Three media for one letter, put in the changer in this order; the first is in the drive at
  // start and the third has no label.
  const fs::path d1 = m.MapDrive('A', "1");
  const fs::path d2 = m.MapDrive('A', "2");
  const fs::path d3 = m.MapDrive('A', "3");
  m.MapDrive('C');
  WriteHostFile(d1 / ".volume-label", "DISK1");
  WriteHostFile(d2 / ".volume-label", "DISK2");
  WriteHostFile(d2 / "ON2.TXT", "");
  m.Start('C');
  DriveFileSystem& fs = m.files;
  ASSERT_EQ(fs.ChangeDirectory("A:\\"), kOk);
  EXPECT_TRUE(fs.MatchVolumeLabel(1, Label("DISK1")));
  // No medium carries this label, so the first one stays in the drive; the failed open below shows
  // that the second was not left in it by the search.
  EXPECT_FALSE(fs.MatchVolumeLabel(1, Label("DISK9")));
  std::uint16_t h = 0;
  EXPECT_EQ(fs.Open("A:ON2.TXT", h), kFileNotFound);
  // The test succeeds by changing the medium: the same open that just failed now finds its file.
  EXPECT_TRUE(fs.MatchVolumeLabel(1, Label("DISK2")));
  ASSERT_EQ(fs.Open("A:ON2.TXT", h), kOk);
  EXPECT_EQ(fs.Close(h), kOk);
  // Replacing the label file is changing the diskette.
  WriteHostFile(d2 / ".volume-label", "DISK2B");
  // The label is read again at each test, so the old one is no longer found on any medium, not
  // even on the one in the drive.
  EXPECT_FALSE(fs.MatchVolumeLabel(1, Label("DISK2")));
  EXPECT_TRUE(fs.MatchVolumeLabel(1, Label("DISK2B")));
  // The next medium of every changer; drives with one medium stay.
  fs.ChangeMedia();  // 3, which has no label
  // The third medium's directory exists, so the drive is ready and only the file is missing.
  EXPECT_EQ(fs.Open("A:ON2.TXT", h), kFileNotFound);
  WriteHostFile(d3 / "ON3.TXT", "");
  ASSERT_EQ(fs.Open("A:ON3.TXT", h), kOk);
  EXPECT_EQ(fs.Close(h), kOk);
  // After the last medium the changer goes round to the first.
  fs.ChangeMedia();  // back to 1
  WriteHostFile(d1 / "ON1.TXT", "");
  ASSERT_EQ(fs.Open("A:ON1.TXT", h), kOk);
  EXPECT_EQ(fs.Close(h), kOk);
}

TEST(DriveFileSystemChanger, AChangedMediumStartsAtItsRoot) {
  TestMachine m;
  const fs::path d1 = m.MapDrive('A', "1");
  const fs::path d2 = m.MapDrive('A', "2");
  // Both media have a SUB, so a directory kept across the change would still be valid. The empty
  // result therefore shows that inserting a medium clears it.
  fs::create_directories(d1 / "SUB");
  fs::create_directories(d2 / "SUB");
  m.Start('A');
  ASSERT_EQ(m.files.ChangeDirectory("SUB"), kOk);
  m.files.ChangeMedia();
  std::string dir = "?";
  ASSERT_EQ(m.files.GetCurrentDirectory(1, dir), kOk);
  EXPECT_EQ(dir, "");
}

}  // namespace
}  // namespace host
