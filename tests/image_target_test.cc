// End-to-end runs of the built program with a writable image as the target
// drive: choices 1, 3 and 4 into FAT12, FAT16 and FAT32 images made by
// mkfs.fat, a diskette formatted by mformat and a hard-disk image with an
// sfdisk partition table, each against the same run into a host directory.
// The screens are the same bytes, fsck.fat -n finds nothing, mcopy reads
// every installed file back with the bytes and date of the directory run,
// and the library is byte for byte the one the directory run made. The
// same disk converted by qemu-img into each container format (qcow2, a
// dynamic and a fixed VHD, VMDK, VDI, VHDX) is written through qemu-nbd:
// qemu-img check finds it clean, and converted back to raw it passes the
// same checks; no server or socket is left behind. A full image gives the
// error displays of a full disk and stays sound.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/fat_reader.h"
#include "platform/host.h"
#include "platform/linux/image_file.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/image_check.h"
#include "tests/qemu_tools.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

const std::string kF12("\0\x86", 2);

struct Target {
  const char* what;
  std::string make;          // shell command that makes IMG
  std::uint64_t offset = 0;  // of the volume in the image
  // The container format that qemu-img converts IMG to, with its options;
  // none: IMG itself is the target.
  const char* format = nullptr;
  std::vector<std::string> options = {};
  // After the path on the command line: "@@OFFSET", as mtools name a
  // volume inside an image.
  const char* suffix = "";
};

const std::string kMkfs = "/usr/sbin/mkfs.fat";
const std::string kSfdiskFat16 =
    "truncate -s 20M IMG && echo 'start=2048, type=6' | /usr/sbin/sfdisk -q IMG && " + kMkfs +
    " --offset 2048 -F 16 IMG 19456";
const std::string kGptFat16 =
    "truncate -s 20M IMG && printf 'label: gpt\\nstart=2048, size=38000, "
    "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | /usr/sbin/sfdisk -q IMG && " +
    kMkfs + " --offset 2048 -F 16 IMG 19000";
const Target kTargets[] = {
    {"FAT12 1.44M", kMkfs + " -C -F 12 IMG 1440"},
    {"FAT16 16M", kMkfs + " -C -F 16 IMG 16384"},
    {"FAT32 64M", kMkfs + " -C -F 32 IMG 65536"},
    {"mformat 1.44M", "mformat -C -f 1440 -i IMG ::"},
    {"sfdisk FAT16 at 1M",
     "truncate -s 20M IMG && echo 'start=2048, type=6' | /usr/sbin/sfdisk -q IMG && " + kMkfs +
         " --offset 2048 -F 16 IMG 19456",
     1 << 20},
    {"qcow2 of an sfdisk FAT16 disk", kSfdiskFat16, 1 << 20, "qcow2"},
    {"qcow2 (version 2) of a FAT32 volume",
     kMkfs + " -C -F 32 IMG 65536",
     0,
     "qcow2",
     {"-o", "compat=0.10"}},
    {"dynamic VHD of an sfdisk FAT16 disk", kSfdiskFat16, 1 << 20, "vpc"},
    {"fixed VHD of an sfdisk FAT16 disk", kSfdiskFat16, 1 << 20, "vpc", {"-o", "subformat=fixed"}},
    {"VMDK of an sfdisk FAT16 disk", kSfdiskFat16, 1 << 20, "vmdk"},
    {"VDI of an sfdisk FAT16 disk", kSfdiskFat16, 1 << 20, "vdi"},
    {"VHDX of an sfdisk FAT16 disk", kSfdiskFat16, 1 << 20, "vhdx"},
    {"sfdisk GPT FAT16 at 1M", kGptFat16, 1 << 20},
    {"sfdisk GPT FAT16 with its primary header damaged",
     kGptFat16 + " && dd if=/dev/zero of=IMG bs=512 seek=1 count=1 conv=notrunc", 1 << 20},
    {"qcow2 of an sfdisk GPT disk", kGptFat16, 1 << 20, "qcow2"},
    {"a volume at 63 sectors, named IMG@@32256",
     "truncate -s 16M IMG && " + kMkfs + " --offset 63 -F 16 IMG 16000",
     63 * 512,
     nullptr,
     {},
     "@@32256"},
    {"a volume at 1 MiB, named IMG@@1M",
     "truncate -s 16M IMG && " + kMkfs + " --offset 2048 IMG 15000",
     1 << 20,
     nullptr,
     {},
     "@@1M"},
};

struct Installed {
  const char* name;
  std::string bytes;
  std::int64_t time;
};

class ImageTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_TOOLS();
    messages_ = DefaultMessages();
    FatTools one(Path("disk1.img")), two(Path("disk2.img"));
    one.Format(1440, "QEL DISK 1");
    two.Format(1440, "QEL DISK 2");
    one.Put("QELMSG.MSG", BuildMessageFile(messages_), 946684800);
    std::string script = ScriptRecord(2, "QEL DISK 1");
    for (const Installed& f : files_) script += ScriptRecord(0, f.name);
    script += ScriptRecord(0, messages_[1]);
    one.Put(messages_[7], script, 946684800);
    for (const Installed& f : files_) one.Put(f.name, f.bytes, f.time);
    one.Copy(Library("one.lib",
                     {{"FONTS", PatternBytes(15000, 'F')}, {"PRINTER", PatternBytes(6000, 'P')}}),
             messages_[1]);
    two.Copy(Library("two.lib", {{"CHARTS", PatternBytes(20000, 'C')}}), messages_[1]);
    two.Copy(Library("vga.drv", {{"PRINTER", PatternBytes(9000, 'V')}}), "VGA.DRV");
  }

  fs::path Path(const std::string& name) const { return dir_.path() / name; }

  fs::path Library(const std::string& file,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
    const fs::path lib = Path(file);
    auto qellib = [this](const std::vector<std::string>& args) {
      const RunResult r = RunBinary(QELLIB_BINARY, args, "", dir_.path().string());
      EXPECT_EQ(r.exit_code, 0) << r.err;
    };
    qellib({"create", lib.string(), "--label", messages_[2], "--banner", messages_[101]});
    for (const auto& [name, bytes] : entries) {
      const fs::path source = Path(file + "." + name);
      WriteHostFile(source, bytes);
      qellib({"add", lib.string(), name, source.string()});
    }
    return lib;
  }

  // Choices 1, 3 (diskette 2 put in by F12) and 4 into drive C.
  // With child, drive C is a new child image of target at that path.
  RunResult Run(const fs::path& target, bool writable, const fs::path& child = {}) {
    std::vector<std::string> args = {"--drive", "A=" + Path("disk1.img").string(),
                                     "--drive", "A=" + Path("disk2.img").string(),
                                     "--drive", "C=" + target.string(),
                                     "--start", "A"};
    if (writable) args.insert(args.end(), {"--writable", "C"});
    if (!child.empty()) args.insert(args.end(), {"--child", "C=" + child.string()});
    const std::string keys =
        "1\rA\rC\rPROG\r\r"
        "3\rA\rC\rPROG\r" +
        kF12 +
        "\rN\r"
        "4\rA\rC\rPROG\r\rYY\r";
    return RunQelutil(args, keys, dir_.path().string());
  }

  TempDir dir_;
  std::array<std::string, 104> messages_;
  const std::vector<Installed> files_ = {
      {"PROG.EXE", PatternBytes(50000, 'p'), 946729532},
      {"EMPTY.DAT", "", 978310862},
      {"README.TXT", PatternBytes(1024, 'r'), 1009843264},
      {"TUTOR.TXT", PatternBytes(700, 't'), 1041379206},
  };
};

TEST_F(ImageTargetTest, ChoicesOneThreeAndFourIntoAnImageMakeWhatTheyMakeInADirectory) {
  const fs::path c = Path("c");
  fs::create_directories(c);
  const RunResult host = Run(c, false);
  ASSERT_EQ(host.exit_code, 0) << host.err;
  ASSERT_EQ(host.out.find(messages_[8]), std::string::npos) << Visible(host.out);
  const std::string library = ReadHostFile(c / "PROG" / messages_[1]);

  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.what);
    const fs::path image = Path("target.img");
    fs::remove(image);
    std::string make = t.make;
    make.replace(make.find("IMG"), 3, image.string());
    while (make.find("IMG") != std::string::npos) make.replace(make.find("IMG"), 3, image.string());
    ASSERT_EQ(std::system(("MTOOLS_SKIP_CHECK=1 " + make + " >/dev/null 2>&1").c_str()), 0) << make;
    const fs::path container = Path("target.container");
    if (t.format) ConvertImage(image, "raw", container, t.format, t.options);
    const fs::path target = t.format ? container : image;
    const RunResult r = Run(target.string() + t.suffix, true);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, host.out) << "the screens differ from the directory run";
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      EXPECT_NE(entry.path().extension(), ".undo") << entry.path();
    if (t.format) {
      EXPECT_EQ(ServersOf(container), 0);
      EXPECT_EQ(QemuImgProblems(container), "");
      ConvertImage(container, t.format, image, "raw");
    }
    if (*t.suffix != '\0') {
      // A volume inside an image without a table is checked as a file of
      // its own.
      const fs::path volume = Path("volume.img");
      WriteHostFile(volume, ReadHostFile(image).substr(t.offset));
      EXPECT_EQ(VolumeProblems(volume), "");
    } else {
      EXPECT_EQ(VolumeProblems(image, t.offset), "");
    }
    EXPECT_FALSE(fs::exists(image.string() + ".undo"));
    FatTools tools(t.offset == 0 ? image
                                 : fs::path(image.string() + "@@" + std::to_string(t.offset)));
    for (const Installed& f : files_) {
      SCOPED_TRACE(f.name);
      const fs::path got = Path("got") / f.name;
      fs::remove(got);
      tools.Extract(std::string("PROG/") + f.name, got);
      EXPECT_EQ(ReadHostFile(got), ReadHostFile(c / "PROG" / f.name));
      EXPECT_EQ(ModificationSeconds(got), ModificationSeconds(c / "PROG" / f.name));
    }
    const fs::path got = Path("got") / messages_[1];
    fs::remove(got);
    tools.Extract("PROG/" + messages_[1], got);
    EXPECT_EQ(ReadHostFile(got), library) << "the library differs from the directory run's";
  }
}

// --child C=FILE over a raw disk and over a qcow2: the installation goes
// to the child alone, the base keeps every byte, qemu-img info names the
// base as the child's backing file, and the child, given as the drive
// itself afterwards, reads as the installation left it (its backing chain
// followed). A child that exists already is refused at start.
TEST_F(ImageTargetTest, AChildImageTakesTheInstallationAndLeavesItsBaseAsItWas) {
  const fs::path c = Path("c");
  fs::create_directories(c);
  const RunResult host = Run(c, false);
  ASSERT_EQ(host.exit_code, 0) << host.err;
  const std::string library = ReadHostFile(c / "PROG" / messages_[1]);
  for (const char* format : {"raw", "qcow2"}) {
    SCOPED_TRACE(format);
    const fs::path raw = Path("base.img");
    const fs::path base = std::string(format) == "raw" ? raw : Path("base.qcow2");
    const fs::path child = Path("child.qcow2");
    fs::remove(raw);
    fs::remove(child);
    std::string make = kSfdiskFat16;
    while (make.find("IMG") != std::string::npos) make.replace(make.find("IMG"), 3, raw.string());
    ASSERT_EQ(std::system((make + " >/dev/null 2>&1").c_str()), 0) << make;
    if (std::string(format) != "raw") ConvertImage(raw, "raw", base, format);
    const std::string before = ReadHostFile(base);
    const RunResult r = Run(base, false, child);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, host.out) << "the screens differ from the directory run";
    EXPECT_TRUE(ReadHostFile(base) == before) << "the base changed";
    EXPECT_EQ(BackingFile(child), base.string());
    EXPECT_EQ(QemuImgProblems(child), "");
    EXPECT_EQ(ServersOf(child), 0);
    std::string problem;
    disk::FatEntry entry;
    auto base_reader = host::LoadFatImage(base.string(), 0, problem);
    ASSERT_TRUE(base_reader) << problem;
    EXPECT_EQ(base_reader->Lookup({"PROG"}, entry), host::kFileNotFound);
    auto child_reader = host::LoadFatImage(child.string(), 0, problem);
    ASSERT_TRUE(child_reader) << problem;
    ASSERT_EQ(child_reader->Lookup({"PROG", messages_[1]}, entry), host::kOk);
    std::string got(entry.size, '\0');
    child_reader->Read(entry, 0, got.data(), entry.size);
    EXPECT_EQ(got, library) << "the library differs from the directory run's";
    child_reader.reset();
    // The child converted to raw holds the installation as fsck.fat and
    // mcopy see it.
    ConvertImage(child, "qcow2", Path("flat.img"), "raw");
    EXPECT_EQ(VolumeProblems(Path("flat.img"), 1 << 20), "");
    const fs::path extracted = Path("got.lib");
    fs::remove(extracted);
    FatTools(fs::path(Path("flat.img").string() + "@@1048576"))
        .Extract("PROG/" + messages_[1], extracted);
    EXPECT_EQ(ReadHostFile(extracted), library);
    // A second --child over the same file is refused: it holds an
    // installation.
    const RunResult again = Run(base, false, child);
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_EQ(again.err, "qelutil: --child C=" + child.string() +
                             ": exists already: give it as --drive X=FILE --writable X to go on "
                             "with it, or remove it for a new one\n");
  }
}

// A diskette too small for the product: the copy that does not fit gets the
// error display of a full disk, as on a full host disk, and the image stays
// sound with every file it holds whole.
TEST_F(ImageTargetTest, AFullImageGivesTheErrorsOfAFullDiskAndStaysSound) {
  const fs::path image = Path("small.img");
  FatTools(image).Format(360, "");
  // Room for PROG.EXE and a little more, not for the library.
  FatTools(image).Put("FILLER.BIN", PatternBytes(FatTools(image).FreeBytes() - 60000, 'x'),
                      946684800);
  const fs::path c = Path("c");
  fs::create_directories(c);
  const RunResult host =
      RunQelutil({"--drive", "A=" + Path("disk1.img").string(), "--drive", "C=" + c.string(),
                  "--capacity", "C=" + std::to_string(FatTools(image).FreeBytes()), "--start", "A"},
                 "1\rA\rC\rPROG\r\x1b\r\x1b\r\x1b\r\r", dir_.path().string());
  const RunResult r = RunQelutil({"--drive", "A=" + Path("disk1.img").string(), "--drive",
                                  "C=" + image.string(), "--writable", "C", "--start", "A"},
                                 "1\rA\rC\rPROG\r\x1b\r\x1b\r\x1b\r\r", dir_.path().string());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find(messages_[8]), std::string::npos) << Visible(r.out);
  EXPECT_EQ(r.out, host.out);
  EXPECT_EQ(VolumeProblems(image), "");
}

}  // namespace
}  // namespace qel::test
