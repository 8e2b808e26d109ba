// FAT32 volumes as mkfs.fat makes them: a large sparse one, the active FAT
// that the boot sector names, the FSInfo sector taken only as a hint, and
// boot sectors whose areas overlap. Skipped when the tools are missing
// (./test.sh installs them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/fat_reader.h"
#include "platform/host.h"
#include "platform/linux/image_file.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/test_support.h"

namespace disk {

// The host's side of the images these tests read and write: their files,
// drives and options.
using namespace host;
namespace {

namespace fs = std::filesystem;
using qel::test::FatTools;

constexpr std::int64_t kTime = 946729532;  // 2000-01-01, about noon

// Reads and writes little-endian fields of an image in place, so that a
// sparse image of gigabytes is never read whole.
class Patch {
 public:
  explicit Patch(const fs::path& image)
      : file_(image, std::ios::in | std::ios::out | std::ios::binary) {}
  std::uint32_t Get(std::uint64_t at, int bytes) {
    file_.seekg(static_cast<std::streamoff>(at));
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(file_.get() & 0xFF) << (8 * i);
    return v;
  }
  void Put(std::uint64_t at, int bytes, std::uint32_t value) {
    file_.seekp(static_cast<std::streamoff>(at));
    for (int i = 0; i < bytes; ++i) file_.put(static_cast<char>(value >> (8 * i)));
    file_.flush();
  }
  // Where FAT number copy starts.
  std::uint64_t Fat(int copy) {
    return (Get(14, 2) + std::uint64_t{Get(36, 4)} * static_cast<unsigned>(copy)) * Get(11, 2);
  }

 private:
  std::fstream file_;
};

// The bytes and the time of a file as the drive gives them.
struct Got {
  std::uint16_t rc = kOk;
  std::string bytes;
  std::int64_t seconds = 0;
};
Got ReadThroughDrive(FileSystem& files, const std::string& path) {
  Got got;
  std::uint16_t h = 0;
  if ((got.rc = files.Open(path, h)) != kOk) return got;
  char buffer[10240];
  std::uint16_t moved = 0;
  while ((got.rc = files.Read(h, buffer, sizeof buffer, moved)) == kOk && moved > 0)
    got.bytes.append(buffer, moved);
  files.GetFileTime(h, got.seconds);
  files.Close(h);
  return got;
}

TEST(Fat32Tools, ALargeSparseVolumeReadsAsMcopyExtractsIt) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TestMachine m;
  FatTools tools(m.root.path() / "big.img");
  tools.Format(2 * 1024 * 1024, "BIG VOLUME", {"-F", "32"});  // 2 GiB, sparse
  tools.MakeDirectory("DEEP");
  tools.MakeDirectory("DEEP/ER");
  const std::string big = qel::test::PatternBytes(1 << 20, 'g');
  tools.Put("DEEP/ER/BIG.BIN", big, kTime);
  tools.Put("SMALL.TXT", "small", kTime + 60);
  const auto image = LoadFatImage(tools.image().string());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->bits(), 32);
  EXPECT_EQ(image->FreeBytes(), tools.FreeBytes());
  m.files.AddMedium('A', tools.image().string());
  m.Start('A');
  EXPECT_TRUE(m.dos.GETVOL("A:BIG VOLUME").Succeeded());
  EXPECT_EQ(m.dos.DSKFREE(1), 32767);
  for (const char* name : {"DEEP/ER/BIG.BIN", "SMALL.TXT"}) {
    SCOPED_TRACE(name);
    const fs::path extracted = m.root.path() / "out" / fs::path(name).filename();
    tools.Extract(name, extracted);
    std::string dos_path = std::string("A:\\") + name;
    std::replace(dos_path.begin(), dos_path.end(), '/', '\\');
    const Got got = ReadThroughDrive(m.files, dos_path);
    EXPECT_EQ(got.rc, kOk);
    EXPECT_EQ(got.bytes, qel::test::ReadHostFile(extracted));
    EXPECT_EQ(got.seconds, qel::test::ModificationSeconds(extracted));
  }
}

// With mirroring off, the boot sector names the one FAT that counts; the
// others may hold anything. The FSInfo sector's free count is a hint that
// the FAT's own count overrules.
TEST(Fat32Tools, TheActiveFatIsTheOneTheBootSectorNames) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TestMachine m;
  FatTools tools(m.root.path() / "f32.img");
  tools.Format(40960, "ACTIVE", {"-F", "32"});
  const std::string bytes = qel::test::PatternBytes(5000, 'a');
  tools.Put("FILE.BIN", bytes, kTime);
  const std::uint64_t free = tools.FreeBytes();
  std::uint32_t first = 0;
  {
    const auto image = LoadFatImage(tools.image().string());
    ASSERT_TRUE(image);
    FatEntry e;
    ASSERT_EQ(image->Lookup({"FILE.BIN"}, e), kOk);
    first = e.first_cluster;
  }
  m.files.AddMedium('A', tools.image().string());
  m.Start('A');
  const struct {
    const char* what;
    std::uint16_t flags;  // the extended flags
    int cleared;          // the FAT whose entry of the file's first cluster is cleared
    bool reads;
  } rows[] = {
      {"mirrored: the first FAT counts", 0x0000, 0, false},
      {"mirrored: the second FAT is not read", 0x0000, 1, true},
      {"the second FAT active", 0x0081, 0, true},
      {"the second FAT active and damaged", 0x0081, 1, false},
      {"the first FAT active", 0x0080, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    {
      Patch p(tools.image());
      p.Put(40, 2, row.flags);
      for (int copy = 0; copy < 2; ++copy) p.Put(p.Fat(copy) + 4 * first, 4, first + 1);
      p.Put(p.Fat(row.cleared) + 4 * first, 4, 0);
      p.Put(512 + 488, 4, 12345);  // a free count in FSInfo that is wrong
    }
    const Got got = ReadThroughDrive(m.files, "A:FILE.BIN");
    if (row.reads) {
      EXPECT_EQ(got.rc, kOk);
      EXPECT_EQ(got.bytes, bytes);
    } else {
      EXPECT_EQ(got.rc, kReadFault);
    }
    const auto image = LoadFatImage(tools.image().string());
    ASSERT_TRUE(image);
    // The cleared entry is one more free cluster when it is in the active FAT.
    EXPECT_EQ(image->FreeBytes(), free + (row.reads ? 0 : 512));
  }
}

// Boot sectors whose figures cannot all be true are refused at start.
TEST(Fat32Tools, BootSectorsWhoseAreasOverlapAreRefused) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  FatTools tools(dir.path() / "good.img");
  tools.Format(40960, "AREAS", {"-F", "32"});
  const std::string good = qel::test::ReadHostFile(tools.image());
  const struct {
    const char* what;
    int offset, bytes;
    std::uint32_t value;
    const char* problem;
  } rows[] = {
      {"FSInfo beyond the reserved sectors", 48, 2, 40, "overlaps"},
      {"the boot sector's copy beyond them", 50, 2, 32, "overlaps"},
      {"FSInfo on the copy", 48, 2, 6, "overlaps"},
      {"the root in no cluster", 44, 4, 1, "root directory's cluster 1"},
      {"the root past the last cluster", 44, 4, 0x0FFFFFF0, "outside the data area"},
      {"an active FAT that is not there", 40, 2, 0x0082, "the active FAT 2 of 2"},
      {"a fixed root on FAT32", 17, 2, 512, "fixed root"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path path = dir.path() / "bad.img";
    qel::test::WriteHostFile(path, good);
    Patch(path).Put(static_cast<std::uint64_t>(row.offset), row.bytes, row.value);
    std::string problem;
    EXPECT_FALSE(LoadFatImage(path.string(), problem));
    EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
  }
}

}  // namespace
}  // namespace disk
