// The lookup of DOS names under a root on open directories: the same
// host name counts whether the name is asked for directly, among its case
// variants or from a listing; a listing follows the directory's changes;
// and another process that swaps a directory for a link to outside, again
// and again, never leads a create or a read outside the drive.
#include "platform/linux/host_tree.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/linux/drive_file_system.h"
#include "tests/test_support.h"

// After the utility's headers: it defines a macro of a DOS service's name.
#include <fcntl.h>

namespace host {
namespace {

namespace fs = std::filesystem;

// Of several host names of one DOS name, the lowest in byte order that
// leads somewhere counts: for names of few letters (asked for one by one)
// and of many (looked up in a listing) alike, and in a large directory as
// in a small one.
TEST(HostTree, TheLowestCaseVariantCountsHoweverItIsFound) {
  for (const int others : {0, 1000}) {
    for (const std::uint64_t kept : {HostTree::kMaxListedBytes, std::uint64_t{0}}) {
      SCOPED_TRACE(std::to_string(others) + " other files" + (kept ? "" : ", no listing kept"));
      qel::test::TempDir dir;
      const fs::path root = dir.path();
      const struct {
        std::vector<std::string> hosts;  // made in this order
        const char* dos;
        const char* counts;  // the host name that counts, or "" for none
      } cases[] = {
          {{"ab1.c"}, "AB1.C", "ab1.c"},
          {{"aB1.c", "Ab1.c"}, "AB1.C", "Ab1.c"},
          {{"abcdefgh.txt"}, "ABCDEFGH.TXT", "abcdefgh.txt"},
          {{"abcdefgh.tXt", "abcdefgh.txt", "aBcdefgh.txt"}, "ABCDEFGH.TXT", "aBcdefgh.txt"},
          {{"zz.q"}, "ZZ.Q", "zz.q"},
          {{}, "NONE.TXT", ""},
      };
      HostTree tree(root.string(), kept);
      for (const auto& c : cases) {
        SCOPED_TRACE(c.dos);
        fs::remove_all(root / "D");
        fs::create_directory(root / "D");
        for (const std::string& h : c.hosts) qel::test::WriteHostFile(root / "D" / h, h);
        // A dangling link of the upper-case name does not count.
        fs::create_symlink("nothere", root / "D" / c.dos);
        if (others > 0) {
          for (int i = 0; i < others; ++i) {
            qel::test::WriteHostFile(root / "D" / ("O" + std::to_string(i) + ".X"), "");
          }
        }
        HostEntry entry;
        ASSERT_EQ(tree.Resolve({"D", c.dos}, entry), kOk);
        if (*c.counts == '\0') {
          EXPECT_EQ(entry.kind, EntryKind::kMissing);
          continue;
        }
        EXPECT_EQ(entry.kind, EntryKind::kFile);
        EXPECT_EQ(entry.path, (root / "D" / c.counts).string());
        EXPECT_EQ(entry.name, c.counts);
      }
    }
  }
}

// A listing is kept only while its directory is unchanged: what another
// process adds or removes is seen at the next look, and what this one
// makes is seen at once. A directory too large to keep a listing of gives
// the same answers.
TEST(HostTree, AListingFollowsTheDirectory) {
  for (const std::uint64_t kept : {HostTree::kMaxListedBytes, std::uint64_t{0}}) {
    SCOPED_TRACE(kept ? "listing kept" : "no listing kept");
    qel::test::TempDir dir;
    const fs::path root = dir.path();
    HostTree tree(root.string(), kept);
    const std::array<char, 11> all = {'?', '?', '?', '?', '?', '?', '?', '?', '?', '?', '?'};
    auto names = [&] {
      HostEntry top;
      EXPECT_EQ(tree.Resolve({}, top), kOk);
      std::vector<std::string> listed;
      HostEntry found;
      for (std::string after; tree.NextFile(top, after, all, found); after = found.dos_name)
        listed.push_back(found.dos_name);
      return listed;
    };
    auto kind = [&](const std::string& name) {
      HostEntry entry;
      EXPECT_EQ(tree.Resolve({name}, entry), kOk);
      return entry.kind;
    };
    qel::test::WriteHostFile(root / "first.txt", "");
    EXPECT_EQ(names(), std::vector<std::string>{"FIRST.TXT"});
    EXPECT_EQ(kind("LONGNAME.TXT"), EntryKind::kMissing);
    qel::test::WriteHostFile(root / "longname.txt", "");  // another process
    EXPECT_EQ(kind("LONGNAME.TXT"), EntryKind::kFile);
    EXPECT_EQ(names(), (std::vector<std::string>{"FIRST.TXT", "LONGNAME.TXT"}));
    fs::remove(root / "first.txt");
    EXPECT_EQ(names(), std::vector<std::string>{"LONGNAME.TXT"});
    EXPECT_EQ(kind("FIRST.TXT"), EntryKind::kMissing);

    // Made by this process, as the directory medium makes it.
    HostEntry entry;
    ASSERT_EQ(tree.Resolve({"Made.Txt"}, entry), kOk);
    ASSERT_EQ(entry.kind, EntryKind::kMissing);
    const int fd = openat(entry.dir->get(), entry.name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    close(fd);
    tree.Touched(entry.dir, &entry.name);
    EXPECT_EQ(kind("MADE.TXT"), EntryKind::kFile);
    EXPECT_EQ(names(), (std::vector<std::string>{"LONGNAME.TXT", "MADE.TXT"}));
  }
}

// What another process changes in a directory is seen after a change of
// this process's own in the same directory too: the change of ours, which
// keeps what is known of the directory, does not make what was known
// before the other's change look current.
TEST(HostTree, AChangeOfOursDoesNotHideOneOfAnother) {
  const struct {
    const char* ours;
    std::function<std::uint16_t(DriveFileSystem&)> change;
  } cases[] = {
      {"remove", [](DriveFileSystem& f) { return f.Delete("C:\\D\\GONE"); }},
      {"rename", [](DriveFileSystem& f) { return f.Rename("C:\\D\\GONE", "C:\\D\\MOVED"); }},
      {"create",
       [](DriveFileSystem& f) {
         std::uint16_t handle = 0;
         const std::uint16_t rc = f.Create("C:\\D\\NEWONE", handle);
         if (rc == kOk) f.Close(handle);
         return rc;
       }},
  };
  for (const int others : {0, 1000}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.ours) + ", " + std::to_string(others) + " other files");
      qel::test::TempDir dir;
      const fs::path root = dir.path();
      fs::create_directory(root / "D");
      qel::test::WriteHostFile(root / "D" / "GONE", "");
      for (int i = 0; i < others; ++i)
        qel::test::WriteHostFile(root / "D" / ("O" + std::to_string(i) + ".X"), "");
      DriveFileSystem files;
      files.AddMedium('C', root.string());
      files.Start('C', root.string());
      std::uint16_t handle = 0;
      for (const char* name : {"C:\\D\\LONGNAME.TXT", "C:\\D\\AB.C"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(files.Open(name, handle), kFileNotFound);
      }
      qel::test::WriteHostFile(root / "D" / "longname.txt", "another");  // another process
      qel::test::WriteHostFile(root / "D" / "ab.c", "another");
      ASSERT_EQ(c.change(files), kOk);
      for (const char* name : {"C:\\D\\LONGNAME.TXT", "C:\\D\\AB.C"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(files.Open(name, handle), kOk);
        files.Close(handle);
      }
    }
  }
}

// A name found missing is not asked for again, case variant by case
// variant, while the directory changes only by this process: an
// installation's temporary name, made and renamed away at each file, costs
// its variants once, not at every file. A
// case variant that another process makes, or that this one makes, is
// still found.
TEST(HostTree, ANameFoundMissingIsNotAskedForAgain) {
  for (const std::uint64_t kept : {HostTree::kMaxListedBytes, std::uint64_t{0}}) {
    SCOPED_TRACE(kept ? "listing kept" : "no listing kept");
    qel::test::TempDir dir;
    const fs::path root = dir.path();
    for (int i = 0; i < 2000; ++i)
      qel::test::WriteHostFile(root / ("U" + std::to_string(i) + ".TXT"), "");
    HostTree tree(root.string(), kept);
    auto resolve = [&](const std::string& name) {
      HostEntry entry;
      EXPECT_EQ(tree.Resolve({name}, entry), kOk);
      return entry;
    };
    // As the directory medium copies a file: the temporary name is looked
    // up, made, and renamed to the installed name, looked up before.
    constexpr int kFiles = 50;
    for (int i = 0; i < kFiles; ++i) {
      const std::string installed = "R" + std::to_string(1000 + i) + ".DAT";
      const HostEntry temporary = resolve("QELCOPY.$$$");
      ASSERT_EQ(temporary.kind, EntryKind::kMissing);
      ASSERT_EQ(resolve("QELCOPY.$$$").kind, EntryKind::kMissing);
      const HostEntry target = resolve(installed);
      ASSERT_EQ(target.kind, EntryKind::kMissing);
      ASSERT_EQ(resolve(installed).kind, EntryKind::kMissing);
      const int fd = openat(temporary.dir->get(), temporary.name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      ASSERT_GE(fd, 0);
      close(fd);
      tree.Touched(temporary.dir, &temporary.name);
      ASSERT_EQ(renameat(temporary.dir->get(), temporary.name.c_str(), target.dir->get(),
                         target.name.c_str()),
                0);
      tree.Touched(temporary.dir);
      tree.Touched(target.dir, &target.name);
      ASSERT_EQ(resolve(installed).kind, EntryKind::kFile);
    }
    // QELCOPY.$$$ has 128 case variants and each installed name 16: each
    // set is asked for once at most, and every other lookup asks for one
    // name or two; or the directory is listed once instead. (Asked for
    // again at every lookup, they came to 14450 names.)
    const HostTree::Work work = tree.work();
    EXPECT_LE(work.names_asked, 128u + kFiles * (16 + 6));
    EXPECT_LE(work.entries_read, 2100u);

    // Case variants made after the names were found missing.
    ASSERT_EQ(resolve("LATER.TXT").kind, EntryKind::kMissing);
    ASSERT_EQ(resolve("MADE.TXT").kind, EntryKind::kMissing);
    qel::test::WriteHostFile(root / "qelcopy.$$$", "another");  // another process
    qel::test::WriteHostFile(root / "later.txt", "another");
    EXPECT_EQ(resolve("QELCOPY.$$$").name, "qelcopy.$$$");
    EXPECT_EQ(resolve("LATER.TXT").name, "later.txt");
    const HostEntry made = resolve("Made.Txt");  // this process, in mixed case
    ASSERT_EQ(made.kind, EntryKind::kMissing);
    const int fd =
        openat(made.dir->get(), made.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    close(fd);
    tree.Touched(made.dir, &made.name);
    EXPECT_EQ(resolve("MADE.TXT").name, "Made.Txt");
  }
}

// A name that is not there in any case is asked for once while the
// directory changes only by this process, its upper-case form too: a name
// looked up again and again during a copy costs one ask, however large
// the directory. One that another process makes after it was found
// missing is found, in upper case as in any other.
TEST(HostTree, ANameMissingInEveryCaseIsAskedForOncePerChange) {
  for (const std::uint64_t kept : {HostTree::kMaxListedBytes, std::uint64_t{0}}) {
    SCOPED_TRACE(kept ? "listing kept" : "no listing kept");
    qel::test::TempDir dir;
    const fs::path root = dir.path();
    for (int i = 0; i < 2000; ++i)
      qel::test::WriteHostFile(root / ("U" + std::to_string(i) + ".TXT"), "");
    HostTree tree(root.string(), kept);
    auto resolve = [&](const std::string& name) {
      HostEntry entry;
      EXPECT_EQ(tree.Resolve({name}, entry), kOk);
      return entry;
    };
    ASSERT_EQ(resolve("R1.DAT").kind, EntryKind::kMissing);
    const std::uint64_t first = tree.work().names_asked;
    EXPECT_LE(first, 16u) << "its 16 case variants at most";
    for (int i = 0; i < 5; ++i) ASSERT_EQ(resolve("R1.DAT").kind, EntryKind::kMissing);
    // A name of this process's making beside it.
    const HostEntry other = resolve("OTHER.DAT");
    const int fd =
        openat(other.dir->get(), other.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    close(fd);
    tree.Touched(other.dir, &other.name);
    const std::uint64_t before = tree.work().names_asked;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(resolve("R1.DAT").kind, EntryKind::kMissing);
    EXPECT_EQ(tree.work().names_asked, before) << "not asked for again";
    EXPECT_EQ(resolve("OTHER.DAT").kind, EntryKind::kFile);
    // Made by another process, in upper case.
    qel::test::WriteHostFile(root / "R1.DAT", "another");
    EXPECT_EQ(resolve("R1.DAT").name, "R1.DAT");
    // Made by this process, once found missing.
    ASSERT_EQ(resolve("MINE.DAT").kind, EntryKind::kMissing);
    const HostEntry mine = resolve("MINE.DAT");
    const int made =
        openat(mine.dir->get(), mine.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(made, 0);
    close(made);
    tree.Touched(mine.dir, &mine.name);
    EXPECT_EQ(resolve("MINE.DAT").kind, EntryKind::kFile);
  }
}

// Another process swaps a directory of the drive for a link to a directory
// outside it, over and over, while files are created in it, written, read
// and removed through the drive: nothing is ever created, read or removed
// outside.
TEST(HostTree, ADirectorySwappedForALinkNeverLeadsOutside) {
  qel::test::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "SUB");
  qel::test::WriteHostFile(outside / "SECRET.TXT", "outside");
  qel::test::WriteHostFile(outside / "KEEP.TXT", "outside");
  fs::create_symlink(outside, root / "LINK");

  DriveFileSystem files;
  files.AddMedium('C', root.string());
  files.Start('C', root.string());

  std::atomic<bool> stop = false;
  std::atomic<int> swaps = 0;
  std::thread swapper([&] {
    const std::string sub = (root / "SUB").string(), link = (root / "LINK").string();
    while (!stop) {
      if (renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int created = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "C:\\SUB\\F" + std::to_string(i % 50) + ".TXT";
    std::uint16_t handle = 0, moved = 0;
    if (files.Create(name, handle) == kOk) {
      ++created;
      files.Write(handle, "inside", 6, moved);
      files.Close(handle);
    }
    char buffer[16] = {};
    if (files.Open("C:\\SUB\\SECRET.TXT", handle) == kOk) {
      files.Read(handle, buffer, sizeof buffer, moved);
      files.Close(handle);
      ADD_FAILURE() << "read outside: " << buffer;
    }
    files.Delete("C:\\SUB\\KEEP.TXT");
    files.Delete(name);
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(created, 0);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(outside)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"KEEP.TXT", "SECRET.TXT"}));
  EXPECT_EQ(qel::test::ReadHostFile(outside / "SECRET.TXT"), "outside");
}

}  // namespace
}  // namespace host
