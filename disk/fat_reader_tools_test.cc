// The image reader and the drives over it, on images made by mkfs.fat and
// filled by mtools: every floppy format, a FAT16 and a FAT32 disk, files in the root
// and in a subdirectory, one-cluster, empty and fragmented files, long
// names, hidden, system and read-only files, labels set and changed,
// replaced images and damaged ones. Skipped when the tools are missing
// (./test.sh installs them).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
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

// Even seconds: DOS keeps times to two seconds.
constexpr std::int64_t kTime = 946729532;  // 2000-01-01, about noon

std::uint16_t DosDate(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}
std::uint16_t DosTime(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

struct Format {
  const char* what;
  int kilobytes;
  std::vector<std::string> extra;  // for mkfs.fat
  std::uint32_t cluster_bytes;     // what mkfs.fat chooses for that size
};

const Format kFormats[] = {
    {"360K", 360, {}, 1024},
    {"720K", 720, {}, 1024},
    {"1.44M", 1440, {}, 512},
    {"2.88M", 2880, {}, 1024},
    {"FAT16 16M", 16384, {"-F", "16"}, 2048},
    {"FAT32 40M", 40960, {"-F", "32"}, 512},
};

struct ImageFile {
  std::string name;  // the DOS name it is found under
  std::string bytes;
  std::int64_t time;
};

// One diskette as the tools make it, and the drive machine over it.
class ToolImage {
 public:
  ToolImage(const Format& format, const fs::path& dir)
      : tools(dir / "disk.img"), cluster(format.cluster_bytes) {
    tools.Format(format.kilobytes, "TOOL DISK", format.extra);
    Put("ZERO.BIN", "");
    Put("ONE.BIN", qel::test::PatternBytes(cluster, '1'));
    Put("A.BIN", qel::test::PatternBytes(3 * cluster - 100, 'a'));
    Put("B.BIN", qel::test::PatternBytes(cluster, 'b'));
    Put("C.BIN", qel::test::PatternBytes(2 * cluster + 5, 'c'));
    // B's cluster and directory entry are free again: the next file
    // takes both, so it starts there and goes on after C.
    tools.Delete("B.BIN");
    Put("FRAG.BIN", qel::test::PatternBytes(4 * cluster + 17, 'f'));
    files[3] = files.back();
    files.pop_back();
    tools.Put("Long File Name.txt", "long", kTime + 40);
    files.push_back({"LONGFI~1.TXT", "long", kTime + 40});
    Put("RO.TXT", "read only");
    tools.Attribute("+r", "RO.TXT");
    tools.Put("HID.TXT", "hidden", kTime);
    tools.Attribute("+h", "HID.TXT");
    tools.Put("SYS.TXT", "system", kTime);
    tools.Attribute("+s", "SYS.TXT");
    tools.MakeDirectory("SUB");
    tools.Put("SUB/INNER.TXT", "inner", kTime + 100);
    // More entries than a 512-byte cluster holds: the directory's own
    // chain has several clusters.
    for (int i = 1; i <= 20; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "SUB/F%02d.TXT", i);
      tools.Put(name, name, kTime + 2 * i);
    }
    tools.Put("GONE.TXT", "gone", kTime);
    tools.Delete("GONE.TXT");
  }

  void Put(const std::string& name, const std::string& bytes) {
    const std::int64_t t = kTime + 2 * static_cast<std::int64_t>(files.size()) * 3600;
    tools.Put(name, bytes, t);
    files.push_back({name, bytes, t});
  }

  FatTools tools;
  std::uint32_t cluster;
  std::vector<ImageFile> files;  // the ordinary files of the root, in directory order
};

TEST(FatImageTools, EveryFormatReadsAsTheToolsWroteIt) {
  SKIP_WITHOUT_TOOLS();
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.what);
    qel::test::TestMachine m;
    const fs::path c = m.MapDrive('C');
    const ToolImage disk(format, m.root.path());
    const std::string image_path = disk.tools.image().string();
    m.files.AddMedium('A', image_path);
    m.Start('C');
    qel::Dos& dos = m.dos;
    qel::Integer error = 0;

    const auto image = LoadFatImage(image_path);
    ASSERT_TRUE(image);
    // ONE.BIN is exactly one cluster only if mkfs.fat chose that size.
    const std::string boot = qel::test::ReadHostFile(image_path).substr(0, 512);
    EXPECT_EQ((static_cast<std::uint8_t>(boot[11]) | static_cast<std::uint8_t>(boot[12]) << 8) *
                  static_cast<std::uint8_t>(boot[13]),
              static_cast<int>(format.cluster_bytes));
    // The fragmented file really is fragmented on the FAT12 formats.
    FatEntry frag;
    ASSERT_EQ(image->Lookup({"FRAG.BIN"}, frag), kOk);
    if (format.extra.empty()) {
      const std::vector<std::uint32_t> chain =
          qel::test::Fat12Chain(qel::test::ReadHostFile(image_path), frag.first_cluster);
      ASSERT_EQ(chain.size(), 5u);
      EXPECT_NE(chain[1], chain[0] + 1) << "FRAG.BIN is not fragmented";
    }

    // Free space as mdir counts it.
    const std::uint64_t free = FatTools(disk.tools.image()).FreeBytes();
    EXPECT_EQ(image->FreeBytes(), free);
    EXPECT_EQ(dos.DSKFREE(1),
              static_cast<qel::Integer>(std::min<std::uint64_t>(free / 512, 32767)));

    // The label of mkfs.fat -n.
    EXPECT_TRUE(dos.GETVOL("A:TOOL DISK").Succeeded());
    EXPECT_FALSE(dos.GETVOL("A:TOOL DISC").Succeeded());

    // Ordinary files only, in the directory's order, with size, date and time.
    std::vector<std::string> names, expected;
    for (const ImageFile& f : disk.files) expected.push_back(f.name);
    qel::FindRecord record{};
    for (qel::FailureFlag rc = dos.FFIRST("A:*.*", record, error); !rc.Failed();
         rc = dos.FNEXT(record, error)) {
      names.push_back(record.name);
      for (const ImageFile& f : disk.files) {
        if (f.name != record.name) continue;
        SCOPED_TRACE(f.name);
        EXPECT_EQ(record.size[0] | record.size[1] << 8 | record.size[2] << 16,
                  static_cast<int>(f.bytes.size()));
        EXPECT_EQ(record.time[0] | record.time[1] << 8, DosTime(f.time));
        EXPECT_EQ(record.date[0] | record.date[1] << 8, DosDate(f.time));
      }
    }
    EXPECT_EQ(names, expected);

    // Each file's bytes, and its time handed on to a copy by FTIME.
    for (const ImageFile& f : disk.files) {
      if (f.name == "RO.TXT") continue;
      SCOPED_TRACE(f.name);
      qel::Word h = 0, copy = 0, blocks = 0, remainder = 0;
      ASSERT_FALSE(dos.FOPEN("A:" + f.name, h, error).Failed());
      dos.FLENGTH(h, blocks, remainder, error);
      EXPECT_EQ(blocks * 512u + remainder, f.bytes.size());
      std::string bytes(f.bytes.size(), '\0');
      EXPECT_FALSE(dos.FREAD(h, bytes.data(), 0, blocks, remainder, error).Failed());
      EXPECT_EQ(bytes, f.bytes);
      ASSERT_FALSE(dos.FCREATE("C:" + f.name, copy, error).Failed());
      EXPECT_TRUE(dos.FTIME(h, copy).Succeeded());
      EXPECT_FALSE(dos.FCLOSE(copy, error).Failed());
      EXPECT_FALSE(dos.FCLOSE(h, error).Failed());
      EXPECT_EQ(qel::test::ModificationSeconds(c / f.name), f.time);
    }

    // Read-only refuses the open; hidden and system files open by name, as
    // DOS opens them; the image takes no write of any kind.
    qel::Word h = 0;
    EXPECT_TRUE(dos.FOPEN("A:RO.TXT", h, error).Failed());
    EXPECT_EQ(error, 5);
    for (const char* name : {"A:HID.TXT", "A:SYS.TXT"}) {
      ASSERT_FALSE(dos.FOPEN(name, h, error).Failed()) << name;
      EXPECT_FALSE(dos.FCLOSE(h, error).Failed());
    }
    EXPECT_TRUE(dos.FOPEN("A:GONE.TXT", h, error).Failed());
    EXPECT_EQ(error, 2);
    EXPECT_TRUE(dos.FOPEN("A:Long File Name.txt", h, error).Failed());
    ASSERT_FALSE(dos.FOPEN("A:longfi~1.txt", h, error).Failed());
    EXPECT_TRUE(dos.BWRITE(h, "x", 0, 1, error).Failed());
    EXPECT_EQ(error, 19);
    EXPECT_FALSE(dos.FCLOSE(h, error).Failed());
    EXPECT_TRUE(dos.FCREATE("A:NEW.TXT", h, error).Failed());
    EXPECT_EQ(error, 19);
    EXPECT_TRUE(dos.FDELETE("A:ONE.BIN", error).Failed());
    EXPECT_EQ(error, 19);
    EXPECT_FALSE(dos.MKDIR(std::string_view("A:\\NEW\0", 7), error).Succeeded());
    EXPECT_EQ(error, 19);

    // The subdirectory as the current directory: a chain of its own.
    ASSERT_TRUE(dos.CHDIR(std::string_view("A:\\sub\0", 7), error).Succeeded());
    std::array<char, 64> directory{};
    ASSERT_TRUE(dos.GETDIR(1, directory).Succeeded());
    EXPECT_STREQ(directory.data(), "SUB");
    names.clear();
    for (qel::FailureFlag rc = dos.FFIRST("A:*.TXT", record, error); !rc.Failed();
         rc = dos.FNEXT(record, error))
      names.push_back(record.name);
    ASSERT_EQ(names.size(), 21u);
    EXPECT_EQ(names.front(), "INNER.TXT");
    EXPECT_EQ(names.back(), "F20.TXT");
    ASSERT_FALSE(dos.FOPEN("A:F20.TXT", h, error).Failed());
    std::string bytes(11, '\0');
    EXPECT_FALSE(dos.FREAD(h, bytes.data(), 0, 0, 11, error).Failed());
    EXPECT_EQ(bytes, "SUB/F20.TXT");
    EXPECT_FALSE(dos.FCLOSE(h, error).Failed());

    // mlabel changes the label; the next test sees it.
    FatTools(disk.tools.image()).Label("RELABELLED");
    EXPECT_TRUE(dos.GETVOL("A:RELABELLED").Succeeded());
    EXPECT_FALSE(dos.GETVOL("A:TOOL DISK").Succeeded());
  }
}

// Long names stand before the label in the root when the label comes
// last; their entries carry the volume bit but are no label.
TEST(FatImageTools, LongNameEntriesAreNeverTheLabel) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TestMachine m;
  FatTools tools(m.root.path() / "disk.img");
  tools.Format(1440, "");
  tools.Put("A rather long name.text", "long", kTime);
  tools.Put("SHORT.TXT", "short", kTime);
  m.files.AddMedium('A', tools.image().string());
  m.Start('A');
  EXPECT_FALSE(m.dos.GETVOL("A:???????????").Succeeded());  // no label at all
  tools.Label("LATE LABEL");
  EXPECT_TRUE(m.dos.GETVOL("A:LATE LABEL").Succeeded());
  const auto image = LoadFatImage(tools.image().string());
  ASSERT_TRUE(image);
  ASSERT_TRUE(image->Label());
  EXPECT_EQ(std::string(image->Label()->data(), 11), "LATE LABEL ");
  std::vector<std::string> names;
  for (const FatEntry& e : image->List(FatEntry{})) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ARATHE~1.TEX", "SHORT.TXT"}));
}

// What the log is told of a refused call: a read-only image refuses as a
// write-protected diskette; a writable one refuses a read-only file or
// falls short when full, and says so.
TEST(FatImageTools, ARefusedCallIsExplainedByWhetherTheImageIsWritable) {
  SKIP_WITHOUT_TOOLS();
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    qel::test::TestMachine m;
    FatTools tools(m.root.path() / "disk.img");
    tools.Format(720, "");
    tools.Put("LOCKED.TXT", "locked", kTime);
    tools.Attribute("+r", "LOCKED.TXT");
    m.files.AddMedium('A', tools.image().string());
    if (writable) m.files.SetWritable('A');
    m.Start('A');
    std::uint16_t handle = 0;
    EXPECT_EQ(m.files.Open("A:LOCKED.TXT", handle), kAccessDenied);
    const std::string refused = m.files.Explain("A:LOCKED.TXT", kAccessDenied).reason;
    const std::string short_write = m.files.Explain("A:NEW.TXT", kWriteProtected).reason;
    if (writable) {
      EXPECT_EQ(refused,
                "refused on the image: a read-only file, a name taken, or a full directory");
      EXPECT_EQ(short_write, "the image is full, or could not be written");
    } else {
      EXPECT_EQ(refused, "the image is read-only, as a write-protected diskette");
      EXPECT_EQ(short_write, refused);
    }
  }
}

// An image replaced or rewritten between two calls is seen by the second;
// a file open on the diskette that went stops reading.
TEST(FatImageTools, AReplacedImageIsSeenAtTheNextCall) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TestMachine m;
  FatTools first(m.root.path() / "first.img"), second(m.root.path() / "second.img");
  first.Format(720, "FIRST");
  first.Put("A.TXT", "first", kTime);
  second.Format(1440, "SECOND");
  second.Put("A.TXT", "second one", kTime);
  second.Put("B.TXT", "b", kTime);
  const fs::path drive = m.root.path() / "drive.img";
  fs::copy_file(first.image(), drive);
  m.files.AddMedium('A', drive.string());
  m.Start('A');
  qel::Dos& dos = m.dos;
  qel::Integer error = 0;
  qel::Word h = 0;
  std::string bytes(10, '\0');

  EXPECT_TRUE(dos.GETVOL("A:FIRST").Succeeded());
  ASSERT_FALSE(dos.FOPEN("A:A.TXT", h, error).Failed());
  EXPECT_FALSE(dos.FREAD(h, bytes.data(), 0, 0, 5, error).Failed());
  fs::rename(second.image(), drive);  // the diskette changes
  EXPECT_TRUE(dos.FREAD(h, bytes.data(), 0, 0, 5, error).Failed());
  EXPECT_EQ(error, 19);
  EXPECT_FALSE(dos.FCLOSE(h, error).Failed());
  EXPECT_FALSE(dos.GETVOL("A:FIRST").Succeeded());
  EXPECT_TRUE(dos.GETVOL("A:SECOND").Succeeded());
  qel::FindRecord record{};
  ASSERT_FALSE(dos.FFIRST("A:B.TXT", record, error).Failed());
  ASSERT_FALSE(dos.FOPEN("A:A.TXT", h, error).Failed());
  EXPECT_FALSE(dos.FREAD(h, bytes.data(), 0, 0, 10, error).Failed());
  EXPECT_EQ(bytes, "second one");

  // Rewritten in place (the same file): seen just the same.
  FatTools(drive).Put("C.TXT", "c", kTime);
  EXPECT_TRUE(dos.FREAD(h, bytes.data(), 0, 0, 10, error).Failed());
  EXPECT_FALSE(dos.FCLOSE(h, error).Failed());
  ASSERT_FALSE(dos.FFIRST("A:C.TXT", record, error).Failed());
  EXPECT_EQ(dos.DSKFREE(1), static_cast<qel::Integer>(FatTools(drive).FreeBytes() / 512));
}

// A file read on ahead of its reader still stops at the next transfer once
// its image is replaced or rewritten: no byte of the other image, nor of
// the old one read before, is handed on.
TEST(FatImageTools, BytesReadAheadAreNotHandedOnOnceTheImageIsReplaced) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TestMachine m;
  FatTools first(m.root.path() / "first.img"), second(m.root.path() / "second.img");
  first.Format(1440, "FIRST");
  second.Format(1440, "SECOND");
  const std::string one = qel::test::PatternBytes(300000, '1');
  first.Put("BIG.BIN", one, kTime);
  second.Put("BIG.BIN", qel::test::PatternBytes(300000, '2'), kTime);
  const fs::path drive = m.root.path() / "drive.img";
  for (const bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replaced" : "rewritten in place");
    fs::copy_file(first.image(), drive, fs::copy_options::overwrite_existing);
    qel::test::TestMachine machine;
    machine.files.AddMedium('A', drive.string());
    machine.Start('A');
    std::uint16_t h = 0, moved = 0;
    ASSERT_EQ(machine.files.Open("A:BIG.BIN", h), kOk);
    std::string buffer(10240, '\0');
    for (int piece = 0; piece < 2; ++piece) {
      ASSERT_EQ(machine.files.Read(h, buffer.data(), 10240, moved), kOk);
      EXPECT_EQ(buffer.substr(0, moved), one.substr(piece * 10240u, 10240));
    }
    if (replace) {
      fs::copy_file(second.image(), m.root.path() / "next.img",
                    fs::copy_options::overwrite_existing);
      fs::rename(m.root.path() / "next.img", drive);
    } else {
      FatTools(drive).Put("MORE.TXT", "more", kTime);
    }
    EXPECT_EQ(machine.files.Read(h, buffer.data(), 10240, moved), kReadFault);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(machine.files.Close(h), kOk);
  }
}

TEST(FatImageTools, AChangerSwapEndsTheReadsOfFilesOnTheDisketteTakenOut) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TestMachine m;
  FatTools one(m.root.path() / "one.img"), two(m.root.path() / "two.img");
  one.Format(360, "ONE");
  one.Put("X.TXT", "one", kTime);
  two.Format(360, "TWO");
  two.Put("X.TXT", "two", kTime);
  m.files.AddMedium('A', one.image().string());
  m.files.AddMedium('A', two.image().string());
  m.Start('A');
  qel::Integer error = 0;
  qel::Word h = 0;
  std::string bytes(3, '\0');
  ASSERT_FALSE(m.dos.FOPEN("A:X.TXT", h, error).Failed());
  m.files.ChangeMedia();
  EXPECT_TRUE(m.dos.FREAD(h, bytes.data(), 0, 0, 3, error).Failed());
  EXPECT_FALSE(m.dos.FCLOSE(h, error).Failed());
  ASSERT_FALSE(m.dos.FOPEN("A:X.TXT", h, error).Failed());
  EXPECT_FALSE(m.dos.FREAD(h, bytes.data(), 0, 0, 3, error).Failed());
  EXPECT_EQ(bytes, "two");
  EXPECT_FALSE(m.dos.FCLOSE(h, error).Failed());
}

// Damage done to a tool-made image: refused at start with the reason, or
// a read fault where the damage lies, never a crash or a hang.
TEST(FatImageTools, DamagedImagesGiveAClearError) {
  SKIP_WITHOUT_TOOLS();
  qel::test::TempDir dir;
  FatTools tools(dir.path() / "good.img");
  tools.Format(720, "DAMAGED");
  tools.Put("FRAG.BIN", qel::test::PatternBytes(3000, 'f'), kTime);
  tools.MakeDirectory("SUB");
  tools.Put("SUB/IN.TXT", "in", kTime);
  const std::string good = qel::test::ReadHostFile(tools.image());
  const auto image = LoadFatImage(tools.image().string());
  ASSERT_TRUE(image);
  FatEntry frag, sub;
  ASSERT_EQ(image->Lookup({"FRAG.BIN"}, frag), kOk);
  ASSERT_EQ(image->Lookup({"SUB"}, sub), kOk);
  const std::vector<std::uint32_t> chain = qel::test::Fat12Chain(good, frag.first_cluster);
  ASSERT_EQ(chain.size(), 3u);

  struct Row {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* problem;  // the start-up reason; nullptr: the image loads
    const char* broken;   // for an image that loads: the path that cannot be read
  };
  const Row rows[] = {
      {"a cut file", [](std::string& s) { s.resize(s.size() / 2); }, "cut short", nullptr},
      {"an empty file", [](std::string& s) { s.clear(); }, "too short for a boot sector", nullptr},
      {"zero sectors per cluster", [](std::string& s) { s[13] = 0; }, "zero sectors per cluster",
       nullptr},
      {"a chain that loops", [&](std::string& s) { qel::test::SetFat12(s, chain[2], chain[0]); },
       nullptr, "A:FRAG.BIN"},
      {"a chain that runs out of the FAT",
       [&](std::string& s) { qel::test::SetFat12(s, chain[1], 0xF00); }, nullptr, "A:FRAG.BIN"},
      {"a chain that meets a free cluster",
       [&](std::string& s) { qel::test::SetFat12(s, chain[1], 0); }, nullptr, "A:FRAG.BIN"},
      {"a chain that ends before the file",
       [&](std::string& s) { qel::test::SetFat12(s, chain[1], 0xFFF); }, nullptr, "A:FRAG.BIN"},
      {"a directory whose chain loops",
       [&](std::string& s) { qel::test::SetFat12(s, sub.first_cluster, sub.first_cluster); },
       nullptr, "A:\\SUB\\IN.TXT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string bytes = good;
    row.damage(bytes);
    const fs::path path = dir.path() / "damaged.img";
    qel::test::WriteHostFile(path, bytes);
    std::string problem, error;
    qel::HostOptions options;
    options.drives.push_back({'A', path.string()});
    const bool loads = LoadFatImage(path.string(), problem) != nullptr;
    if (row.problem) {
      EXPECT_FALSE(loads);
      EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
      EXPECT_FALSE(qel::CheckDriveMedia(options, error));
      EXPECT_NE(error.find(path.string()), std::string::npos) << error;
      EXPECT_NE(error.find(row.problem), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(loads) << problem;
    EXPECT_TRUE(qel::CheckDriveMedia(options, error)) << error;
    qel::test::TestMachine m;
    m.files.AddMedium('A', path.string());
    m.Start('A');
    qel::Integer code = 0;
    qel::Word h = 0;
    std::string buffer(3000, '\0');
    if (!m.dos.FOPEN(row.broken, h, code).Failed()) {
      EXPECT_TRUE(m.dos.FREAD(h, buffer.data(), 0, 5, 440, code).Failed());
      EXPECT_EQ(code, 19);
      EXPECT_FALSE(m.dos.FCLOSE(h, code).Failed());
    } else {
      EXPECT_EQ(code, 30);
      qel::FindRecord record{};
      EXPECT_TRUE(m.dos.FFIRST("A:\\SUB\\*.*", record, code).Failed());
      EXPECT_EQ(code, 30);
    }
  }
}

TEST(FatImageTools, StartUpRefusesWhatIsNoDiskette) {
  qel::test::TempDir dir;
  qel::test::WriteHostFile(dir.path() / "text.img", std::string(4096, 'x'));
  qel::HostOptions options;
  options.drives.push_back({'B', (dir.path() / "text.img").string()});
  std::string error;
  EXPECT_FALSE(qel::CheckDriveMedia(options, error));
  EXPECT_EQ(error, "--drive B=" + (dir.path() / "text.img").string() +
                       ": a file of text, not a disk image: give the image itself (a file of "
                       "options goes as @FILE)");
  // Directories and missing media are fine: the latter is a drive that
  // is not ready until it comes.
  options.drives = {{'A', dir.path().string()}, {'C', (dir.path() / "missing.img").string()}};
  EXPECT_TRUE(qel::CheckDriveMedia(options, error)) << error;
  // A character device is no medium.
  options.drives = {{'A', "/dev/null"}};
  EXPECT_FALSE(qel::CheckDriveMedia(options, error));
  EXPECT_EQ(error,
            "--drive A=/dev/null: neither a directory, a diskette image file nor a block device");
}

}  // namespace
}  // namespace disk
