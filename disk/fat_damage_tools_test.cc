// Damage that would hand on another file's bytes, done to a sound image
// made by mkfs.fat and mcopy by changing a few bytes: cross-linked chains,
// chains that run into another file's or a directory's clusters, two
// entries sharing one first cluster, and boot sectors whose areas cannot
// be laid out. Each gives a read fault where it lies or a refusal at
// start, never a file read whole; what the damage does not touch reads as
// before. Skipped when the tools are missing (./test.sh installs them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "disk/fat_reader.h"
#include "platform/host.h"
#include "platform/linux/image_file.h"
#include "shell/host_options.h"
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

// The first cluster field of the root entry with the 11-byte name.
void SetFirstCluster(std::string& image, const char (&name)[12], std::uint32_t cluster) {
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint8_t>(image[at]) | static_cast<std::uint8_t>(image[at + 1]) << 8;
  };
  const std::size_t sector = u16(11);
  const std::size_t root = (u16(14) + static_cast<std::uint8_t>(image[16]) * u16(22)) * sector;
  for (std::size_t at = root; at < root + u16(17) * 32u; at += 32) {
    if (image.compare(at, 11, name) != 0) continue;
    image[at + 26] = static_cast<char>(cluster & 0xFF);
    image[at + 27] = static_cast<char>(cluster >> 8);
    return;
  }
  FAIL() << name << " is not in the root";
}

// What the drive gives for a file: 0 and its bytes, or the error.
std::uint16_t ReadWhole(FileSystem& files, const std::string& path, std::string& bytes) {
  bytes.clear();
  std::uint16_t h = 0;
  if (const std::uint16_t rc = files.Open(path, h)) return rc;
  char buffer[10240];
  std::uint16_t moved = 0, rc = kOk;
  while ((rc = files.Read(h, buffer, sizeof buffer, moved)) == kOk && moved > 0)
    bytes.append(buffer, moved);
  files.Close(h);
  return rc;
}

TEST(FatDamageTools, FilesThatShareClustersGiveReadFaults) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  FatTools tools(dir.path() / "good.img");
  tools.Format(720, "DAMAGED");  // clusters of 1024 bytes
  const std::string frag = qel::test::PatternBytes(3000, 'f');
  const std::string other = qel::test::PatternBytes(2000, 'o');
  tools.Put("FRAG.BIN", frag, kTime);
  tools.Put("OTHER.BIN", other, kTime);
  tools.MakeDirectory("SUB");
  tools.Put("SUB/IN.TXT", "in", kTime);
  tools.Put("GOOD.TXT", "good", kTime);
  const std::string good = qel::test::ReadHostFile(tools.image());
  std::vector<std::uint32_t> f, o, sub;
  {
    const auto image = LoadFatImage(tools.image().string());
    ASSERT_TRUE(image);
    FatEntry e;
    ASSERT_EQ(image->Lookup({"FRAG.BIN"}, e), kOk);
    f = qel::test::Fat12Chain(good, e.first_cluster);
    ASSERT_EQ(image->Lookup({"OTHER.BIN"}, e), kOk);
    o = qel::test::Fat12Chain(good, e.first_cluster);
    ASSERT_EQ(image->Lookup({"SUB"}, e), kOk);
    sub = qel::test::Fat12Chain(good, e.first_cluster);
  }
  ASSERT_EQ(f.size(), 3u);
  ASSERT_EQ(o.size(), 2u);
  ASSERT_EQ(sub.size(), 1u);
  const std::map<std::string, std::string> contents = {{"A:FRAG.BIN", frag},
                                                       {"A:OTHER.BIN", other},
                                                       {"A:\\SUB\\IN.TXT", "in"},
                                                       {"A:GOOD.TXT", "good"}};

  struct Row {
    const char* what;
    std::function<void(std::string&)> damage;
    std::vector<std::string> faulty;  // every other file reads whole
  };
  const Row rows[] = {
      {"two FAT entries lead to one cluster",
       [&](std::string& s) { qel::test::SetFat12(s, o[0], f[1]); },
       {"A:FRAG.BIN", "A:OTHER.BIN"}},
      {"a chain runs into another file's first cluster",
       [&](std::string& s) { qel::test::SetFat12(s, o[1], f[0]); },
       {"A:FRAG.BIN", "A:OTHER.BIN"}},
      {"a chain runs into a directory's cluster",
       [&](std::string& s) { qel::test::SetFat12(s, o[1], sub[0]); },
       {"A:OTHER.BIN", "A:\\SUB\\IN.TXT"}},
      {"a directory's chain runs into a file's clusters",
       [&](std::string& s) { qel::test::SetFat12(s, sub[0], f[1]); },
       {"A:FRAG.BIN", "A:\\SUB\\IN.TXT"}},
      {"two entries share a first cluster",
       [&](std::string& s) { SetFirstCluster(s, "OTHER   BIN", f[0]); },
       {"A:FRAG.BIN", "A:OTHER.BIN"}},
      {"a chain loops back to its own first cluster",
       [&](std::string& s) { qel::test::SetFat12(s, f[2], f[0]); },
       {"A:FRAG.BIN"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string bytes = good;
    row.damage(bytes);
    const fs::path path = dir.path() / "damaged.img";
    qel::test::WriteHostFile(path, bytes);
    qel::test::TestMachine m;
    m.files.AddMedium('A', path.string());
    m.Start('A');
    for (const auto& [name, expected] : contents) {
      SCOPED_TRACE(name);
      std::string read;
      const std::uint16_t rc = ReadWhole(m.files, name, read);
      if (std::find(row.faulty.begin(), row.faulty.end(), name) != row.faulty.end()) {
        EXPECT_EQ(rc, kReadFault);
        // Through the service layer: the copy's read fails with code 19,
        // or the open with 30 where the directory is the damaged part.
        qel::Integer code = 0;
        qel::Word h = 0;
        std::string buffer(4096, '\0');
        if (!m.dos.FOPEN(name, h, code).Failed()) {
          EXPECT_TRUE(m.dos.FREAD(h, buffer.data(), 0, 0, 1, code).Failed());
          EXPECT_EQ(code, 19);
          m.dos.FCLOSE(h, code);
        } else {
          EXPECT_EQ(code, 30);
        }
      } else {
        EXPECT_EQ(rc, kOk);
        EXPECT_EQ(read, expected);
      }
    }
  }
}

// A boot sector whose root directory ends within a sector leaves the start
// of the data in doubt: it is refused at start, as fsck.fat refuses it.
TEST(FatDamageTools, ARootThatDoesNotFillWholeSectorsIsRefused) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  FatTools tools(dir.path() / "disk.img");
  tools.Format(1440, "ROOT");
  std::string bytes = qel::test::ReadHostFile(tools.image());
  bytes[17] = 100;  // 224 entries before: 14 sectors; 100 take 6.25
  bytes[18] = 0;
  qel::test::WriteHostFile(tools.image(), bytes);
  qel::HostOptions options;
  options.drives.push_back({'A', tools.image().string()});
  std::string error;
  EXPECT_FALSE(qel::CheckDriveMedia(options, error));
  EXPECT_EQ(error, "--drive A=" + tools.image().string() +
                       ": not a FAT image (the root directory's 100 entries do not fill whole "
                       "sectors)");
}

}  // namespace
}  // namespace disk
