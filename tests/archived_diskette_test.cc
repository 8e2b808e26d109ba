// The archived diskette formats end to end, on images made by the real
// tools: mkfs.fat and mcopy diskettes, converted by dsktrans (libdsk-utils)
// to ImageDisk, TeleDisk and CopyQM (TeleDisk's advanced compression, which
// no Debian tool writes, by the tests' own compressor, and read back by
// dsktrans to show it is TeleDisk's). Choice 1 from each gives the same
// screens, files, dates and library as from the raw images; a sector the
// image records as unreadable, deleted or missing is a read fault on the
// file that uses it; damaged and truncated images are refused or read
// without harm.
#include "platform/linux/archived_diskette.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "disk/fat_reader.h"
#include "platform/linux/image_file.h"
#include "platform/linux/medium.h"
#include "tests/archive_tools.h"
#include "tests/diskette_distribution.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/teledisk_compress.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// An archived form of a raw image: dsktrans's output type, and whether
// the TeleDisk image is compressed after.
struct Form {
  const char* name;
  const char* type;
  bool advanced;
  const char* extension;
};
constexpr Form kForms[] = {{"ImageDisk", "imd", false, ".IMD"},
                           {"TeleDisk", "tele", false, ".TD0"},
                           {"TeleDisk, advanced compression", "tele", true, ".TD0"},
                           {"CopyQM", "qm", false, ".CQM"}};

fs::path Convert(const fs::path& raw, const Form& form) {
  fs::path out = raw;
  out.replace_extension(form.extension);
  Dsktrans(raw, out, form.type);
  if (form.advanced) WriteHostFile(out, CompressTeleDisk(ReadHostFile(out)));
  return out;
}

class ArchivedDisketteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_TOOLS();
    SKIP_WITHOUT_TOOL("dsktrans");
  }
  TempDir dir_;
};

TEST_F(ArchivedDisketteTest, ChoiceOneGivesWhatTheRawImagesGive) {
  const DisketteDistribution dist(dir_.path());
  const fs::path raw_target = dir_.path() / "raw";
  std::vector<std::string> raw;
  for (const fs::path& image : dist.images()) raw.push_back(image.string());
  const RunResult from_raw = dist.InstallFrom(raw, raw_target);
  ASSERT_EQ(from_raw.exit_code, 0) << from_raw.err;
  const auto installed = dist.Tree(raw_target);
  ASSERT_EQ(installed.size(), dist.files().size() + 1);  // the files and the library
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    std::vector<std::string> converted;
    for (const fs::path& image : dist.images()) converted.push_back(Convert(image, form).string());
    const fs::path target = dir_.path() / "converted";
    const RunResult r = dist.InstallFrom(converted, target);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, from_raw.out) << Visible(r.out);
    EXPECT_EQ(dist.Tree(target), installed);
  }
}

// libdsk's own reading of the tests' advanced compression (dsktrans takes
// it apart itself) gives the diskette back: the compressor writes what
// TeleDisk writes.
TEST_F(ArchivedDisketteTest, TheAdvancedCompressionIsTeleDisks) {
  FatTools disk(dir_.path() / "d.img");
  disk.Format(720, "QEL DISK 1");
  disk.Put("A.TXT", PatternBytes(20000, 'a'), 946684800);
  const fs::path td = Convert(disk.image(), kForms[2]);
  const fs::path back = dir_.path() / "back.img";
  RunTool("dsktrans", {"-otype", "raw", td.string(), back.string()}, dir_.path());
  EXPECT_EQ(ReadHostFile(back), ReadHostFile(disk.image()));
}

// A file whose first data sector the image records as not readable: its
// copy is an error on the screen, the file before and after it are
// installed.
TEST_F(ArchivedDisketteTest, AMarkedSectorIsAReadFaultOfItsFileOnly) {
  const auto messages = DefaultMessages();
  const struct {
    const char* what;
    int type;
  } rows[] = {{"data error", 5}, {"deleted data", 3}, {"no data", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FatTools disk(dir_.path() / "disk.img");
    disk.Format(1440, "QEL DISK 1");
    disk.Put("QELMSG.MSG", BuildMessageFile(messages), 946684800);
    disk.Put(messages[7],
             ScriptRecord(2, "QEL DISK 1") + ScriptRecord(0, "FIRST.TXT") +
                 ScriptRecord(0, "BAD.BIN") + ScriptRecord(0, "GOOD.TXT"),
             946684800);
    disk.Put("FIRST.TXT", "first", 946684800);
    disk.Put("BAD.BIN", PatternBytes(3000, 'b'), 946684800);
    disk.Put("GOOD.TXT", "good", 946684800);
    std::uint64_t lba = 0;
    {
      const auto image = host::LoadFatImage(disk.image().string());
      ASSERT_TRUE(image);
      disk::FatEntry bad;
      ASSERT_EQ(image->Lookup({"BAD.BIN"}, bad), host::kOk);
      lba = (image->Geometry().ClusterOffset(bad.first_cluster) + 512) / 512;  // its second sector
    }
    const fs::path imd = Convert(disk.image(), kForms[0]);
    const Chs chs = ChsOf(lba, 18, 2);
    MarkImageDiskSector(imd, chs.cylinder, chs.head, chs.sector, row.type);
    const fs::path c = dir_.path() / "c";
    fs::remove_all(c);
    fs::create_directories(c);
    const RunResult r =
        RunQelutil({"--drive", "A=" + imd.string(), "--drive", "C=" + c.string(), "--start", "A"},
                   "1\rA\rC\rPROG\r\x1b\r", dir_.path().string());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::size_t progress = r.out.find(messages[42] + "   BAD.BIN");
    ASSERT_NE(progress, std::string::npos) << Visible(r.out);
    const std::size_t error = r.out.find(messages[8], progress);
    EXPECT_NE(error, std::string::npos) << Visible(r.out);
    EXPECT_LT(error, r.out.find(messages[42] + "   GOOD.TXT")) << Visible(r.out);
    EXPECT_EQ(ReadHostFile(c / "PROG" / "FIRST.TXT"), "first");
    EXPECT_EQ(ReadHostFile(c / "PROG" / "GOOD.TXT"), "good");
    EXPECT_FALSE(fs::exists(c / "PROG" / "BAD.BIN"));
  }
}

// Every file of a volume read whole through the reader, as a run would.
void ReadEverything(const disk::FatReader& image, const disk::FatEntry& directory, int depth) {
  if (depth > 4) return;
  for (const disk::FatEntry& e : image.List(directory)) {
    if (e.IsDirectory()) {
      ReadEverything(image, e, depth + 1);
      continue;
    }
    std::string bytes(e.size, '\0');
    image.Read(e, 0, bytes.data(), e.size);
  }
}

// Damaged images under the sanitizers: cut short anywhere, or with a byte
// of a header changed, each is refused with a reason or read without harm.
TEST_F(ArchivedDisketteTest, DamagedAndTruncatedImagesAreRefusedOrReadSafely) {
  FatTools disk(dir_.path() / "d.img");
  disk.Format(360, "QEL DISK 1");
  disk.Put("A.TXT", PatternBytes(9000, 'a'), 946684800);
  disk.Put("B.TXT", std::string(3000, 'b'), 946684800);
  int refused = 0, read = 0;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string whole = ReadHostFile(Convert(disk.image(), form));
    std::vector<std::string> damaged;
    for (const std::size_t cut :
         {std::size_t{0}, std::size_t{3}, std::size_t{11}, std::size_t{12}, std::size_t{40},
          std::size_t{133}, std::size_t{600}, whole.size() / 3, whole.size() / 2, whole.size() - 1})
      if (cut < whole.size()) damaged.push_back(whole.substr(0, cut));
    for (const std::size_t at : {4, 5, 6, 7, 9, 10, 16, 20, 30, 60, 100, 0x5B, 0x70})
      if (at < whole.size()) {
        for (const char value : {'\x00', '\x7f', '\xff'}) {
          std::string bytes = whole;
          bytes[at] = value;
          damaged.push_back(bytes);
        }
      }
    const fs::path path = dir_.path() / (std::string("damaged") + form.extension);
    for (const std::string& bytes : damaged) {
      WriteHostFile(path, bytes);
      const std::optional<std::string> problem = host::MediumProblem(path.string());
      std::string why;
      const auto image = host::LoadDisketteImage(path.string(), 0, why);
      EXPECT_EQ(problem.has_value(), image == nullptr) << (problem ? *problem : why);
      if (!image) {
        EXPECT_FALSE(why.empty());
        ++refused;
        continue;
      }
      ++read;
      ReadEverything(*image, disk::FatEntry{}, 0);
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(read, 0);
}

// A damaged image given to the utility stops the start with one line that
// names it, exit status 2.
TEST_F(ArchivedDisketteTest, AnImageThatCannotBeReadStopsTheStart) {
  FatTools disk(dir_.path() / "d.img");
  disk.Format(360, "QEL DISK 1");
  const fs::path imd = Convert(disk.image(), kForms[0]);
  const std::string whole = ReadHostFile(imd);
  WriteHostFile(imd, whole.substr(0, whole.size() / 2));
  const RunResult r = RunQelutil({"--drive", "A=" + imd.string()}, "", dir_.path().string());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "qelutil: --drive A=" + imd.string() +
                ": an ImageDisk image that cannot be read: a sector record cut short at byte " +
                r.err.substr(r.err.rfind(' ') + 1));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  // And one given as writable is refused for being read-only.
  const fs::path whole_imd = Convert(disk.image(), kForms[0]);
  const RunResult w = RunQelutil({"--drive", "A=" + whole_imd.string(), "--writable", "A"}, "",
                                 dir_.path().string());
  EXPECT_EQ(w.exit_code, 2);
  EXPECT_EQ(w.err, "qelutil: --drive A=" + whole_imd.string() +
                       ": an ImageDisk image is read-only; --writable takes a raw image\n");
}

}  // namespace
}  // namespace qel::test
