// The dry run's file system: every call answers as after the run's
// changes, and the real drives stay byte for byte as they were.
#include "platform/linux/dry_run_file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/fat_tools.h"
#include "tests/test_support.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using qel::test::ReadHostFile;
using qel::test::TempDir;
using qel::test::WriteHostFile;

// Every file under a directory with its bytes, and every directory.
std::map<std::string, std::string> Tree(const fs::path& root) {
  // The map is keyed by path relative to the root, so two snapshots compare equal whatever order
  // the iterator walks in. A directory gets a fixed marker as its value, so an empty one that was
  // added or lost shows up as well.
  std::map<std::string, std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(item.path(), root).string();
    tree[name] = item.is_directory() ? "(directory)" : ReadHostFile(item.path());
  }
  return tree;
}

// Each test drives a dry run laid over a real host directory that serves as drive C, and the tree
// is compared before and after. The members depend on their order: c_ is built from dir_, and dry_
// keeps working through drives_, so each must be declared after what it uses.
class DryRunFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteHostFile(c_ / "OLD.TXT", "old bytes");
    WriteHostFile(c_ / "SUB" / "KEEP.TXT", "kept");
    drives_.AddMedium('C', c_.string());
    drives_.Start('C', "");
    // The snapshot has to come after the two files are written, or they would count as changes in
    // TearDown.
    before_ = Tree(c_);
  }
  // GoogleTest runs this even when an ASSERT has ended the test body early, so a failing test
  // still has its drive compared.
  void TearDown() override { EXPECT_EQ(Tree(c_), before_) << "the real drive is unchanged"; }

  // Reads through a handle of its own, from the start of the file, and returns at most 4096 bytes;
  // a longer file would come back cut. The checks are EXPECT because ASSERT can only be used in a
  // function that returns void.
  std::string Read(std::string_view path) {
    std::uint16_t h = 0;
    EXPECT_EQ(dry_.Open(path, h), kOk) << path;
    std::string bytes(4096, '\0');
    std::uint16_t moved = 0;
    EXPECT_EQ(dry_.Read(h, bytes.data(), 4096, moved), kOk);
    EXPECT_EQ(dry_.Close(h), kOk);
    bytes.resize(moved);
    return bytes;
  }
  // A failed ASSERT here leaves only this helper and the calling test goes on. The count is 16
  // bits wide, so one call can pass at most 65535 bytes.
  void Write(std::uint16_t h, std::string_view bytes) {
    std::uint16_t moved = 0;
    ASSERT_EQ(dry_.Write(h, bytes.data(), static_cast<std::uint16_t>(bytes.size()), moved), kOk);
    ASSERT_EQ(moved, bytes.size());
  }
  // Gives each match as "NAME size". Any code but kOk ends the loop, so a search that fails looks
  // the same as one that has run out of matches.
  std::vector<std::string> List(std::string_view pattern) {
    std::vector<std::string> names;
    SearchState state{};
    FoundFile found;
    for (std::uint16_t rc = dry_.FindFirst(pattern, state, found); rc == kOk;
         rc = dry_.FindNext(state, found)) {
      names.push_back(found.name + " " + std::to_string(found.size));
    }
    return names;
  }

  TempDir dir_;
  fs::path c_ = dir_.path() / "C";
  DriveFileSystem drives_;
  // No drive is named writable, yet the tests can write to C: that list concerns images, and C is
  // a host directory here.
  DryRunFileSystem dry_{drives_, {}};
  std::map<std::string, std::string> before_;
};

TEST_F(DryRunFileSystemTest, FilesAreMadeWrittenReplacedAndRemovedApartFromTheDrive) {
  std::uint16_t h = 0;
  ASSERT_EQ(dry_.Create("NEW.TXT", h), kOk);
  Write(h, "hello, ");
  Write(h, "world");
  std::uint32_t at = 0;
  ASSERT_EQ(dry_.Seek(h, 0, SeekOrigin::kStart, at), kOk);
  // One byte over the "h" leaves the other eleven as they were, so the file stays 12 bytes long.
  Write(h, "J");
  ASSERT_EQ(dry_.Close(h), kOk);
  EXPECT_EQ(Read("c:new.txt"), "Jello, world");

  // A real file: its bytes show through what is written over them; cut
  // short and grown again it reads as zeros beyond the cut.
  ASSERT_EQ(dry_.Open("OLD.TXT", h), kOk);
  ASSERT_EQ(dry_.Seek(h, 4, SeekOrigin::kStart, at), kOk);
  Write(h, "B");
  ASSERT_EQ(dry_.Close(h), kOk);
  EXPECT_EQ(Read("OLD.TXT"), "old Bytes");
  ASSERT_EQ(dry_.Open("OLD.TXT", h), kOk);
  ASSERT_EQ(dry_.Seek(h, 3, SeekOrigin::kStart, at), kOk);
  std::uint16_t moved = 0;
  // A write of zero bytes sets the file's end at the current position: at 3 it cuts "old Bytes" to
  // "old", and at 5 below it grows the file by two bytes.
  ASSERT_EQ(dry_.Write(h, "", 0, moved), kOk);
  ASSERT_EQ(dry_.Seek(h, 5, SeekOrigin::kStart, at), kOk);
  ASSERT_EQ(dry_.Write(h, "", 0, moved), kOk);
  ASSERT_EQ(dry_.Close(h), kOk);
  // The length is given because a string built from the literal alone would stop at the first zero
  // byte.
  EXPECT_EQ(Read("OLD.TXT"), std::string("old\0\0", 5));

  // A rename replaces in one step; a removed file is gone.
  ASSERT_EQ(dry_.Rename("NEW.TXT", "\\SUB\\KEEP.TXT"), kOk);
  EXPECT_EQ(dry_.Open("NEW.TXT", h), kFileNotFound);
  EXPECT_EQ(Read("SUB\\KEEP.TXT"), "Jello, world");
  ASSERT_EQ(dry_.Delete("OLD.TXT"), kOk);
  EXPECT_EQ(dry_.Open("OLD.TXT", h), kFileNotFound);
  EXPECT_EQ(dry_.Delete("OLD.TXT"), kFileNotFound);
  ASSERT_EQ(dry_.Create("OLD.TXT", h), kOk);
  ASSERT_EQ(dry_.Close(h), kOk);
  EXPECT_EQ(Read("OLD.TXT"), "");

  const std::vector<DryRunFileSystem::Change> changes = dry_.Changes();
  // NEW.TXT is not among the changes: it was not on the drive before and is gone again after the
  // rename.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].path, "C:\\OLD.TXT");
  // Deleted and then created anew, the file counts as replaced, since the real drive still holds
  // one of that name.
  EXPECT_EQ(changes[0].action, "replaced");
  EXPECT_EQ(changes[0].bytes, 0u);
  EXPECT_EQ(changes[0].host, (c_ / "OLD.TXT").string());
  EXPECT_EQ(changes[1].path, "C:\\SUB\\KEEP.TXT");
  EXPECT_EQ(changes[1].action, "replaced");
  EXPECT_EQ(changes[1].bytes, 12u);
}

TEST_F(DryRunFileSystemTest, ANewDirectoryIsEnteredAndListed) {
  ASSERT_EQ(dry_.MakeDirectory("C:\\QEL"), kOk);
  EXPECT_EQ(dry_.MakeDirectory("C:\\QEL"), kAccessDenied);
  EXPECT_EQ(dry_.MakeDirectory("C:\\NO\\QEL"), kPathNotFound);
  ASSERT_EQ(dry_.ChangeDirectory("C:\\QEL"), kOk);
  std::string current;
  // Drive 0 stands for the current drive and 3, further down, for C. The directory comes back
  // without its leading backslash.
  ASSERT_EQ(dry_.GetCurrentDirectory(0, current), kOk);
  EXPECT_EQ(current, "QEL");
  std::uint16_t h = 0;
  ASSERT_EQ(dry_.Create("B.TXT", h), kOk);
  Write(h, "bb");
  ASSERT_EQ(dry_.Close(h), kOk);
  ASSERT_EQ(dry_.Create("A.TXT", h), kOk);
  ASSERT_EQ(dry_.Close(h), kOk);
  // B.TXT was created first, yet A.TXT is listed before it.
  EXPECT_EQ(List("*.TXT"), (std::vector<std::string>{"A.TXT 0", "B.TXT 2"}));
  // The directories QEL and SUB match the pattern too but are not returned.
  EXPECT_EQ(List("C:\\*.*"), (std::vector<std::string>{"OLD.TXT 9"}));
  std::string real;
  ASSERT_EQ(dry_.RealPath("b.txt", real), kOk);
  EXPECT_EQ(real, "C:\\QEL\\B.TXT");
  ASSERT_EQ(dry_.ChangeDirectory("\\SUB"), kOk);
  ASSERT_EQ(dry_.GetCurrentDirectory(3, current), kOk);
  EXPECT_EQ(current, "SUB");
  EXPECT_EQ(List("*.*"), (std::vector<std::string>{"KEEP.TXT 4"}));
  EXPECT_EQ(dry_.Changes().front().action, "directory");
}

// Free space is what the changes leave, in whole blocks; a write beyond it
// falls short, and the most the changes took is kept.
TEST_F(DryRunFileSystemTest, FreeSpaceIsWhatTheChangesLeave) {
  // This drive system lies over the same directory, so TearDown also covers what is done through
  // it.
  DriveFileSystem small;
  small.AddMedium('C', c_.string());
  small.SetCapacity('C', 4096);
  small.Start('C', "");
  DryRunFileSystem dry(small, {});
  std::uint64_t free_bytes = 0;
  ASSERT_EQ(dry.FreeSpace(0, free_bytes), kOk);
  EXPECT_EQ(free_bytes, 4096u - 1024u);  // two files of a block each
  std::uint16_t h = 0;
  ASSERT_EQ(dry.Create("BIG.DAT", h), kOk);
  const std::string block(1000, 'x');
  std::uint16_t moved = 0;
  ASSERT_EQ(dry.Write(h, block.data(), 1000, moved), kOk);
  ASSERT_EQ(dry.FreeSpace(0, free_bytes), kOk);
  // 1000 bytes take two blocks of 512, which is 1024.
  EXPECT_EQ(free_bytes, 3072u - 1024u);
  ASSERT_EQ(dry.Write(h, block.data(), 1000, moved), kOk);
  ASSERT_EQ(dry.Write(h, block.data(), 1000, moved), kOk);
  EXPECT_EQ(moved, 1000u);
  ASSERT_EQ(dry.Write(h, block.data(), 1000, moved), kOk);
  // Three writes make 3000 bytes in six blocks, or 3072, which is all the room there was. Only the
  // 72 bytes left in the last block can still be filled, and the call returns kOk all the same.
  EXPECT_EQ(moved, 72u) << "the write falls short at the capacity";
  ASSERT_EQ(dry.Close(h), kOk);
  ASSERT_EQ(dry.Delete("BIG.DAT"), kOk);
  const std::vector<DryRunFileSystem::Space> spaces = dry.Spaces();
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].letter, 'C');
  // The peak outlives the deletion, while the net change falls back to 0.
  EXPECT_EQ(spaces[0].needed, 3072);
  EXPECT_EQ(spaces[0].change, 0);
  EXPECT_EQ(spaces[0].free, 3072u);
}

TEST_F(DryRunFileSystemTest, OneFileIsTheSameFileWhateverLeadsToIt) {
  std::uint16_t h = 0;
  ASSERT_EQ(dry_.Open("OLD.TXT", h), kOk);
  EXPECT_TRUE(dry_.SameFileAsOpen(h, "C:\\old.txt"));
  EXPECT_FALSE(dry_.SameFileAsOpen(h, "SUB\\KEEP.TXT"));
  Write(h, "n");
  // The file has been written to by now, and both spellings must still lead to one file.
  EXPECT_TRUE(dry_.SameFile("OLD.TXT", "\\OLD.TXT"));
  ASSERT_EQ(dry_.Close(h), kOk);
  ASSERT_EQ(dry_.Create("NEW.TXT", h), kOk);
  EXPECT_TRUE(dry_.SameFileAsOpen(h, "NEW.TXT"));
  EXPECT_FALSE(dry_.SameFileAsOpen(h, "OLD.TXT"));
  FileIdentity made, other;
  ASSERT_EQ(dry_.Identify(h, made), kOk);
  ASSERT_EQ(dry_.Close(h), kOk);
  ASSERT_EQ(dry_.Open("OLD.TXT", h), kOk);
  ASSERT_EQ(dry_.Identify(h, other), kOk);
  EXPECT_FALSE(made == other);
  ASSERT_EQ(dry_.Close(h), kOk);
}

// An image is written only where the real run could: on a drive that
// --writable names; elsewhere it is write-protected. The image stays byte
// for byte as it was, and no journal is made beside it.
TEST(DryRunImageTest, AnImageIsWrittenOnlyWhereTheRealRunMayWriteIt) {
  SKIP_WITHOUT_TOOLS();
  TempDir dir;
  const fs::path image = dir.path() / "hd.img";
  qel::test::FatTools tools(image);
  tools.Format(1440, "HD");
  tools.Put("OLD.TXT", "old", 1700000000);
  const std::string before = ReadHostFile(image);
  // Each pass builds its own file systems over the same image, so OLD.TXT is there to delete in
  // the second pass as well.
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable);
    DriveFileSystem drives;
    drives.AddMedium('C', image.string());
    drives.Start('C', "");
    DryRunFileSystem dry(drives, writable ? std::vector<char>{'C'} : std::vector<char>{});
    std::uint16_t h = 0;
    // The refusal comes at Create, before any byte is written.
    ASSERT_EQ(dry.Create("NEW.TXT", h), writable ? kOk : kWriteProtected);
    if (writable) {
      std::uint16_t moved = 0;
      ASSERT_EQ(dry.Write(h, "new", 3, moved), kOk);
      ASSERT_EQ(dry.Close(h), kOk);
      ASSERT_EQ(dry.Open("NEW.TXT", h), kOk);
      char bytes[3];
      ASSERT_EQ(dry.Read(h, bytes, 3, moved), kOk);
      EXPECT_EQ(std::string(bytes, moved), "new");
      ASSERT_EQ(dry.Close(h), kOk);
      EXPECT_EQ(dry.FlushAll(), kOk);
    }
    EXPECT_EQ(dry.MakeDirectory("QEL"), writable ? kOk : kWriteProtected);
    EXPECT_EQ(dry.Delete("OLD.TXT"), writable ? kOk : kWriteProtected);
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing both images in full.
  EXPECT_TRUE(ReadHostFile(image) == before);
  EXPECT_FALSE(fs::exists(dir.path() / "hd.img.undo"));
}

}  // namespace
}  // namespace host
