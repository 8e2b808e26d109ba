// The refusal at start of a file that is no disk the utility can read: one
// line that says what the file is and what the user can do, for archives,
// compressed images, diskette images of other formats, CD images, other
// file systems, text and files too short for a boot sector, each made by
// the tool that makes such files where one is at hand. A file of each
// container format is a medium, not a refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "disk/medium_kind.h"
#include "shell/host_options.h"
#include "tests/qemu_tools.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// Runs a program that makes an input; the test fails when it does.
void Make(const std::string& program, const std::vector<std::string>& args, const fs::path& dir) {
  const RunResult r = RunBinary(program, args, "", dir.string());
  ASSERT_EQ(r.exit_code, 0) << program << ": " << r.err << r.out;
}

std::string Zeros(std::size_t n) { return std::string(n, '\0'); }

// A FAT diskette's bytes, as mkfs.fat makes them.
void Diskette(const fs::path& file) {
  fs::remove(file);
  Make("/usr/sbin/mkfs.fat", {"-C", file.string(), "720"}, file.parent_path());
}

struct Row {
  const char* what;
  std::function<void(const fs::path& file)> make;
  // The line after "--drive A=PATH: ".
  std::string refusal;
};

TEST(MediumRefusal, EveryFileThatIsNoDiskSaysWhatItIsAndWhatToDo) {
  TempDir dir;
  const Row rows[] = {
      {"an empty file", [](const fs::path& f) { WriteHostFile(f, ""); },
       "too short for a boot sector (0 bytes): not a disk image, or one cut short"},
      {"a file of 300 bytes", [](const fs::path& f) { WriteHostFile(f, Zeros(300)); },
       "too short for a boot sector (300 bytes): not a disk image, or one cut short"},
      {"a file of text", [](const fs::path& f) { WriteHostFile(f, "--drive A=disk.img\n"); },
       "a file of text, not a disk image: give the image itself (a file of options goes as "
       "@FILE)"},
      {"a 7-Zip archive",
       [](const fs::path& f) { WriteHostFile(f, "7z\xbc\xaf\x27\x1c\x00\x04" + Zeros(4000)); },
       "an archive that holds no diskette image and no distribution's files: it is empty"},
      // Archived diskette formats are media (archived_diskette.h): these
      // are damaged ones.
      {"an ImageDisk diskette image",
       [](const fs::path& f) {
         WriteHostFile(f, "IMD 1.18: 01/02/2000 10:00:00\r\n\x1a" + Zeros(5000));
       },
       "an ImageDisk image that cannot be read: a track without sectors at byte 32"},
      {"a TeleDisk diskette image",
       [](const fs::path& f) { WriteHostFile(f, std::string("TD\0\x15", 4) + Zeros(5000)); },
       "a TeleDisk image that cannot be read: its header's CRC is wrong"},
      {"an ISO 9660 CD image",
       [](const fs::path& f) {
         WriteHostFile(f, Zeros(0x8000) +
                              "\x01"
                              "CD001\x01" +
                              Zeros(0x800 * 3));
       },
       "an ISO 9660 CD image, not a FAT disk: copy its files into a directory (or mount it) and "
       "give that directory"},
      {"an ext4 volume",
       [](const fs::path& f) {
         WriteHostFile(f, "");
         fs::resize_file(f, 4 << 20);
         Make("/usr/sbin/mkfs.ext4", {"-q", "-F", f.string()}, f.parent_path());
       },
       "an ext2/3/4 volume (a Linux file system), not a FAT one: mount it and give the "
       "directory, or give a FAT image"},
      {"a qcow2 image of version 4",
       [](const fs::path& f) {
         const RunResult r = QemuImg({"create", "-q", "-f", "qcow2", f.string(), "4M"});
         ASSERT_EQ(r.exit_code, 0) << r.err;
         std::string bytes = ReadHostFile(f);
         bytes[7] = 4;
         WriteHostFile(f, bytes);
       },
       "a qcow2 image of version 4, which QEMU reads only in versions 2 and 3: convert it with "
       "the qemu-img that made it (qemu-img convert -O qcow2 -o compat=1.1) and give that"},
      {"a qcow2 image of an empty disk",
       [](const fs::path& f) {
         const RunResult r = QemuImg({"create", "-q", "-f", "qcow2", f.string(), "4M"});
         ASSERT_EQ(r.exit_code, 0) << r.err;
       },
       "a qcow2 image whose disk holds no FAT volume: not a FAT image (0 bytes per sector)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path file = dir.path() / "medium";
    fs::remove(file);
    row.make(file);
    if (::testing::Test::HasFatalFailure()) return;
    HostOptions options;
    options.drives.push_back({'A', file.string()});
    std::string error;
    EXPECT_FALSE(CheckDriveMedia(options, error));
    EXPECT_EQ(error, "--drive A=" + file.string() + ": " + row.refusal);
    // Through the program: the same line, exit status 2, before any screen.
    const RunResult r = RunQelutil({"--drive", "A=" + file.string()}, "", dir.path().string());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qelutil: --drive A=" + file.string() + ": " + row.refusal + "\n");
  }
}

// An archive of a diskette, and a compressed one, are media themselves
// (archive_media.h), taken before the refusals above are reached.
TEST(MediumRefusal, AnArchiveOrACompressedDisketteIsAMedium) {
  TempDir dir;
  const struct {
    const char* what;
    std::function<void(const fs::path& file)> make;
  } rows[] = {
      {"a ZIP archive of a diskette",
       [](const fs::path& f) {
         Diskette(f.parent_path() / "inner.img");
         Make("/usr/bin/zip", {"-q", f.string() + ".zip", "inner.img"}, f.parent_path());
         fs::rename(f.string() + ".zip", f);
       }},
      {"a gzip-compressed diskette",
       [](const fs::path& f) {
         Diskette(f);
         Make("/usr/bin/gzip", {"-f", f.string()}, f.parent_path());
         fs::rename(f.string() + ".gz", f);
       }},
      {"an xz-compressed diskette",
       [](const fs::path& f) {
         Diskette(f);
         Make("/usr/bin/xz", {"-f", f.string()}, f.parent_path());
         fs::rename(f.string() + ".xz", f);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path file = dir.path() / "medium";
    fs::remove(file);
    row.make(file);
    if (::testing::Test::HasFatalFailure()) return;
    HostOptions options;
    options.drives.push_back({'A', file.string()});
    std::string error;
    EXPECT_TRUE(CheckDriveMedia(options, error)) << error;
  }
}

// Each container format is taken as a container by its content, whatever
// its name; a fixed VHD (its footer at its end) is a raw disk.
TEST(MediumRefusal, ContainersAreToldByTheirContent) {
  TempDir dir;
  const fs::path raw = dir.path() / "disk.raw";
  WriteHostFile(raw, "");
  fs::resize_file(raw, 4 << 20);
  struct Case {
    const char* format;
    std::vector<std::string> options;
    disk::MediumKind::Access access;
    const char* served_as;
  };
  const Case cases[] = {
      {"qcow2", {}, disk::MediumKind::Access::kContainer, "qcow2"},
      {"qcow2", {"-o", "compat=0.10"}, disk::MediumKind::Access::kContainer, "qcow2"},
      {"vpc", {}, disk::MediumKind::Access::kContainer, "vpc"},
      {"vpc", {"-o", "subformat=fixed"}, disk::MediumKind::Access::kRaw, ""},
      {"vmdk", {}, disk::MediumKind::Access::kContainer, "vmdk"},
      {"vdi", {}, disk::MediumKind::Access::kContainer, "vdi"},
      {"vhdx", {}, disk::MediumKind::Access::kContainer, "vhdx"},
      {"qed", {}, disk::MediumKind::Access::kContainer, "qed"},
      {"parallels", {}, disk::MediumKind::Access::kContainer, "parallels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.options.empty() ? "" : " " + c.options[1]));
    const fs::path image = dir.path() / "image.bin";
    ConvertImage(raw, "raw", image, c.format, c.options);
    const std::string bytes = ReadHostFile(image);
    const std::string head = bytes.substr(0, disk::kSignatureBytes);
    const disk::MediumKind kind = disk::ClassifyMedium(
        reinterpret_cast<const std::uint8_t*>(head.data()), head.size(), bytes.size());
    EXPECT_EQ(kind.access, c.access);
    EXPECT_EQ(kind.format, c.served_as);
  }
}

}  // namespace
}  // namespace qel::test
