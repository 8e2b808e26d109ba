// End-to-end runs of the built program on diskette images made by mkfs.fat
// and mtools: a complete installation (menu choice 1) from three images in
// one changer, each inserted by its label; the library update of choice 3
// from the further diskette that F12 puts in; a driver installed by choice
// 4. The installed files are compared, bytes and time, with what mcopy
// itself extracts from the images. Also: an image that is no FAT12 or
// FAT16 volume stops the program at start with a line naming it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// <fcntl.h> names O_APPEND FAPPEND, which is a service routine here.
#undef FAPPEND

#include "disk/fat_reader.h"
#include "platform/host.h"
#include "platform/linux/image_file.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

const std::string kF12("\0\x86", 2);  // changes the media; the utility never sees it

// Runs the packagers' library tool; the test fails when it does.
void Qellib(const std::vector<std::string>& args, const fs::path& dir) {
  const RunResult r = RunBinary(QELLIB_BINARY, args, "", dir.string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

struct Installed {
  const char* name;
  int diskette;  // 1 to 3
  std::string bytes;
  std::int64_t time;
};

class ImageInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_TOOLS();
    messages_ = DefaultMessages();
    fs::create_directories(c_);
  }

  fs::path Path(const std::string& name) const { return dir_.path() / name; }

  // A library as the packager builds it, with the given entries (NAME=bytes).
  fs::path Library(const std::string& file,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
    const fs::path lib = Path(file);
    Qellib({"create", lib.string(), "--label", messages_[2], "--banner", messages_[101]},
           dir_.path());
    for (const auto& [name, bytes] : entries) {
      const fs::path source = Path(file + "." + name);
      WriteHostFile(source, bytes);
      Qellib({"add", lib.string(), name, source.string()}, dir_.path());
    }
    return lib;
  }

  TempDir dir_;
  std::array<std::string, 104> messages_;
  fs::path c_ = dir_.path() / "c";
};

TEST_F(ImageInstallTest, ChoicesOneThreeAndFourFromThreeImages) {
  const std::vector<Installed> files = {
      {"PROG.EXE", 1, PatternBytes(5000, 'p'), 946729532},
      {"EMPTY.DAT", 1, "", 978310862},
      {"README.TXT", 1, PatternBytes(1024, 'r'), 1009843264},  // one cluster exactly
      {"TUTOR.TXT", 3, PatternBytes(700, 't'), 1041379206},
      {"DATA.BIN", 2, PatternBytes(7000, 'd'), 1072915208},  // fragmented
  };
  FatTools disks[] = {FatTools(Path("disk1.img")), FatTools(Path("disk2.img")),
                      FatTools(Path("disk3.img"))};
  disks[0].Format(360, "QEL DISK 1");
  disks[1].Format(720, "QEL DISK 2");
  disks[2].Format(1440, "QEL DISK 3");
  disks[0].Put("QELMSG.MSG", BuildMessageFile(messages_), 946684800);
  // The script visits the diskettes out of their order in the changer, so
  // that diskette 2 is in the drive when choice 3 begins.
  std::string script;
  for (const auto& [kind, name] :
       std::vector<std::pair<std::uint8_t, std::string>>{{2, "QEL DISK 1"},
                                                         {0, "PROG.EXE"},
                                                         {0, "EMPTY.DAT"},
                                                         {1, "README.TXT"},
                                                         {2, "QEL DISK 3"},
                                                         {1, "TUTOR.TXT"},
                                                         {2, "QEL DISK 2"},
                                                         {0, messages_[1]},
                                                         {0, "DATA.BIN"}}) {
    script += ScriptRecord(kind, name);
  }
  disks[0].Put(messages_[7], script, 946684800);
  // DATA.BIN takes the cluster a deleted file left and goes on after the
  // library.
  disks[1].Put("FILLER.BIN", PatternBytes(1024, 'x'), 946684800);
  const fs::path lib = Library(
      "disk2.lib", {{"FONTS", PatternBytes(1500, 'F')}, {"PRINTER", PatternBytes(600, 'P')}});
  disks[1].Copy(lib, messages_[1]);
  disks[1].Delete("FILLER.BIN");
  const fs::path update = Library("disk3.lib", {{"CHARTS", PatternBytes(2000, 'C')}});
  disks[2].Copy(update, messages_[1]);
  const fs::path driver = Library("vga.drv", {{"PRINTER", PatternBytes(900, 'V')}});
  disks[2].Copy(driver, "VGA.DRV");
  for (const Installed& f : files) disks[f.diskette - 1].Put(f.name, f.bytes, f.time);
  {
    const auto image = host::LoadFatImage(disks[1].image().string());
    ASSERT_TRUE(image);
    disk::FatEntry data;
    ASSERT_EQ(image->Lookup({"DATA.BIN"}, data), host::kOk);
    const std::vector<std::uint32_t> chain =
        Fat12Chain(ReadHostFile(disks[1].image()), data.first_cluster);
    ASSERT_EQ(chain.size(), 7u);
    EXPECT_NE(chain[1], chain[0] + 1) << "DATA.BIN is not fragmented";
  }

  const std::vector<std::string> args = {"--drive", "A=" + disks[0].image().string(),
                                         "--drive", "A=" + disks[1].image().string(),
                                         "--drive", "A=" + disks[2].image().string(),
                                         "--drive", "C=" + c_.string(),
                                         "--start", "A"};
  std::string keys;
  // Choice 1: every diskette is found by its label, none is asked for.
  keys += "1\rA\rC\rPROG\r";
  keys += "\r";  // the completion screen
  // Choice 3: F12 at the prompt puts diskette 3 in; no further diskette.
  keys += "3\rA\rC\rPROG\r";
  keys += kF12 + "\r";
  keys += "N\r";
  // Choice 4: diskette 3 holds one driver; yes to it and to the question.
  keys += "4\rA\rC\rPROG\r";
  keys += "\rYY\r";
  const RunResult r = RunQelutil(args, keys, dir_.path().string());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find(messages_[8]), std::string::npos) << Visible(r.out);  // no error frame

  // The installed files as mcopy extracts them, bytes and time.
  for (const Installed& f : files) {
    SCOPED_TRACE(f.name);
    const fs::path extracted = Path("extracted") / f.name;
    disks[f.diskette - 1].Extract(f.name, extracted);
    const fs::path copy = c_ / "PROG" / f.name;
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(ReadHostFile(copy), ReadHostFile(extracted));
    EXPECT_EQ(ReadHostFile(copy), f.bytes);
    EXPECT_EQ(ModificationSeconds(copy), ModificationSeconds(extracted));
    EXPECT_EQ(ModificationSeconds(copy), f.time);
  }
  // The library: diskette 2's entries, diskette 3's by choice 3, and the
  // driver's PRINTER in place of the first.
  const fs::path installed = c_ / "PROG" / messages_[1];
  ASSERT_TRUE(fs::exists(installed));
  struct Entry {
    const char* name;
    fs::path from;
  };
  for (const Entry& e : {Entry{"FONTS", lib}, Entry{"CHARTS", update}, Entry{"PRINTER", driver}}) {
    SCOPED_TRACE(e.name);
    const fs::path got = Path(std::string("got.") + e.name),
                   want = Path(std::string("want.") + e.name);
    Qellib({"extract", installed.string(), e.name, got.string()}, dir_.path());
    Qellib({"extract", e.from.string(), e.name, want.string()}, dir_.path());
    EXPECT_EQ(ReadHostFile(got), ReadHostFile(want));
  }
}

// A file whose cluster chain loops: its copy fails with an error on the
// screen, the rest of the script is installed, and the run ends.
TEST_F(ImageInstallTest, ADamagedChainIsAnErrorOfThatFileOnly) {
  FatTools disk(Path("disk.img"));
  disk.Format(720, "QEL DISK 1");
  disk.Put("QELMSG.MSG", BuildMessageFile(messages_), 946684800);
  disk.Put(
      messages_[7],
      ScriptRecord(2, "QEL DISK 1") + ScriptRecord(0, "LOOP.BIN") + ScriptRecord(0, "GOOD.TXT"),
      946684800);
  disk.Put("LOOP.BIN", PatternBytes(30000, 'l'), 946684800);
  disk.Put("GOOD.TXT", "good", 946684800);
  std::string bytes = ReadHostFile(disk.image());
  {
    const auto image = host::LoadFatImage(disk.image().string());
    ASSERT_TRUE(image);
    disk::FatEntry loop;
    ASSERT_EQ(image->Lookup({"LOOP.BIN"}, loop), host::kOk);
    const std::vector<std::uint32_t> chain = Fat12Chain(bytes, loop.first_cluster);
    ASSERT_EQ(chain.size(), 30u);
    SetFat12(bytes, chain[25], chain[3]);
  }
  WriteHostFile(disk.image(), bytes);
  const RunResult r = RunQelutil(
      {"--drive", "A=" + disk.image().string(), "--drive", "C=" + c_.string(), "--start", "A"},
      "1\rA\rC\rPROG\r\x1b\r", dir_.path().string());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // The progress line of LOOP.BIN, then the error frame of its read.
  const std::size_t progress = r.out.find(messages_[42] + "   LOOP.BIN");
  ASSERT_NE(progress, std::string::npos) << Visible(r.out);
  EXPECT_NE(r.out.find(messages_[8], progress), std::string::npos) << Visible(r.out);
  EXPECT_EQ(ReadHostFile(c_ / "PROG" / "GOOD.TXT"), "good");
}

// Two files whose chains are cross-linked (the first runs on into the
// second's clusters): neither is installed as if whole; each copy ends
// with an error on the screen, and the file they leave alone is installed.
TEST_F(ImageInstallTest, CrossLinkedFilesAreErrorsOfBothFiles) {
  FatTools disk(Path("disk.img"));
  disk.Format(720, "QEL DISK 1");
  disk.Put("QELMSG.MSG", BuildMessageFile(messages_), 946684800);
  disk.Put(messages_[7],
           ScriptRecord(2, "QEL DISK 1") + ScriptRecord(0, "FIRST.BIN") +
               ScriptRecord(0, "SECOND.BIN") + ScriptRecord(0, "GOOD.TXT"),
           946684800);
  disk.Put("FIRST.BIN", PatternBytes(20000, '1'), 946684800);
  disk.Put("SECOND.BIN", PatternBytes(20000, '2'), 946684800);
  disk.Put("GOOD.TXT", "good", 946684800);
  std::string bytes = ReadHostFile(disk.image());
  {
    const auto image = host::LoadFatImage(disk.image().string());
    ASSERT_TRUE(image);
    disk::FatEntry first, second;
    ASSERT_EQ(image->Lookup({"FIRST.BIN"}, first), host::kOk);
    ASSERT_EQ(image->Lookup({"SECOND.BIN"}, second), host::kOk);
    const std::vector<std::uint32_t> chain = Fat12Chain(bytes, first.first_cluster);
    ASSERT_EQ(chain.size(), 20u);
    SetFat12(bytes, chain[19], second.first_cluster);
  }
  WriteHostFile(disk.image(), bytes);
  const RunResult r = RunQelutil(
      {"--drive", "A=" + disk.image().string(), "--drive", "C=" + c_.string(), "--start", "A"},
      "1\rA\rC\rPROG\r\x1b\x1b\r", dir_.path().string());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::size_t first = r.out.find(messages_[42] + "   FIRST.BIN");
  const std::size_t second = r.out.find(messages_[42] + "   SECOND.BIN");
  ASSERT_NE(first, std::string::npos) << Visible(r.out);
  ASSERT_NE(second, std::string::npos) << Visible(r.out);
  const std::size_t error = r.out.find(messages_[8], first);
  EXPECT_LT(error, second) << Visible(r.out);
  EXPECT_NE(r.out.find(messages_[8], second), std::string::npos) << Visible(r.out);
  EXPECT_EQ(ReadHostFile(c_ / "PROG" / "GOOD.TXT"), "good");
}

TEST_F(ImageInstallTest, AnImageThatIsNoFatVolumeStopsTheStart) {
  FatTools disk(Path("disk.img"));
  disk.Format(720, "QEL DISK 1");
  std::string bytes = ReadHostFile(disk.image());
  bytes[13] = 0;  // sectors per cluster
  WriteHostFile(disk.image(), bytes);
  const RunResult r =
      RunQelutil({"--drive", "A=" + disk.image().string(), "--drive", "C=" + c_.string()}, "",
                 dir_.path().string());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qelutil: --drive A=" + disk.image().string() +
                       ": not a FAT image (zero sectors per cluster)\n");
}

// An image that drive X may write must be writable on the host, with room
// for its undo journal beside it: otherwise the start is refused.
TEST_F(ImageInstallTest, AWritableImageThatCannotBeWrittenStopsTheStart) {
  FatTools disk(Path("disk.img"));
  disk.Format(720, "QEL DISK 1");
  // A directory where the journal would go cannot become the journal,
  // whoever runs the test.
  std::filesystem::create_directories(disk.image().string() + ".undo");
  const RunResult r = RunQelutil(
      {"--drive", "A=" + disk.image().string(), "--drive", "C=" + c_.string(), "--writable", "A"},
      "", dir_.path().string());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("qelutil: --drive A=" + disk.image().string() + ": its undo journal ", 0),
            0u)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  std::filesystem::remove(disk.image().string() + ".undo");
}

// An image without the owner-write bit is read-only for every user, root
// included (whom the host would let write it): --writable on it is refused
// at start with one line, and the image is left byte for byte.
TEST_F(ImageInstallTest, AWritableImageWithoutItsOwnerWriteBitStopsTheStartForEveryUser) {
  FatTools disk(Path("disk.img"));
  disk.Format(720, "QEL DISK 1");
  const std::string image = ReadHostFile(disk.image());
  const std::vector<std::string> args = {
      "--drive", "A=" + disk.image().string(), "--drive", "C=" + c_.string(), "--writable", "A"};
  using fs::perms;
  for (const perms mode : {perms::owner_read | perms::group_read | perms::others_read,
                           perms::owner_read | perms::group_all | perms::others_all}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fs::permissions(disk.image(), mode);
    const RunResult r = RunQelutil(args, "", dir_.path().string());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qelutil: --drive A=" + disk.image().string() +
                         ": is read-only (its owner-write permission is off), for every user\n");
    EXPECT_EQ(ReadHostFile(disk.image()), image);
    EXPECT_FALSE(fs::exists(disk.image().string() + ".undo"));
  }
  // Read-only, the same image is a diskette with its write-protect tab.
  const RunResult ro = RunQelutil(
      {"--drive", "A=" + disk.image().string(), "--drive", "C=" + c_.string(), "--start", "C"}, "",
      dir_.path().string());
  EXPECT_NE(ro.exit_code, 2) << ro.err;
  fs::permissions(disk.image(), perms::owner_read | perms::owner_write);
  const RunResult rw = RunQelutil(args, "", dir_.path().string());
  EXPECT_NE(rw.exit_code, 2) << rw.err;
}

// One run at a time writes an image: while another run holds it (QEMU's
// locks on the image itself, from its start to its end), the start is
// refused before anything is read or written, and once that run has ended
// the image is taken.
TEST_F(ImageInstallTest, AWritableImageThatAnotherRunWritesStopsTheStart) {
  FatTools disk(Path("disk.img"));
  disk.Format(720, "QEL DISK 1");
  const std::string image = ReadHostFile(disk.image());
  const std::vector<std::string> args = {
      "--drive", "A=" + disk.image().string(), "--drive", "C=" + c_.string(), "--writable", "A"};
  RunResult second;
  const RunResult first = RunQelutilInStages(
      args, {{1, [&] { second = RunQelutil(args, "", dir_.path().string()); }, "\x1b"}},
      dir_.path().string());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err.rfind("qelutil: --drive A=" + disk.image().string() +
                                 ": is being written by another run of the utility (process ",
                             0),
            0u)
      << second.err;
  EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
  EXPECT_EQ(ReadHostFile(disk.image()), image);
  const RunResult free = RunQelutil(args, "", dir_.path().string());
  EXPECT_EQ(free.err.find("another run"), std::string::npos) << free.err;
  EXPECT_NE(free.exit_code, 2) << free.err;
}

}  // namespace
}  // namespace qel::test
