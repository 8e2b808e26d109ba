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
