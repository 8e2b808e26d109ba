#include "fuzz/seeds.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "library/directory_merge.h"
#include "library/library_change.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace {

using namespace qel;
namespace fs = std::filesystem;
using fuzz::Join;

void Put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  test::WriteHostFile(dir / name, bytes);
}

std::string Record(std::uint8_t kind, const std::string& name) {
  std::string r(16, '\0');
  r[0] = static_cast<char>(kind);
  r[2] = static_cast<char>(name.size());
  r.replace(3, name.size(), name);
  return r;
}

// A target and a journal as a merge killed at its kill_at-th write leaves
// them, for the recovery.
std::optional<std::pair<std::string, std::string>> KilledMerge(const std::string& target,
                                                               const std::string& source,
                                                               int kill_at) {
  test::TestMachine m;
  const auto a = m.MapDrive('A');
  const auto c = m.MapDrive('C');
  m.Start('C');
  m.SetMessages();
  m.libraries.Disturbed();  // the seeds are the fuzzer's, checked by the harness
  UtilityState& s = m.state;
  s.SourceDrive = 'A';
  s.SourceLibraryPath.assign(test::kSourcePath);
  s.TargetLibraryPath.assign(test::kTargetPath);
  test::WriteHostFile(c / "PRODUCT.LIB", target);
  test::WriteHostFile(a / "PRODUCT.LIB", source);
  m.faults.FaultAt(kill_at, test::FaultyFileSystem::Fault::kKill, test::kWrites);
  try {
    if (!BeginLibraryChange(s, test::kTargetPath)) return std::nullopt;
    const Integer blocks = ComputeMergeSize(s, s.SourceLibraryPath, s.TargetLibraryPath).blocks;
    if (blocks > 0 && ReserveLibrarySpace(s, s.TargetLibraryPath, blocks))
      static_cast<void>(MergeLibrary(s, s.SourceLibraryPath, s.TargetLibraryPath));
    EndLibraryChange(s, ChangeEnd::kKeep);
  } catch (const test::Killed&) {
    if (!fs::exists(c / ".PRODUCT.LIB.qel-journal")) return std::nullopt;
    return std::make_pair(test::ReadHostFile(c / "PRODUCT.LIB"),
                          test::ReadHostFile(c / ".PRODUCT.LIB.qel-journal"));
  }
  return std::nullopt;
}

// A FAT12 image of 64 sectors of 512 bytes, one sector a cluster: a label,
// a file of two clusters and a directory holding a file of one.
std::string SmallImage() {
  std::string image(64 * 512, '\0');
  const unsigned char boot[] = {0xEB, 0x3C, 0x90, 'S', 'E',  'E',  'D',
                                ' ',  ' ',  ' ',  ' ', 0x00, 0x02,  // bytes per sector
                                1,                                  // sectors per cluster
                                1,    0,                            // reserved sectors
                                2,                                  // FATs
                                16,   0,                            // root entries
                                64,   0,                            // sectors
                                0xF8,                               // media
                                1,    0,                            // sectors per FAT
                                9,    0,    2,    0};               // sectors per track, heads
  image.replace(0, sizeof boot, reinterpret_cast<const char*>(boot), sizeof boot);
  image[510] = '\x55';
  image[511] = '\xAA';
  // Clusters 2-3 the file, 4 the directory, 5 the inner file.
  const unsigned char fat[] = {0xF8, 0xFF, 0xFF, 0x03, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int copy = 0; copy < 2; ++copy)
    image.replace(512 * (1 + copy), sizeof fat, reinterpret_cast<const char*>(fat), sizeof fat);
  auto entry = [&image](std::size_t at, const char* name, char attribute, int cluster, int size) {
    image.replace(at, 11, name);
    image[at + 11] = attribute;
    image[at + 26] = static_cast<char>(cluster);
    image[at + 28] = static_cast<char>(size & 0xFF);
    image[at + 29] = static_cast<char>(size >> 8);
  };
  const std::size_t root = 3 * 512;  // 16 entries: one sector; data from sector 4
  entry(root, "DISK 1     ", 0x08, 0, 0);
  entry(root + 32, "ONE     TXT", 0x00, 2, 700);
  entry(root + 64, "SUB        ", 0x10, 4, 0);
  const std::size_t sub = (4 + 2) * 512;
  entry(sub, ".          ", 0x10, 4, 0);
  entry(sub + 32, "..         ", 0x10, 0, 0);
  entry(sub + 64, "INNER   DAT", 0x00, 5, 10);
  for (std::size_t i = 0; i < 700; ++i) image[(4 + 0) * 512 + i] = static_cast<char>('a' + i % 26);
  image.replace((4 + 3) * 512, 10, "inner data");
  return image;
}

// A hard-disk image: an MBR whose first partition (type 01h, FAT12) holds
// SmallImage from sector 2, and an extended partition with one logical
// partition (type 06h) that holds it again.
std::string PartitionedImage() {
  const std::string volume = SmallImage();
  const std::size_t sectors = volume.size() / 512;
  std::string image((2 + sectors + 1 + sectors) * 512, '\0');
  auto slot = [&image](std::size_t record, int i, int type, std::size_t first, std::size_t n) {
    char* e = &image[record * 512 + 446 + i * 16];
    e[4] = static_cast<char>(type);
    for (int b = 0; b < 4; ++b) {
      e[8 + b] = static_cast<char>(first >> (8 * b));
      e[12 + b] = static_cast<char>(n >> (8 * b));
    }
    image[record * 512 + 510] = '\x55';
    image[record * 512 + 511] = '\xAA';
  };
  const std::size_t extended = 2 + sectors;
  slot(0, 0, 0x01, 2, sectors);
  slot(0, 1, 0x05, extended, 1 + sectors);
  slot(extended, 0, 0x06, 1, sectors);
  image.replace(2 * 512, volume.size(), volume);
  image.replace((extended + 1) * 512, volume.size(), volume);
  return image;
}

// A FAT32 image of 64 sectors of 512 bytes, one sector a cluster: the boot
// sector, FSInfo, one FAT of one sector; the root in clusters 2 and 3, a
// file in clusters 4-5, a directory in 6 holding a file in 7.
std::string Fat32Image() {
  std::string image(64 * 512, '\0');
  auto put = [&image](std::size_t at, std::uint32_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) image[at + b] = static_cast<char>(v >> (8 * b));
  };
  image.replace(0, 11, "\xEB\x58\x90SEED32  ");
  put(11, 512, 2);  // bytes per sector
  image[13] = 1;    // sectors per cluster
  put(14, 3, 2);    // reserved sectors: boot, FSInfo, one more
  image[16] = 1;    // FATs
  image[21] = '\xF8';
  put(32, 64, 4);  // sectors
  put(36, 1, 4);   // sectors per FAT
  put(44, 2, 4);   // the root's cluster
  put(48, 1, 2);   // FSInfo
  image.replace(82, 8, "FAT32   ");
  image[510] = '\x55';
  image[511] = '\xAA';
  put(512, 0x41615252, 4);
  put(512 + 484, 0x61417272, 4);
  put(512 + 488, 50, 4);  // free clusters, as a hint
  const std::size_t fat = 3 * 512;
  const std::uint32_t links[] = {0x0FFFFFF8, 0x0FFFFFFF, 3,          0x0FFFFFFF,
                                 5,          0x0FFFFFFF, 0x0FFFFFFF, 0x0FFFFFFF};
  for (std::size_t i = 0; i < 8; ++i) put(fat + 4 * i, links[i], 4);
  auto cluster = [](std::uint32_t c) { return (4 + c - 2) * std::size_t{512}; };
  auto entry = [&](std::size_t at, const char* name, char attribute, std::uint32_t first,
                   std::uint32_t size) {
    image.replace(at, 11, name);
    image[at + 11] = attribute;
    put(at + 20, first >> 16, 2);
    put(at + 26, first & 0xFFFF, 2);
    put(at + 28, size, 4);
  };
  entry(cluster(2), "SEED 32    ", 0x08, 0, 0);
  entry(cluster(2) + 32, "ONE     TXT", 0x00, 4, 700);
  entry(cluster(2) + 64, "SUB        ", 0x10, 6, 0);
  entry(cluster(6), ".          ", 0x10, 6, 0);
  entry(cluster(6) + 32, "..         ", 0x10, 0, 0);
  entry(cluster(6) + 64, "INNER   DAT", 0x00, 7, 10);
  for (std::size_t i = 0; i < 700; ++i) image[cluster(4) + i] = static_cast<char>('a' + i % 26);
  image.replace(cluster(7), 10, "inner data");
  return image;
}

}  // namespace

namespace qel::fuzz {

void WriteSeeds(const std::filesystem::path& out) {
  // Message files: the tests' table, with keys after it, and with damaged
  // length bytes.
  const std::string messages = test::BuildMessageFile(test::DefaultMessages());
  Put(out / "message_file", "quit", Join({messages, "5\r"}));
  Put(out / "message_file", "every_choice",
      Join({messages,
            "1\r\x1b"
            "2\r\x1b"
            "3\r\x1b"
            "4\r\x1b"
            "5\r"}));
  // Choice 1 from A to C:\QEL, choice 3 from A, choice 4 with the driver.
  Put(out / "message_file", "install_update_driver",
      Join({messages,
            "1\ra\rc\rqel\r\rY\r\r\x1b"
            "3\ra\rc\rqel\r\r\x1b"
            "4\ra\rc\rqel\r\rYY\x1b"
            "5\r"}));
  std::string damaged = messages;
  for (std::size_t i = 0; i < damaged.size(); i += 82 * 7) damaged[i] = '\xFF';
  Put(out / "message_file", "damaged_lengths",
      Join({damaged,
            "1\r\x1b"
            "5\r"}));
  Put(out / "message_file", "short", Join({messages.substr(0, 500), "5\r"}));
  Put(out / "message_file", "longer", messages + std::string(100, 'x'));

  // Install scripts: diskette changes, plain files, the library, with and
  // without keys.
  const std::string script = Record(2, "DISK 1") + Record(0, "FILE1.DAT") +
                             Record(1, "PRODUCT.LIB") + Record(2, "DISK 2") +
                             Record(1, "FILE2.DAT");
  Put(out / "install_script", "two_diskettes", Join({script, "\x01\r\r\r"}));
  Put(out / "install_script", "partial_record",
      script +
          "\x02\x00\x06"
          "DIS");
  Put(out / "install_script", "unknown_label",
      Join({Record(2, "DISK 9") + Record(0, "X"), "\r\x1b"}));
  Put(out / "install_script", "long_name", Record(0, "ABCDEFGHIJKLMNOP").replace(2, 1, "\x0F"));

  // Libraries: a target with gaps and a source with new and shared names.
  const std::string target = test::LibraryBuilder()
                                 .Add("ALPHA", 2)
                                 .At("BETA", 10, 3)
                                 .At("GAMMA", 20, 1)
                                 .FileBlocks(24)
                                 .Image();
  const std::string source =
      test::LibraryBuilder().Add("BETA", 1).Add("DELTA", 4).Add("EPSILON", 21).Image();
  const std::string driver = test::LibraryBuilder().Add("BETA", 2).Image();
  const std::string empty = test::LibraryBuilder().Image();
  Put(out / "library", "merge", Join({target, source, "", "\xFF"}));
  Put(out / "library", "merge_killed", Join({target, source, "", std::string("\x03\x04", 2)}));
  Put(out / "library", "driver", Join({target, driver, "", std::string("\x09\x07", 2)}));
  Put(out / "library", "compact_killed", Join({target, source, "", std::string("\x05\x02", 2)}));
  Put(out / "library", "into_empty", Join({empty, source, "", "\xFF"}));
  test::LibraryBuilder full;
  for (int i = 0; i < 76; ++i) full.Add("E" + std::to_string(i), 1);
  Put(out / "library", "nearly_full", Join({full.Image(), source, "", "\x03"}));
  // The format alone: a directory with gaps against one with new names, a
  // nearly full one, an empty one.
  Put(out / "library_format", "gaps", Join({target, source}));
  Put(out / "library_format", "driver", Join({target, driver}));
  Put(out / "library_format", "nearly_full", Join({full.Image(), source}));
  Put(out / "library_format", "empty", Join({empty, target}));
  for (int kill_at : {1, 2, 3, 5, 8}) {
    if (const auto killed = KilledMerge(target, source, kill_at)) {
      Put(out / "library", "journal_" + std::to_string(kill_at),
          Join({killed->first, source, killed->second, "\x0F"}));
    }
  }

  // Keys: bit 0 of the first byte a terminal, bit 1 the code page table.
  const std::vector<std::string> keys = {
      "abc\r\x7f\x08\x1b",
      "\x1b[A\x1b[B\x1b[C\x1b[D",
      "\x1b[1;5A\x1b[1;3D\x1b[1;2H",
      "\x1bOP\x1bOQ\x1bOR\x1bOS",
      "\x1b[11~\x1b[15;5~\x1b[21;3~\x1b[23;2~",
      "\x1b[24~\x1b[24;5~",
      "\x1b[[A\x1b[[E",
      "\x1bOM\x1bOj\x1bOy\x1bOX",
      "\x1b[11^\x1b[2$\x1b[3@\x1b[a",
      "\xc3\xa9\xe2\x94\x80\xc3",
      "\x1b[?25h\x1b[200~x\x1b[201~",
      std::string("\x00\x3b\x00\x86", 4),
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (char mode : {'\x00', '\x01', '\x03'}) {
      Put(out / "key_decoder", std::to_string(i) + "_" + std::to_string(int(mode)), mode + keys[i]);
    }
  }
  Put(out / "fat_image", "small", SmallImage());
  Put(out / "fat_image", "partitioned", PartitionedImage());
  Put(out / "fat_image", "fat32", Fat32Image());
  // The archived media's seeds from the real tools are fuzz/run.sh's; these
  // are the headers that lead into each reader.
  Put(out / "archived_media", "imd",
      std::string("IMD 1.18: 01/01/2000\r\n\x1a", 24) +
          std::string("\x05\x00\x00\x01\x02\x01\x02\xf6", 8));
  Put(out / "archived_media", "sums", std::string(64, 'a') + "  DISK1.IMG\n");
  Put(out / "archived_media", "raw", SmallImage());
  // The writer's: a volume's kind (0 FAT12, 1 FAT16, 2 FAT32) and sizes,
  // then steps of (routine, name, arguments): create A.TXT and write to it,
  // make SUB and a file in it, commit; another program adds O.TXT between
  // two pieces of work; A.TXT opened again and its length set, then the other program removes
  // SUB\C.TXT under that uncommitted change; a file made, closed and
  // renamed over a long name, commit; the other program replaces A.TXT;
  // A.TXT removed, commit.
  const unsigned char step_bytes[] = {
      0x00, 0x00,                                            // create A.TXT
      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x05,  // write 4097 bytes at 0
      0x07, 0x02,                                            // make SUB
      0x00, 0x03,                                            // create SUB\C.TXT
      0x03, 0x00, 0x01, 0x10, 0x00, 0x01, 0x00, 0x08, 0x07,  // write 2049 bytes at 32
      0x0a, 0x00,                                            // commit
      0x0b, 0x00, 0x00, 0x09, 0x00, 0x04, 0x01,              // the other adds O.TXT (1024 bytes)
      0x01, 0x00,                                            // open A.TXT (read afresh)
      0x04, 0x00, 0x00, 0x00, 0x02, 0x00,                    // A.TXT's length set to 512
      0x0c, 0x00, 0x03, 0x01, 0x00, 0x00,                    // the other removes SUB\C.TXT
      0x00, 0x01,                                            // create B.DAT
      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02,  // write 769 bytes at 0
      0x05, 0x00, 0x00, 0x34, 0x12,                          // date, and let go
      0x08, 0x01, 0x07,                                      // rename B.DAT to LONGNAME.EXT
      0x0a, 0x00,                                            // commit
      0x0b, 0x00, 0x01, 0x03, 0x00, 0x02, 0x00,              // the other replaces A.TXT
      0x06, 0x00,                                            // remove A.TXT
      0x0a, 0x00,                                            // commit
  };
  const std::string steps(reinterpret_cast<const char*>(step_bytes), sizeof step_bytes);
  // Each kind's sizes: FAT12 clusters and root entries, FAT16 clusters (a
  // word) and root entries, FAT32 clusters (a word).
  const std::string sizes[] = {std::string("\x10\x02", 2), std::string("\x10\x00\x02", 3),
                               std::string("\x10\x02", 2)};
  for (const char kind : {'\x00', '\x01', '\x02'}) {
    for (const char cluster : {'\x00', '\x02'}) {
      Put(out / "fat_writer", std::string("steps_") + char('0' + kind) + char('0' + cluster),
          std::string(1, kind) + cluster + '\x01' + sizes[static_cast<int>(kind)] + steps);
    }
  }
}

}  // namespace qel::fuzz
