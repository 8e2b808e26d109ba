/*
 * Tests the FAT reader and the drives built on it against small diskette images made in memory, so
 * that each byte on the disk is known. An image builder lays out a FAT12 volume, the fixture fills
 * it with ordinary and awkward entries and writes it to a temporary file, and the tests load that
 * file. One group calls the reader directly, and a derived fixture mounts the same file as drive A
 * of a test machine and goes through its DOS calls. The image file must exist before it is loaded,
 * and a test that changes the builder must write it out again. The last tests hand the loader boot
 * sectors with impossible sizes.
 */
#include "disk/fat_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/linux/image_file.h"
#include "tests/test_support.h"

namespace disk {

// The host's side of the images these tests read and write: their files,
// drives and options.
using namespace host;
namespace {

namespace fs = std::filesystem;

// Builds a 360 KB FAT12 diskette image: 512-byte sectors, clusters of two
// sectors, two FATs of two sectors, 112 root entries.
class ImageBuilder {
 public:
  static constexpr std::uint32_t kClusterBytes = 1024;
  // The boot sector takes sector 0, the FATs sectors 1 to 4 and the root 112 * 32 / 512 = 7
  // sectors, 5 to 11. Data starts at sector 12, which leaves (720 - 12) / 2 = 354 clusters. The
  // fixed sector numbers 5 and 12 used below rest on this layout.
  static constexpr std::uint32_t kClusters = 354;
  // DOS packs the time as hours, minutes and half seconds, so the 15 stands for 30 seconds. The
  // date counts years from 1980, hence 19 for 1999.
  static constexpr std::uint16_t kTime = (13 << 11) | (14 << 5) | 15;  // 13:14:30
  static constexpr std::uint16_t kDate = (19 << 9) | (6 << 5) | 7;     // 1999-06-07

  ImageBuilder() : bytes_(720 * 512, '\0') {
    const std::uint8_t boot[] = {0xEB, 0x3C, 0x90, 'T', 'E',  'S',  'T',
                                 ' ',  ' ',  ' ',  ' ', 0x00, 0x02,  // bytes per sector
                                 2,                                  // sectors per cluster
                                 1,    0,                            // reserved sectors
                                 2,                                  // FATs
                                 112,  0,                            // root entries
                                 0xD0, 0x02,                         // 720 sectors
                                 0xFD,                               // media
                                 2,    0};                           // sectors per FAT
    std::memcpy(bytes_.data(), boot, sizeof boot);
    // FAT entries 0 and 1 belong to no cluster. The low byte of entry 0 repeats the media byte
    // 0xFD of the boot sector.
    SetFat(0, 0xFFD);
    SetFat(1, 0xFFF);
  }

  // Adds an entry with the given 11-byte name to a directory (0: the root)
  // and returns the entry's first cluster. gap spreads the clusters apart.
  std::uint32_t Add(std::uint32_t dir, const char (&name)[12], std::uint8_t attribute,
                    const std::string& data = "", int gap = 0) {
    // An empty file owns no cluster and has 0 as its first. Allocate must not be called for it:
    // with no cluster to link, its end mark would land on FAT entry 0.
    const std::uint32_t first = data.empty() ? 0 : Allocate(data, gap);
    Entry(dir, name, attribute, first, static_cast<std::uint32_t>(data.size()));
    return first;
  }
  std::uint32_t AddDirectory(std::uint32_t parent, const char (&name)[12]) {
    // The cluster starts out zeroed because a zero first byte in an entry marks the end of a
    // directory.
    const std::uint32_t cluster = Allocate(std::string(kClusterBytes, '\0'), 0);
    Entry(parent, name, kAttrDirectory, cluster, 0);
    Entry(cluster, ".          ", kAttrDirectory, cluster, 0);
    // A parent of 0 goes in unchanged, which is how FAT writes ".." in a subdirectory of the root.
    Entry(cluster, "..         ", kAttrDirectory, parent, 0);
    return cluster;
  }
  // A raw 32-byte entry (deleted entries, pieces of long names).
  void Raw(std::uint32_t dir, const std::string& entry) {
    // Copies 32 bytes whatever the string's length, so callers must pad the entry to full size.
    std::memcpy(Slot(dir), entry.data(), 32);
  }
  // Writes one 12-bit entry into both FATs, which start at sectors 1 and 3. Two entries share
  // three bytes, so entry n starts at byte n + n / 2, and the neighbour's half byte is masked and
  // kept. Setting cluster 3 to 0xABC touches bytes 4 and 5: the high half of byte 4 becomes C and
  // byte 5 becomes 0xAB.
  void SetFat(std::uint32_t cluster, std::uint32_t value) {
    for (int copy = 0; copy < 2; ++copy) {
      auto* fat = reinterpret_cast<std::uint8_t*>(&bytes_[(1 + 2 * copy) * 512]);
      std::uint8_t* p = fat + cluster + cluster / 2;
      if (cluster & 1) {
        p[0] = static_cast<std::uint8_t>((p[0] & 0x0F) | ((value << 4) & 0xF0));
        p[1] = static_cast<std::uint8_t>(value >> 4);
      } else {
        p[0] = static_cast<std::uint8_t>(value);
        p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
      }
    }
  }
  // Counts the gap clusters too, since they are marked in the FAT and are not free.
  std::uint32_t used_clusters() const { return next_ - 2; }

  void WriteTo(const fs::path& path) const { qel::test::WriteHostFile(path, bytes_); }

 private:
  // Stores the data in new clusters, links them in the FAT and returns the first. With a gap of 1
  // and next_ at 3, 3000 bytes go to clusters 3, 5 and 7, while 4, 6 and 8 are only marked, and
  // next_ ends at 9.
  std::uint32_t Allocate(const std::string& data, int gap) {
    // Rounds up, so 3000 bytes need three clusters and exactly 2048 need two.
    const std::size_t count = (data.size() + kClusterBytes - 1) / kClusterBytes;
    std::uint32_t first = 0, previous = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t c = next_;
      next_ += 1 + gap;
      const std::string piece = data.substr(i * kClusterBytes, kClusterBytes);
      // Clusters are numbered from 2, so cluster 2 lies at sector 12 and cluster 3 at sector 14. A
      // short last piece leaves zeros behind it.
      std::memcpy(&bytes_[(12 + (c - 2) * 2) * 512], piece.data(), piece.size());
      // Zero can mean "no cluster yet" because real cluster numbers start at 2.
      if (previous)
        SetFat(previous, c);
      else
        first = c;
      previous = c;
    }
    SetFat(previous, 0xFFF);
    // The gaps stay allocated too, as another file's clusters would be.
    for (std::uint32_t c = first; c < next_; ++c) {
      // 0xFF7 is the FAT12 mark of a bad cluster. Being neither zero nor a link, it keeps the gap
      // from counting as free without joining it to a chain.
      if (gap && (c - first) % (1 + gap) != 0) SetFat(c, 0xFF7);
    }
    return first;
  }
  // Hands out the next unused 32-byte entry of a directory. Nothing extends a directory here, so
  // callers must stay within 112 entries in the root and 1024 / 32 = 32 in a subdirectory, two of
  // which are "." and "..".
  char* Slot(std::uint32_t dir) {
    const std::size_t n = used_[dir]++;
    const std::size_t at = dir == 0 ? 5 * 512 : (12 + (dir - 2) * 2) * 512;
    return &bytes_[at + n * 32];
  }
  void Entry(std::uint32_t dir, const char (&name)[12], std::uint8_t attribute, std::uint32_t first,
             std::uint32_t size) {
    char* e = Slot(dir);
    std::memcpy(e, name, 11);
    e[11] = static_cast<char>(attribute);
    e[22] = static_cast<char>(kTime & 0xFF);
    e[23] = static_cast<char>(kTime >> 8);
    e[24] = static_cast<char>(kDate & 0xFF);
    e[25] = static_cast<char>(kDate >> 8);
    e[26] = static_cast<char>(first & 0xFF);
    e[27] = static_cast<char>(first >> 8);
    for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<char>(size >> (8 * i));
  }

  // Keeps its size after construction, so the pointers that Slot returns stay valid.
  std::string bytes_;
  std::uint32_t next_ = 2;
  // Entries handed out so far, by the directory's first cluster. The root uses key 0, which no
  // subdirectory can have.
  std::map<std::uint32_t, std::size_t> used_;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // The letters repeat every 26 bytes, and the i / 1024 term shifts them at each cluster. Clusters
  // 0, 1 and 2 start with "a", "t" and "m", so one read in another's place shows up in a
  // comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1024) % 26);
  return s;
}

// A diskette with files in no particular order, a subdirectory, a hidden
// and a read-only file, a deleted entry, a piece of a long name and a label.
class FatImageTest : public ::testing::Test {
 protected:
  // The order of these calls is the directory order that the tests expect. ZETA gets cluster 2,
  // ALPHA 3, 5 and 7 with gaps at 4, 6 and 8, SUB 9, INNER 10, HID 11 and RO 12, so 11 clusters
  // are in use.
  FatImageTest() {
    b.Add(0, "ZETA    TXT", 0, "zeta");
    // The first byte 0xE5 marks a deleted entry. The explicit lengths here and below make up the
    // 32 bytes and, in the long name, keep the zero bytes that would otherwise end the string.
    b.Raw(0, std::string("\xE5OLD    TXT", 11) + std::string(21, '\0'));
    b.Add(0, "DISK 1     ", kAttrVolume);
    b.Add(0, "ALPHA   DRV", 0x20, big, 1);  // fragmented
    b.Raw(0, std::string("Ax\0y\0z\0\0\0\0\0", 11) + "\x0F" + std::string(20, '\0'));
    // No DOS name: a control byte would reach the screen, a "*" a pattern.
    b.Raw(0, std::string("BEL\aNAMETXT", 11) + std::string(21, '\0'));
    b.Raw(0, std::string("STAR*   TXT", 11) + std::string(21, '\0'));
    sub = b.AddDirectory(0, "SUB        ");
    b.Add(sub, "INNER   TXT", 0, "inner");
    b.Add(0, "HID     SYS", kAttrHidden, "hidden");
    b.Add(0, "RO      DRV", kAttrReadOnly, "read only");
    path = dir.path() / "disk.img";
    b.WriteTo(path);
  }

  qel::test::TempDir dir;
  ImageBuilder b;
  const std::string big = Pattern(3000);
  std::uint32_t sub = 0;
  fs::path path;
};

TEST_F(FatImageTest, ListsADirectoryInItsOwnOrder) {
  const auto image = LoadFatImage(path.string());
  ASSERT_TRUE(image);
  std::vector<std::string> names;
  // A default-made entry stands for the root directory.
  for (const FatEntry& e : image->List(FatEntry{})) names.push_back(e.name);
  // The deleted entry, the label, the piece of a long name and the two invalid names must be
  // missing, while hidden files and directories stay in at this level.
  EXPECT_EQ(names, (std::vector<std::string>{"ZETA.TXT", "ALPHA.DRV", "SUB", "HID.SYS", "RO.DRV"}));
  FatEntry entry;
  ASSERT_EQ(image->Lookup({"sub"}, entry), kOk);
  EXPECT_TRUE(entry.IsDirectory());
  names.clear();
  for (const FatEntry& e : image->List(entry)) names.push_back(e.name);
  // The "." and ".." entries are on the disk but must not be listed.
  EXPECT_EQ(names, std::vector<std::string>{"INNER.TXT"});
  ASSERT_EQ(image->Lookup({"ALPHA.DRV"}, entry), kOk);
  EXPECT_EQ(entry.size, 3000u);
  EXPECT_EQ(entry.attribute, 0x20);
  EXPECT_EQ(entry.time, ImageBuilder::kTime);
  EXPECT_EQ(entry.date, ImageBuilder::kDate);
}

TEST_F(FatImageTest, LooksNamesUp) {
  const auto image = LoadFatImage(path.string());
  ASSERT_TRUE(image);
  // A missing last name gives "file not found", but an earlier name that is missing or is a file
  // gives "path not found". No names at all yield the root, whose name is empty.
  const struct {
    std::vector<std::string> names;
    std::uint16_t rc;
    const char* name;
  } cases[] = {
      {{"Sub", "inner.txt"}, kOk, "INNER.TXT"}, {{}, kOk, ""},
      {{"NONE.TXT"}, kFileNotFound, ""},        {{"OLD.TXT"}, kFileNotFound, ""},  // deleted
      {{"DISK 1"}, kFileNotFound, ""},  // the label is no file
      {{"NODIR", "X"}, kPathNotFound, ""},      {{"ZETA.TXT", "X"}, kPathNotFound, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.names.empty() ? "root" : row.names.back());
    FatEntry entry;
    EXPECT_EQ(image->Lookup(row.names, entry), row.rc);
    if (row.rc == kOk) {
      EXPECT_EQ(entry.name, row.name);
    }
  }
}

TEST_F(FatImageTest, ReadsFilesAlongTheirChains) {
  const auto image = LoadFatImage(path.string());
  ASSERT_TRUE(image);
  FatEntry entry;
  ASSERT_EQ(image->Lookup({"ALPHA.DRV"}, entry), kOk);
  std::string buffer(4000, '.');
  // A read is cut to the file's size: 4000 bytes asked for, 3000 given.
  EXPECT_EQ(image->Read(entry, 0, buffer.data(), 4000), 3000);
  EXPECT_EQ(buffer.substr(0, 3000), big);
  // Bytes 1000 to 1023 come from the first cluster and the other 76 from the second, which does
  // not lie next to it on the disk.
  EXPECT_EQ(image->Read(entry, 1000, buffer.data(), 100), 100);  // across a cluster end
  EXPECT_EQ(buffer.substr(0, 100), big.substr(1000, 100));
  EXPECT_EQ(image->Read(entry, 2990, buffer.data(), 100), 10);
  EXPECT_EQ(image->Read(entry, 3000, buffer.data(), 100), 0);
  ASSERT_EQ(image->Lookup({"SUB", "INNER.TXT"}, entry), kOk);
  EXPECT_EQ(image->Read(entry, 0, buffer.data(), 100), 5);
  EXPECT_EQ(buffer.substr(0, 5), "inner");
}

TEST_F(FatImageTest, LabelAndFreeSpace) {
  const auto image = LoadFatImage(path.string());
  ASSERT_TRUE(image);
  const auto label = image->Label();
  ASSERT_TRUE(label);
  EXPECT_EQ(std::string(label->data(), 11), "DISK 1     ");
  // 354 - 11 = 343 free clusters, or 351232 bytes.
  EXPECT_EQ(image->FreeBytes(),
            (ImageBuilder::kClusters - b.used_clusters()) * std::uint64_t{1024});
}

TEST_F(FatImageTest, ADamagedChainEndsTheRead) {
  // The fixture has already written its image, so the added file and its altered chain reach the
  // disk only with the second WriteTo.
  const std::uint32_t first = b.Add(0, "LOOP    BIN", 0, Pattern(2048));
  b.SetFat(first + 1, first);  // the second cluster leads back to the first
  b.WriteTo(path);
  const auto image = LoadFatImage(path.string());
  ASSERT_TRUE(image);
  FatEntry entry;
  ASSERT_EQ(image->Lookup({"LOOP.BIN"}, entry), kOk);
  entry.size = 100000;  // and the entry claims far more
  std::string buffer(100000, '.');
  EXPECT_EQ(image->Read(entry, 0, buffer.data(), 100000), -1);
  entry.size = 2048;  // what the two clusters would hold: still a loop
  // The 100 bytes lie wholly in the first cluster, yet the read must fail: the whole chain counts,
  // not just the part asked for.
  EXPECT_EQ(image->Read(entry, 0, buffer.data(), 100), -1);
}

TEST_F(FatImageTest, WhatIsNoImage) {
  EXPECT_FALSE(LoadFatImage((dir.path() / "missing.img").string()));
  qel::test::WriteHostFile(dir.path() / "text.img", std::string(4096, 'x'));
  EXPECT_FALSE(LoadFatImage((dir.path() / "text.img").string()));
  // The jump bytes match those of a good boot sector, but none of the size fields follow.
  qel::test::WriteHostFile(dir.path() / "short.img", "\xEB\x3C\x90");
  EXPECT_FALSE(LoadFatImage((dir.path() / "short.img").string()));
}

// The same diskette as drive A of a whole machine.
class ImageDriveTest : public FatImageTest {
 protected:
  // The base constructor has already written the image when it is added here. The media are put in
  // place before the machine starts.
  ImageDriveTest() {
    c = m.MapDrive('C');
    m.files.AddMedium('A', path.string());
    m.Start('C');
  }
  qel::test::TestMachine m;
  // Must stay below m, as members are built in the order they are declared and this one refers
  // into m.
  qel::Dos& dos = m.dos;
  fs::path c;
};

TEST_F(ImageDriveTest, SearchGivesOrdinaryFilesInDirectoryOrder) {
  qel::FindRecord record{};
  qel::Integer error = 0;
  std::vector<std::string> names;
  for (qel::FailureFlag rc = dos.FFIRST("A:*.*", record, error); !rc.Failed();
       rc = dos.FNEXT(record, error)) {
    names.push_back(record.name);
  }
  // Unlike the reader's own list, the search leaves out the subdirectory and the hidden file but
  // keeps the read-only one.
  EXPECT_EQ(names, (std::vector<std::string>{"ZETA.TXT", "ALPHA.DRV", "RO.DRV"}));
  EXPECT_EQ(error, host::kNoMoreFiles);
  ASSERT_FALSE(dos.FFIRST("A:*.DRV", record, error).Failed());
  EXPECT_STREQ(record.name, "ALPHA.DRV");
  EXPECT_EQ(record.attribute, 0x20);
  EXPECT_EQ(record.time[0] | record.time[1] << 8, ImageBuilder::kTime);
  EXPECT_EQ(record.date[0] | record.date[1] << 8, ImageBuilder::kDate);
  // The two low bytes are enough for a size of 3000.
  EXPECT_EQ(record.size[0] | record.size[1] << 8, 3000);
  ASSERT_FALSE(dos.FNEXT(record, error).Failed());
  EXPECT_STREQ(record.name, "RO.DRV");
  EXPECT_EQ(record.attribute, kAttrReadOnly);
}

TEST_F(ImageDriveTest, FilesAreReadAndNeverWritten) {
  qel::Word h = 0;
  qel::Integer error = 0;
  ASSERT_FALSE(dos.FOPEN("A:alpha.drv", h, error).Failed());
  qel::Word blocks = 0, remainder = 0;
  dos.FLENGTH(h, blocks, remainder, error);
  // 5 * 512 + 440 = 3000.
  EXPECT_EQ(blocks, 5);
  EXPECT_EQ(remainder, 440);
  std::string buffer(6 * 512, '.');
  // Six blocks from block 1 would be 3072 bytes, but only 2488 are left. The call fails with 19,
  // yet the bytes that exist must be in the buffer.
  EXPECT_TRUE(dos.BREAD(h, buffer.data(), 1, 6, error).Failed());  // past the end
  EXPECT_EQ(error, 19);
  EXPECT_EQ(buffer.substr(0, 3000 - 512), big.substr(512));
  // Starts at block 5, byte 2560, and takes no whole blocks and 440 bytes, which ends exactly at
  // the end of the file.
  EXPECT_FALSE(dos.FREAD(h, buffer.data(), 5, 0, 440, error).Failed());
  EXPECT_EQ(buffer.substr(0, 440), big.substr(2560));
  EXPECT_TRUE(dos.BWRITE(h, buffer.data(), 0, 1, error).Failed());
  EXPECT_EQ(error, 19);
  // Even a write of no bytes must fail.
  EXPECT_TRUE(dos.BWRITE(h, nullptr, 0, 0, error).Failed());

  // The stamp goes from the diskette to a copy, not the other way.
  qel::Word copy = 0;
  ASSERT_FALSE(dos.FCREATE("C:COPY.DRV", copy, error).Failed());
  EXPECT_TRUE(dos.FTIME(h, copy).Succeeded());
  EXPECT_FALSE(dos.FTIME(copy, h).Succeeded());
  EXPECT_FALSE(dos.FCLOSE(copy, error).Failed());
  EXPECT_FALSE(dos.FCLOSE(h, error).Failed());
  qel::FindRecord record{};
  // The stamp is checked only after the copy is closed, so it must outlast the close.
  ASSERT_FALSE(dos.FFIRST("C:COPY.DRV", record, error).Failed());
  EXPECT_EQ(record.time[0] | record.time[1] << 8, ImageBuilder::kTime);
  EXPECT_EQ(record.date[0] | record.date[1] << 8, ImageBuilder::kDate);

  EXPECT_TRUE(dos.FOPEN("A:RO.DRV", h, error).Failed());
  EXPECT_EQ(error, 5);
  EXPECT_TRUE(dos.FOPEN("A:SUB", h, error).Failed());
  EXPECT_EQ(error, 5);
  EXPECT_TRUE(dos.FOPEN("A:NONE", h, error).Failed());
  EXPECT_EQ(error, 2);
  EXPECT_TRUE(dos.FCREATE("A:NEW.TXT", h, error).Failed());
  EXPECT_EQ(error, 19);
  EXPECT_TRUE(dos.FDELETE("A:ZETA.TXT", error).Failed());
  EXPECT_EQ(error, 19);
  EXPECT_FALSE(dos.MKDIR("A:\\NEW", error).Succeeded());
  EXPECT_EQ(error, 19);
}

TEST_F(ImageDriveTest, DirectoriesLabelAndFreeSpace) {
  qel::Integer error = 0;
  ASSERT_TRUE(dos.CHDIR("A:\\SUB", error).Succeeded());
  std::array<char, 64> buffer;
  ASSERT_TRUE(dos.GETDIR(1, buffer).Succeeded());
  EXPECT_STREQ(buffer.data(), "SUB");
  qel::Word h = 0;
  // The name has no directory, so it is found only through the current directory set above.
  ASSERT_FALSE(dos.FOPEN("A:INNER.TXT", h, error).Failed());
  EXPECT_FALSE(dos.FCLOSE(h, error).Failed());
  // A file is no directory to change to, which gives 3, path not found.
  EXPECT_FALSE(dos.CHDIR("A:\\ZETA.TXT", error).Succeeded());
  EXPECT_EQ(error, 3);

  EXPECT_TRUE(dos.GETVOL("A:DISK 1").Succeeded());
  EXPECT_TRUE(dos.GETVOL("A:DISK ?").Succeeded());
  EXPECT_FALSE(dos.GETVOL("A:DISK 2").Succeeded());
  dos.CRITON();
  EXPECT_TRUE(dos.DRVRDY(1).Succeeded());
  dos.CRITOFF();
  // DSKFREE counts 512-byte sectors, two to a cluster: 343 * 2 = 686.
  EXPECT_EQ(dos.DSKFREE(1),
            static_cast<qel::Integer>((ImageBuilder::kClusters - b.used_clusters()) * 2));
}

TEST_F(ImageDriveTest, AnUnreadableImageIsADriveThatIsNotReady) {
  // The file is overwritten while the machine runs, so this passes only if the drive looks at the
  // image again after the start.
  qel::test::WriteHostFile(path, "not a diskette");
  qel::Word h = 0;
  qel::Integer error = 0;
  EXPECT_TRUE(dos.FOPEN("A:ZETA.TXT", h, error).Failed());
  EXPECT_EQ(error, 21);
  EXPECT_FALSE(dos.DRVRDY(1).Succeeded());
  EXPECT_FALSE(dos.GETVOL("A:DISK 1").Succeeded());
  fs::remove(path);
  EXPECT_FALSE(dos.DRVRDY(1).Succeeded());
  b.WriteTo(path);  // the diskette is back
  EXPECT_TRUE(dos.DRVRDY(1).Succeeded());
}

TEST(ImageChanger, ImagesAndDirectoriesShareADrive) {
  qel::test::TestMachine m;
  ImageBuilder b;
  b.Add(0, "IMAGE   LBL", kAttrVolume);
  b.Add(0, "ON      IMG", 0, "x");
  const fs::path image = m.root.path() / "one.img";
  b.WriteTo(image);
  m.files.AddMedium('A', image.string());
  const fs::path d2 = m.MapDrive('A', "2");
  qel::test::WriteHostFile(d2 / ".volume-label", "FOLDER");
  m.Start('A');
  qel::Word h = 0;
  qel::Integer error = 0;
  // A label that matches must also leave its medium in the drive: ON.IMG cannot be opened while
  // the folder is in, and opens once the image's label has been found.
  EXPECT_TRUE(m.dos.GETVOL("A:FOLDER").Succeeded());
  EXPECT_TRUE(m.dos.FOPEN("A:ON.IMG", h, error).Failed());
  EXPECT_FALSE(m.dos.GETVOL("A:IMAGE.LBL").Succeeded());  // labels have no period of their own
  EXPECT_TRUE(m.dos.GETVOL("A:IMAGE   LBL").Succeeded());
  ASSERT_FALSE(m.dos.FOPEN("A:ON.IMG", h, error).Failed());
  EXPECT_FALSE(m.dos.FCLOSE(h, error).Failed());
}

}  // namespace
}  // namespace disk

namespace disk {
namespace {

// Boot sectors whose figures name areas beyond the image are refused before
// anything is allocated for them, so a crafted image cannot exhaust memory.
TEST(FatImageBootSector, FiguresBeyondTheImageAreRefused) {
  // Each row spoils one field of an otherwise good 720-sector boot sector. 65535 FAT or reserved
  // sectors go far beyond the image, and 65520 root entries of 32 bytes fill 4095 sectors.
  const struct {
    const char* what;
    int offset;  // of a 16-bit field in the boot sector
    std::uint16_t value;
  } cases[] = {
      {"sectors per FAT", 22, 0xFFFF},
      {"reserved sectors", 14, 0xFFFF},
      {"root entries", 17, 0xFFF0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qel::test::TempDir dir;
    std::string image(720 * 512, '\0');
    const std::uint8_t boot[] = {0xEB, 0x3C, 0x90, 'T', 'E', 'S', 'T', ' ',  ' ',  ' ',  ' ', 0x00,
                                 0x02, 2,    1,    0,   2,   112, 0,   0xD0, 0x02, 0xFD, 2,   0};
    std::memcpy(image.data(), boot, sizeof boot);
    // Boot sector fields are stored low byte first.
    image[c.offset] = static_cast<char>(c.value & 0xFF);
    image[c.offset + 1] = static_cast<char>(c.value >> 8);
    const fs::path path = dir.path() / "bomb.img";
    qel::test::WriteHostFile(path, image);
    EXPECT_FALSE(LoadFatImage(path.string()));
  }
}

TEST(FatImageBootSector, AHugeFatOfATinyImageIsRefused) {
  // 4096-byte sectors, 2^32 - 1 sectors in all and 2 TiB of FAT, in a file
  // of one sector.
  std::string boot(512, '\0');
  auto put16 = [&](int at, unsigned v) {
    boot[at] = static_cast<char>(v & 0xFF);
    boot[at + 1] = static_cast<char>(v >> 8);
  };
  put16(11, 4096);
  boot[13] = 1;
  put16(14, 1);
  boot[16] = 1;
  // The 16-bit sector count at offset 19 stays zero, which sends a reader to the 32-bit count at
  // offset 32. Both of its halves are filled here.
  put16(32, 0xFFFF);
  put16(34, 0xFFFF);
  // This is the high half of the 32-bit FAT size at offset 36, which counts because the 16-bit
  // field at 22 is zero. 0x20000000 * 4096 is 2^41, a product that would wrap to 0 in 32 bits.
  put16(38, 0x2000);  // sectors per FAT 0x20000000
  qel::test::TempDir dir;
  const fs::path path = dir.path() / "bomb.img";
  qel::test::WriteHostFile(path, boot);
  EXPECT_FALSE(LoadFatImage(path.string()));
}

}  // namespace
}  // namespace disk
