// The host directory as a medium where the host's permissions and
// durability matter: directories walked with search permission alone, and
// every directory change made durable before the drives report their work
// done.
#include "platform/linux/directory_medium.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/drive_file_system.h"
#include "tests/test_support.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using qel::test::AsUnprivilegedUser;
using qel::test::OpenToEveryone;
using qel::test::ReadHostFile;
using qel::test::TempDir;
using qel::test::WriteHostFile;

// Writes bytes into a new file through the drive; "" or what failed.
std::string Put(FileSystem& files, std::string_view path, std::string_view bytes) {
  std::uint16_t h = 0, moved = 0;
  if (files.Create(path, h) != kOk) return std::string(path) + ": not created";
  const std::uint16_t rc =
      files.Write(h, bytes.data(), static_cast<std::uint16_t>(bytes.size()), moved);
  const std::uint16_t flushed = files.Flush(h);
  files.Close(h);
  if (rc != kOk || moved != bytes.size()) return std::string(path) + ": not written";
  if (flushed != kOk) return std::string(path) + ": not flushed";
  return "";
}

// A directory with search permission but none to read (0333) is entered,
// and its files opened, made and removed, by a user that cannot list it:
// the walk holds the directories on its way as paths.
TEST(DirectoryMediumTest, ADirectoryWithSearchPermissionAloneIsEntered) {
  TempDir dir;
  const fs::path root = dir.path() / "C";
  fs::create_directories(root / "ONLYX" / "INNER");
  WriteHostFile(root / "ONLYX" / "OLD.TXT", "old");
  fs::permissions(root / "ONLYX" / "OLD.TXT", fs::perms::all);
  fs::permissions(root / "ONLYX" / "INNER", fs::perms::all);
  fs::permissions(root / "ONLYX", fs::perms::owner_write | fs::perms::owner_exec |
                                      fs::perms::group_write | fs::perms::group_exec |
                                      fs::perms::others_write | fs::perms::others_exec);
  fs::permissions(root, fs::perms::all);
  OpenToEveryone(root);
  const std::string result = AsUnprivilegedUser([&]() -> std::string {
    DriveFileSystem files;
    files.AddMedium('C', root.string());
    files.Start('C', root.string());
    if (files.ChangeDirectory("C:\\ONLYX") != kOk) return "not entered";
    if (files.ChangeDirectory("C:\\ONLYX\\INNER") != kOk) return "not entered on the way";
    if (files.ChangeDirectory("C:\\ONLYX") != kOk) return "not entered again";
    std::uint16_t h = 0;
    if (files.Open("OLD.TXT", h) != kOk) return "its file not opened";
    char bytes[3];
    std::uint16_t moved = 0;
    if (files.Read(h, bytes, 3, moved) != kOk || std::string(bytes, moved) != "old") {
      return "its file not read";
    }
    files.Close(h);
    if (const std::string put = Put(files, "NEW.TXT", "new"); !put.empty()) return put;
    if (files.Rename("NEW.TXT", "OLD.TXT") != kOk) return "not renamed";
    if (files.MakeDirectory("SUB") != kOk) return "no directory made";
    if (files.Delete("OLD.TXT") != kOk) return "not removed";
    if (files.FlushAll() != kOk) return "its changes not made durable";
    return "";
  });
  EXPECT_EQ(result, "");
  fs::permissions(root / "ONLYX", fs::perms::owner_all, fs::perm_options::add);
  EXPECT_FALSE(fs::exists(root / "ONLYX" / "OLD.TXT"));
  EXPECT_TRUE(fs::is_directory(root / "ONLYX" / "SUB"));
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// The device and inode of a host directory, as a sync names it.
std::pair<std::uint64_t, std::uint64_t> DirectoryKey(const fs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Every directory change is synced in its directory before its call
// returns (a new directory in its parent), a new file's entry at its
// flush; a sync that fails leaves the change done and makes the drives'
// next FlushAll a write fault (a flush reports it itself), so that nothing
// that may not last is reported done.
TEST(DirectoryMediumTest, EveryDirectoryChangeIsSyncedAndAFailedSyncIsAWriteFault) {
  struct Change {
    const char* name;
    std::function<std::uint16_t(FileSystem&)> make;
    const char* directory;  // where the sync must happen, under the root
    bool reported_by_the_call;
  };
  const Change changes[] = {
      {"a new directory", [](FileSystem& f) { return f.MakeDirectory("C:\\D\\NEW"); }, "D", false},
      {"a removal", [](FileSystem& f) { return f.Delete("C:\\D\\OLD.TXT"); }, "D", false},
      {"a rename", [](FileSystem& f) { return f.Rename("C:\\D\\OLD.TXT", "C:\\D\\TO.TXT"); }, "D",
       false},
      {"a create, at its flush",
       [](FileSystem& f) {
         std::uint16_t h = 0;
         if (const std::uint16_t rc = f.Create("C:\\D\\MADE.TXT", h)) return rc;
         const std::uint16_t rc = f.Flush(h);
         f.Close(h);
         return rc;
       },
       "D", true},
  };
  for (const Change& c : changes) {
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fails ? ", its sync failing" : ""));
      TempDir dir;
      const fs::path root = dir.path() / "C";
      fs::create_directories(root / "D");
      WriteHostFile(root / "D" / "OLD.TXT", "old");
      DriveFileSystem files;
      files.AddMedium('C', root.string());
      files.Start('C', root.string());
      std::vector<std::pair<std::uint64_t, std::uint64_t>> synced;
      files.SetDirectorySyncHook([&](int d, const std::function<int()>& host_sync) {
        struct stat st;
        if (fstat(d, &st) == 0) synced.emplace_back(st.st_dev, st.st_ino);
        return fails ? EIO : host_sync();
      });
      const std::uint16_t rc = c.make(files);
      EXPECT_EQ(rc, fails && c.reported_by_the_call ? kWriteFault : kOk);
      EXPECT_NE(std::find(synced.begin(), synced.end(), DirectoryKey(root / c.directory)),
                synced.end());
      EXPECT_EQ(files.FlushAll(), fails && !c.reported_by_the_call ? kWriteFault : kOk);
      EXPECT_EQ(files.FlushAll(), kOk);  // reported once
    }
  }
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// Only another holder is a sharing violation; every other reason a lock
// fails for is a medium that cannot lock, which callers go on without.
TEST(DirectoryMediumTest, OnlyAnotherHolderIsASharingViolation) {
  const struct {
    int error;
    std::uint16_t code;
  } cases[] = {
      {EWOULDBLOCK, kSharingViolation}, {EBADF, kInvalidFunction},      {ENOLCK, kInvalidFunction},
      {EINVAL, kInvalidFunction},       {EOPNOTSUPP, kInvalidFunction}, {EACCES, kInvalidFunction},
  };
  for (const auto& c : cases) EXPECT_EQ(LockFailureCode(c.error), c.code) << c.error;
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// Reads a file through the drive; nullopt when it does not open.
std::optional<std::string> Get(FileSystem& files, std::string_view path) {
  std::uint16_t h = 0;
  if (files.Open(path, h) != kOk) return std::nullopt;
  std::string bytes(4096, '\0');
  std::uint16_t moved = 0;
  files.Read(h, bytes.data(), static_cast<std::uint16_t>(bytes.size()), moved);
  files.Close(h);
  bytes.resize(moved);
  return bytes;
}

class OwnFilesTest : public ::testing::Test {
 protected:
  OwnFilesTest() {
    root = dir.path() / "C";
    fs::create_directories(root / "Q");
    files.AddMedium('C', root.string());
    files.Start('C', root.string());
  }
  // The host names of a directory.
  std::vector<std::string> HostNames(const fs::path& at) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(at)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir;
  fs::path root;
  DriveFileSystem files;
};

// On a host directory the utility's own files have hidden host names beside
// the file they belong to, which DOS never sees: a file of the user's under
// the DOS names the utility once used is never touched, and a search never
// finds an own file.
TEST_F(OwnFilesTest, OwnFilesHaveHostNamesNoDosNameCanBe) {
  WriteHostFile(root / "Q" / "QELLIB.LIB", "library");
  WriteHostFile(root / "Q" / "QELLIB.JNL", "the user's");
  WriteHostFile(root / "Q" / "QELCOPY.$$$", "the user's too");
  EXPECT_TRUE(files.OwnNamesArePrivate("C:\\Q\\QELLIB.LIB"));
  const struct {
    OwnFile kind;
    int number;
    const char* host;
  } cases[] = {
      {OwnFile::kJournal, 0, ".QELLIB.LIB.qel-journal"},
      {OwnFile::kJournal, 3, ".QELLIB.LIB.qel-journal3"},
      {OwnFile::kCopy, 0, ".QELLIB.LIB.qel-copy"},
      {OwnFile::kNewLibrary, 0, ".QELLIB.LIB.qel-new"},
      {OwnFile::kAside, 12, ".QELLIB.LIB.qel-aside12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string own = OwnFilePath("C:\\Q\\qellib.lib", c.kind, c.number);
    EXPECT_EQ(Get(files, own), std::nullopt);
    EXPECT_EQ(Put(files, own, c.host), "");
    EXPECT_EQ(ReadHostFile(root / "Q" / c.host), c.host);
    EXPECT_EQ(Get(files, own), c.host);
    // Made again, it is replaced: the name is the utility's alone.
    EXPECT_EQ(Put(files, own, "again"), "");
    EXPECT_EQ(Get(files, own), "again");
    std::string real;
    EXPECT_EQ(files.RealPath(own, real), kOk);
    EXPECT_EQ(real, "C:\\Q\\QELLIB.LIB|" + std::string(1, static_cast<char>(c.kind)) +
                        (c.number ? std::to_string(c.number) : ""));
    EXPECT_EQ(files.Delete(own), kOk);
    EXPECT_FALSE(fs::exists(root / "Q" / c.host));
  }
  // A temporary takes the file's name in one step.
  EXPECT_EQ(Put(files, OwnFilePath("C:\\Q\\NEW.TXT", OwnFile::kCopy), "copied"), "");
  SearchState state{};
  FoundFile found;
  std::vector<std::string> seen;
  for (std::uint16_t rc = files.FindFirst("C:\\Q\\*.*", state, found); rc == kOk;
       rc = files.FindNext(state, found)) {
    seen.push_back(found.name);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"QELCOPY.$$$", "QELLIB.JNL", "QELLIB.LIB"}));
  EXPECT_EQ(files.Rename(OwnFilePath("C:\\Q\\NEW.TXT", OwnFile::kCopy), "C:\\Q\\NEW.TXT"), kOk);
  EXPECT_EQ(ReadHostFile(root / "Q" / "NEW.TXT"), "copied");
  EXPECT_EQ(ReadHostFile(root / "Q" / "QELLIB.JNL"), "the user's");
  EXPECT_EQ(ReadHostFile(root / "Q" / "QELCOPY.$$$"), "the user's too");
  EXPECT_EQ(HostNames(root / "Q"),
            (std::vector<std::string>{"NEW.TXT", "QELCOPY.$$$", "QELLIB.JNL", "QELLIB.LIB"}));
  // No directory is made, entered or found under an own name.
  EXPECT_EQ(files.MakeDirectory(OwnFilePath("C:\\Q\\SUB", OwnFile::kCopy)), kAccessDenied);
  fs::create_directory(root / "Q" / ".SUB.qel-copy");
  EXPECT_NE(files.ChangeDirectory(OwnFilePath("C:\\Q\\SUB", OwnFile::kCopy)), kOk);
}

// A journal lies beside the file its library's name leads to, named from
// that file's host name whatever it is; a temporary beside the name it is
// to replace.
TEST_F(OwnFilesTest, AJournalLiesBesideTheRealFileATemporaryBesideTheName) {
  fs::create_directories(root / "long directory");
  WriteHostFile(root / "long directory" / "the library of the product.bin", "library");
  fs::create_symlink("../long directory/the library of the product.bin", root / "Q" / "QELLIB.LIB");
  EXPECT_EQ(Put(files, "C:\\Q\\QELLIB.LIB|J", "journal"), "");
  EXPECT_EQ(Put(files, "C:\\Q\\QELLIB.LIB|N", "new"), "");
  EXPECT_EQ(ReadHostFile(root / "long directory" / ".the library of the product.bin.qel-journal"),
            "journal");
  EXPECT_EQ(ReadHostFile(root / "Q" / ".QELLIB.LIB.qel-new"), "new");
}

// A file of several names keeps where its journal lies: a change through
// any of its names finds the one journal, and its removal lets the file
// forget it.
TEST_F(OwnFilesTest, AFileOfSeveralNamesFindsItsOneJournalThroughEachName) {
  fs::create_directories(root / "R");
  WriteHostFile(root / "Q" / "QELLIB.LIB", "library");
  fs::create_hard_link(root / "Q" / "QELLIB.LIB", root / "R" / "OTHER.LIB");
  EXPECT_EQ(Get(files, "C:\\R\\OTHER.LIB|J"), std::nullopt);
  EXPECT_EQ(Put(files, "C:\\Q\\QELLIB.LIB|J", "journal"), "");
  EXPECT_EQ(ReadHostFile(root / "Q" / ".QELLIB.LIB.qel-journal"), "journal");
  EXPECT_EQ(Get(files, "C:\\R\\OTHER.LIB|J"), "journal");
  // Even once the other name is gone.
  fs::remove(root / "Q" / "QELLIB.LIB");
  EXPECT_EQ(Get(files, "C:\\R\\OTHER.LIB|J"), "journal");
  EXPECT_EQ(files.Delete("C:\\R\\OTHER.LIB|J"), kOk);
  EXPECT_FALSE(fs::exists(root / "Q" / ".QELLIB.LIB.qel-journal"));
  EXPECT_EQ(Get(files, "C:\\R\\OTHER.LIB|J"), std::nullopt);
  EXPECT_EQ(HostNames(root / "R"), (std::vector<std::string>{"OTHER.LIB"}));
}

}  // namespace
}  // namespace host
