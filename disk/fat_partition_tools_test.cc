// Hard-disk images as emulators and virtual machines keep them: an MBR
// partition table made by sfdisk, the FAT volume at sector 63 or 2048, in
// a primary or a logical partition, FAT16 or FAT32, with real boot code in
// the MBR; each volume made by mkfs.fat and filled by mcopy, and each file
// compared with what mcopy extracts. Skipped when the tools are missing
// (./test.sh installs them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/fat_reader.h"
#include "platform/host.h"
#include "platform/linux/image_file.h"
#include "shell/host_options.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace disk {

// The host's side of the images these tests read and write: their files,
// drives and options.
using namespace host;
namespace {

namespace fs = std::filesystem;
using qel::test::FatTools;

// The FAT tools, and sfdisk for the tables.
#define SKIP_WITHOUT_PARTITION_TOOLS()                                            \
  do {                                                                            \
    SKIP_WITHOUT_TOOLS();                                                         \
    if (!qel::test::SfdiskAvailable()) GTEST_SKIP() << "sfdisk is not installed"; \
  } while (0)

constexpr std::int64_t kTime = 946729532;  // 2000-01-01, about noon
// Boot code that a real MBR carries in front of its table (syslinux's).
const char* const kBootCode = "/usr/lib/syslinux/mbr/mbr.bin";

// Puts the boot code into the MBR's first 440 bytes, in front of the table.
void WriteBootCode(const fs::path& image) {
  const std::string code = qel::test::ReadHostFile(kBootCode);
  ASSERT_GE(code.size(), 400u);
  ASSERT_LE(code.size(), 440u);
  std::string bytes = qel::test::ReadHostFile(image);
  bytes.replace(0, code.size(), code);
  qel::test::WriteHostFile(image, bytes);
}

struct Layout {
  const char* what;
  std::string script;  // for sfdisk
  std::uint64_t first_sector;
  int kilobytes;  // of the volume
  std::vector<std::string> format;
  int bits;
  bool boot_code;
  int partition;  // 0: the first FAT partition is mapped
};

const Layout kLayouts[] = {
    {"FAT16 at sector 63", "start=63, size=40897, type=6\n", 63, 20448, {"-F", "16"}, 16, false, 0},
    {"FAT32 at sector 2048, real boot code",
     "start=2048, size=69632, type=c, bootable\n",
     2048,
     34816,
     {"-F", "32"},
     32,
     true,
     0},
    {"FAT16 in a logical partition after Linux ones",
     "start=2048, size=16384, type=83\nstart=20480, size=77824, type=5\n"
     "start=22528, size=16384, type=82\nstart=40960, size=30000, type=e\n",
     40960,
     15000,
     {"-F", "16"},
     16,
     false,
     0},
    {"FAT12 in the second logical partition, chosen",
     "start=2048, size=8192, type=6\nstart=10240, size=40960, type=f\n"
     "start=12288, size=8192, type=1\nstart=22528, size=8192, type=4\n",
     22528,
     4096,
     {"-F", "12"},
     12,
     true,
     6},
};

TEST(FatPartitionTools, VolumesInPartitionTablesReadAsMcopyExtractsThem) {
  SKIP_WITHOUT_PARTITION_TOOLS();
  if (!fs::exists(kBootCode)) GTEST_SKIP() << kBootCode << " is not installed";
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.what);
    qel::test::TestMachine m;
    m.MapDrive('C');
    const fs::path image = m.root.path() / "disk.img";
    qel::test::Partition(image, 48, layout.script);
    if (layout.boot_code) WriteBootCode(image);
    FatTools volume(image, layout.first_sector);
    volume.Format(layout.kilobytes, "PARTED", layout.format);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"SMALL.TXT", "small"},
        {"BIG.BIN", qel::test::PatternBytes(300000, 'b')},
        {"SUB/INNER.TXT", "inner"},
    };
    volume.MakeDirectory("SUB");
    for (std::size_t i = 0; i < files.size(); ++i)
      volume.Put(files[i].first, files[i].second, kTime + 3600 * static_cast<std::int64_t>(i));

    std::string problem;
    const auto fat = LoadFatImage(image.string(), layout.partition, problem);
    ASSERT_TRUE(fat) << problem;
    EXPECT_EQ(fat->bits(), layout.bits);
    EXPECT_EQ(fat->FreeBytes(), volume.FreeBytes());
    qel::HostOptions options;
    options.drives.push_back({'A', image.string()});
    if (layout.partition) options.partitions.push_back({'A', layout.partition});
    std::string error;
    EXPECT_TRUE(qel::CheckDriveMedia(options, error)) << error;

    m.files.AddMedium('A', image.string());
    if (layout.partition) m.files.SetPartition('A', layout.partition);
    m.Start('C');
    qel::Dos& dos = m.dos;
    EXPECT_TRUE(dos.GETVOL("A:PARTED").Succeeded());
    EXPECT_EQ(dos.DSKFREE(1),
              static_cast<qel::Integer>(std::min<std::uint64_t>(volume.FreeBytes() / 512, 32767)));
    for (const auto& [name, bytes] : files) {
      SCOPED_TRACE(name);
      std::string dos_name = name;
      std::replace(dos_name.begin(), dos_name.end(), '/', '\\');
      const fs::path extracted =
          m.root.path() / "mcopy" / dos_name.substr(dos_name.rfind('\\') + 1);
      volume.Extract(name, extracted);
      // The bytes and the time as the drive gives them to the service layer.
      std::uint16_t h = 0;
      ASSERT_EQ(m.files.Open("A:\\" + dos_name, h), kOk);
      std::string read;
      char buffer[10240];
      std::uint16_t moved = 0;
      while (m.files.Read(h, buffer, sizeof buffer, moved) == kOk && moved > 0)
        read.append(buffer, moved);
      std::int64_t seconds = 0;
      EXPECT_EQ(m.files.GetFileTime(h, seconds), kOk);
      EXPECT_EQ(m.files.Close(h), kOk);
      EXPECT_EQ(read, qel::test::ReadHostFile(extracted));
      EXPECT_EQ(read, bytes);
      EXPECT_EQ(seconds, qel::test::ModificationSeconds(extracted));
    }
  }
}

// A partitioned image whose table holds no FAT partition, or lacks the
// partition asked for, stops the start with one line that names the image
// and what the table holds, and exit status 2.
TEST(FatPartitionTools, TablesWithoutTheVolumeAreRefusedAtStart) {
  SKIP_WITHOUT_PARTITION_TOOLS();
  qel::test::TempDir dir;
  const fs::path linux_only = dir.path() / "linux.img", fat = dir.path() / "fat.img";
  qel::test::Partition(linux_only, 16, "start=2048, size=16384, type=83\nstart=18432, type=82\n");
  qel::test::Partition(fat, 16,
                       "start=2048, size=8192, type=6\nstart=10240, type=5\n"
                       "start=12288, size=2048, type=b\n");
  FatTools(fat, 2048).Format(4096, "FAT", {"-F", "12"});
  const struct {
    const char* what;
    fs::path image;
    std::vector<std::string> extra;
    std::string line;
  } rows[] = {
      {"no FAT partition",
       linux_only,
       {},
       "qelutil: --drive A=" + linux_only.string() +
           ": no FAT partition in its partition table (1: type 83h, 8 MiB; 2: type 82h, 7 MiB)\n"},
      {"no partition 3",
       fat,
       {"--partition", "a=3"},
       "qelutil: --drive A=" + fat.string() +
           ": no partition 3 in its partition table (1: type 06h, 4 MiB; 2: type 05h, 11 MiB; "
           "5: type 0Bh, 1 MiB)\n"},
      {"the table's FAT partition maps", fat, {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> args = {"--drive", "A=" + row.image.string(), "--start", "A"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const qel::test::RunResult r = qel::test::RunQelutil(args, "", dir.path().string());
    if (row.line.empty()) {
      // Mapped: the start goes on, and only finds no message file there.
      EXPECT_EQ(r.err, "qelutil: the message file A:QELMSG.MSG was not read (host path " +
                           row.image.string() + "::/QELMSG.MSG): No such file or directory; " +
                           qel::test::kStartAdvice + "\n");
      EXPECT_EQ(r.exit_code, 0);
      continue;
    }
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.line);
  }
  // A bare volume has no partitions to choose from.
  FatTools bare(dir.path() / "bare.img");
  bare.Format(1440, "BARE");
  std::string problem;
  EXPECT_FALSE(LoadFatImage(bare.image().string(), 1, problem));
  EXPECT_EQ(problem, "no partition table, so no partition 1 (the image is one FAT volume)");
  EXPECT_TRUE(LoadFatImage(bare.image().string(), 0, problem)) << problem;
  // A partition that reaches past the end of the image.
  std::string bytes = qel::test::ReadHostFile(fat);
  bytes.resize(4 << 20);
  qel::test::WriteHostFile(dir.path() / "cut.img", bytes);
  EXPECT_FALSE(LoadFatImage((dir.path() / "cut.img").string(), 0, problem));
  EXPECT_EQ(problem, "partition 1: runs past the end of the image (4194304 bytes)");
}

}  // namespace
}  // namespace disk
