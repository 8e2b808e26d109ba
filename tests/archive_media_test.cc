// Distributions kept in archives, end to end, with archives made by the
// real tools (7z, zip, bsdtar, gzip, xz): every diskette image inside is a
// medium of the drive's changer in the archive's order, so that one
// --drive gives choice 1 the whole distribution, each diskette inserted by
// its label with no keystroke beyond the raw images' run; a distribution
// kept as files is a directory medium per top directory; an archive
// without a medium is refused at start with what it holds; damaged and
// truncated archives are refused or read without harm.
#include "platform/linux/archive_media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/drive_file_system.h"
#include "platform/linux/medium.h"
#include "tests/archive_tools.h"
#include "tests/diskette_distribution.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

class ArchiveMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_TOOLS();
    if (SevenZipTool().empty()) GTEST_SKIP() << "7z is not installed";
    SKIP_WITHOUT_TOOL("zip");
    SKIP_WITHOUT_TOOL("bsdtar");
  }
  fs::path Path(const std::string& name) const { return dir_.path() / name; }
  // MANY.7z: eight 1.44M diskettes labelled "DISK 0" to "DISK 7", each
  // with a file F.TXT of a million bytes of its own.
  fs::path MakeMany() {
    std::vector<std::string> args = {"a", "-bd", "MANY.7z"};
    for (int d = 0; d < 8; ++d) {
      const std::string name = "D" + std::to_string(d) + ".IMG";
      FatTools disk(Path(name));
      disk.Format(1440, "DISK " + std::to_string(d));
      disk.Put("F.TXT", PatternBytes(1000000, static_cast<char>('a' + d)), 946684800);
      args.push_back(name);
    }
    RunTool(SevenZipTool(), args, dir_.path());
    return Path("MANY.7z");
  }
  TempDir dir_;
};

std::vector<std::string> Names(const std::array<fs::path, 3>& images) {
  std::vector<std::string> names;
  for (const fs::path& p : images) names.push_back(p.filename().string());
  return names;
}

TEST_F(ArchiveMediaTest, OneArchiveGivesTheWholeDistribution) {
  const DisketteDistribution dist(dir_.path());
  std::vector<std::string> raw;
  for (const fs::path& image : dist.images()) raw.push_back(image.string());
  const RunResult from_raw = dist.InstallFrom(raw, Path("raw"));
  ASSERT_EQ(from_raw.exit_code, 0) << from_raw.err;
  const auto installed = dist.Tree(Path("raw"));
  const std::vector<std::string> names = Names(dist.images());
  auto with = [&names](std::vector<std::string> args) {
    args.insert(args.end(), names.begin(), names.end());
    return args;
  };
  Dsktrans(dist.images()[1], Path("DISK2.IMD"), "imd");
  const struct {
    const char* archive;
    std::string tool;
    std::vector<std::string> args;
  } rows[] = {
      {"PRODUCT.7z", SevenZipTool(), with({"a", "-bd", "PRODUCT.7z"})},
      {"PRODUCT.zip", "zip", with({"-q", "PRODUCT.zip"})},
      {"PRODUCT.imz", "zip", with({"-q", "PRODUCT.imz"})},
      {"TAR.zip", "bsdtar", with({"--format", "zip", "-cf", "TAR.zip"})},
      {"TAR.7z", "bsdtar", with({"--format", "7zip", "-cf", "TAR.7z"})},
      {"PRODUCT.tar.xz", "bsdtar", with({"-cJf", "PRODUCT.tar.xz"})},
      {"MIXED.7z", SevenZipTool(), {"a", "-bd", "MIXED.7z", names[0], "DISK2.IMD", names[2]}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.archive);
    RunTool(row.tool, row.args, dir_.path());
    const RunResult r = dist.InstallFrom({Path(row.archive).string()}, Path("target"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, from_raw.out) << Visible(r.out);
    EXPECT_EQ(dist.Tree(Path("target")), installed);
  }
  // A .gz and an .xz of a single image each are that image.
  RunTool("gzip", {"-k", names[0]}, dir_.path());
  RunTool("xz", {"-k", names[1]}, dir_.path());
  const RunResult r = dist.InstallFrom(
      {Path(names[0] + ".gz").string(), Path(names[1] + ".xz").string(), raw[2]}, Path("target"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, from_raw.out) << Visible(r.out);
  EXPECT_EQ(dist.Tree(Path("target")), installed);
}

// The same distribution kept as files, one directory a diskette, in a
// zip: read as the host directories are.
TEST_F(ArchiveMediaTest, ADistributionKeptAsFilesIsADirectoryMediumPerTopDirectory) {
  const DisketteDistribution dist(dir_.path());
  std::vector<std::string> dirs;
  for (int d = 0; d < 3; ++d) {
    const fs::path disk = Path("tree/DISK" + std::to_string(d + 1));
    fs::create_directories(disk);
    RunTool("mcopy", {"-s", "-m", "-i", dist.images()[d].string(), "::*", disk.string()},
            dir_.path());
    WriteHostFile(disk / ".volume-label", "QEL DISK " + std::to_string(d + 1) + "\n");
    dirs.push_back(disk.string());
  }
  const RunResult from_dirs = dist.InstallFrom(dirs, Path("dirs"));
  ASSERT_EQ(from_dirs.exit_code, 0) << from_dirs.err;
  RunTool("zip", {"-q", "-r", Path("FILES.zip").string(), "DISK1", "DISK2", "DISK3"}, Path("tree"));
  const RunResult r = dist.InstallFrom({Path("FILES.zip").string()}, Path("target"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, from_dirs.out) << Visible(r.out);
  EXPECT_EQ(dist.Tree(Path("target")), dist.Tree(Path("dirs")));
}

TEST_F(ArchiveMediaTest, AnArchiveWithoutAMediumIsRefusedWithWhatItHolds) {
  WriteHostFile(Path("CD.ISO"), std::string(5 << 20, 'c'));
  FatTools big(Path("HD.IMG"));
  big.Format(4096, "BIG");
  RunTool(SevenZipTool(), {"a", "-bd", "NOTHING.7z", "CD.ISO", "HD.IMG"}, dir_.path());
  const RunResult r =
      RunQelutil({"--drive", "A=" + Path("NOTHING.7z").string()}, "", dir_.path().string());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "qelutil: --drive A=" + Path("NOTHING.7z").string() +
                       ": an archive that holds no diskette image and no distribution's files: "
                       "CD.ISO (5 MiB, too large), HD.IMG (4 MiB, larger than a 2.88M diskette)\n");
}

// Eight diskettes in one archive: every one is found by its label and
// read, the memory holding a few of them at a time, whether they are asked
// for from the last or in their order (each read with those after it).
TEST_F(ArchiveMediaTest, ManyImagesAreEachReadWhenTheirTurnComes) {
  host::DriveFileSystem files;
  files.AddMedium('A', MakeMany().string());
  files.Start('A', "");
  ASSERT_EQ(files.Media().size(), 8u);
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 8; ++k) {
      const int d = round == 1 ? k : 7 - k;
      SCOPED_TRACE(d);
      std::array<char, 11> label;
      label.fill(' ');
      const std::string text = "DISK " + std::to_string(d);
      std::copy(text.begin(), text.end(), label.begin());
      ASSERT_TRUE(files.MatchVolumeLabel(1, label));
      std::uint16_t handle = 0;
      ASSERT_EQ(files.Open("A:\\F.TXT", handle), host::kOk);
      std::string data(1000000, '\0');
      std::uint16_t moved = 0;
      for (std::size_t at = 0; at < data.size(); at += moved) {
        ASSERT_EQ(
            files.Read(handle, data.data() + at,
                       static_cast<std::uint16_t>(std::min<std::size_t>(32768, data.size() - at)),
                       moved),
            host::kOk);
        ASSERT_GT(moved, 0);
      }
      files.Close(handle);
      EXPECT_EQ(data, PatternBytes(1000000, static_cast<char>('a' + d)));
    }
  }
}

// What an archive of many images holds in memory stays within its bound:
// the pass at start keeps the first images, and an image read again comes
// with the next ones, those the changer inserts after it, the ones before
// it making room.
TEST_F(ArchiveMediaTest, WhatIsHeldStaysWithinItsBoundInTheChangersOrder) {
  std::string problem;
  const auto media =
      host::ArchiveMedia::Open(MakeMany().string(), host::MakeMediaShared(), problem);
  ASSERT_NE(media, nullptr) << problem;
  ASSERT_EQ(media->members().size(), 8u);
  auto held = [&media] {
    std::string which;
    for (std::size_t d = 0; d < 8; ++d) which += media->Holds(d) ? '1' : '0';
    return which;
  };
  EXPECT_EQ(held(), "11100000");
  const struct {
    std::size_t insert;
    const char* held;
  } steps[] = {{0, "11100000"}, {1, "11100000"}, {3, "00011100"}, {4, "00011100"},
               {6, "00001011"}, {2, "00100011"}, {7, "00100011"}, {0, "10100001"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.insert);
    std::shared_ptr<host::Medium> medium;
    ASSERT_EQ(media->MountNow(step.insert, medium), host::kOk);
    EXPECT_EQ(held(), step.held);
    EXPECT_LE(media->held_bytes(), host::ArchiveMedia::kHeldBytes);
    const std::string label = "DISK " + std::to_string(step.insert);
    const std::optional<std::array<char, 11>> found = medium->Label();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(std::string(found->begin(), found->end()),
              label + std::string(11 - label.size(), ' '));
  }
}

// Cut short anywhere, or with bytes changed, an archive is refused with a
// reason or read without harm (under the sanitizers).
TEST_F(ArchiveMediaTest, DamagedAndTruncatedArchivesAreRefusedOrReadSafely) {
  FatTools disk(Path("D.IMG"));
  disk.Format(360, "QEL DISK 1");
  disk.Put("A.TXT", PatternBytes(20000, 'a'), 946684800);
  RunTool(SevenZipTool(), {"a", "-bd", "D.7z", "D.IMG"}, dir_.path());
  RunTool("zip", {"-q", "D.zip", "D.IMG"}, dir_.path());
  int refused = 0, read = 0;
  for (const char* name : {"D.7z", "D.zip"}) {
    SCOPED_TRACE(name);
    const std::string whole = ReadHostFile(Path(name));
    std::vector<std::string> damaged;
    for (std::size_t cut :
         {std::size_t{6}, std::size_t{40}, whole.size() / 2, whole.size() - 30, whole.size() - 1})
      damaged.push_back(whole.substr(0, cut));
    for (std::size_t at : {std::size_t{8}, std::size_t{20}, std::size_t{40}, whole.size() / 2,
                           whole.size() - 40, whole.size() - 10}) {
      std::string bytes = whole;
      bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
      damaged.push_back(bytes);
    }
    const fs::path path = Path(std::string("damaged") + fs::path(name).extension().string());
    for (const std::string& bytes : damaged) {
      WriteHostFile(path, bytes);
      if (host::MediumProblem(path.string())) {
        ++refused;
        continue;
      }
      ++read;
      host::DriveFileSystem files;
      files.AddMedium('A', path.string());
      files.Start('A', "");
      std::uint16_t handle = 0;
      if (files.Open("A:\\A.TXT", handle) == host::kOk) {
        char buffer[4096];
        std::uint16_t moved = 0;
        while (files.Read(handle, buffer, sizeof buffer, moved) == host::kOk && moved > 0) {
        }
        files.Close(handle);
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GE(read, 0);
}

}  // namespace
}  // namespace qel::test
