// --verify end to end: the media of a run against lists made by
// sha256sum, sha1sum and md5sum, images on their own and inside an
// archive. One changed byte, or a medium the list lacks, stops the start
// with one line naming the medium and nothing installed; a run that
// passes records each medium's hash in its log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/media_check.h"
#include "tests/archive_tools.h"
#include "tests/diskette_distribution.h"
#include "tests/fat_tools.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_TOOLS();
    if (SevenZipTool().empty()) GTEST_SKIP() << "7z is not installed";
  }
  fs::path Path(const std::string& name) const { return dir_.path() / name; }
  // The list a tool writes for the named files in the test's directory.
  void List(const std::string& tool, const std::vector<std::string>& names, const fs::path& out) {
    WriteHostFile(out, RunTool(tool, names, dir_.path()));
  }
  TempDir dir_;
};

TEST_F(VerifyTest, TheImagesOfTheRunAreCheckedBeforeAnythingIsInstalled) {
  const DisketteDistribution dist(dir_.path());
  std::vector<std::string> images, names;
  for (const fs::path& image : dist.images()) {
    images.push_back(image.string());
    names.push_back(image.filename().string());
  }
  for (const char* tool : {"sha256sum", "sha1sum", "md5sum"}) {
    SCOPED_TRACE(tool);
    List(tool, names, Path("SUMS"));
    const RunResult r = dist.InstallFrom(
        images, Path("c"), {"--verify", Path("SUMS").string(), "--log", Path("log").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string log = ReadHostFile(Path("log"));
    std::string kind = tool;
    kind.resize(kind.size() - 3);
    for (const std::string& image : images) {
      EXPECT_NE(log.find("verified path=" + image + " " + kind + "="), std::string::npos) << log;
    }
    EXPECT_TRUE(fs::exists(Path("c/PROG/PROG.EXE")));
  }
  // One byte of the second image changed: refused at start, that medium
  // named, nothing installed.
  List("sha256sum", names, Path("SUMS"));
  std::string bytes = ReadHostFile(dist.images()[1]);
  bytes[bytes.size() - 100] ^= 1;
  WriteHostFile(dist.images()[1], bytes);
  const RunResult changed =
      dist.InstallFrom(images, Path("c"), {"--verify", Path("SUMS").string()});
  EXPECT_EQ(changed.exit_code, 2);
  EXPECT_EQ(changed.err, "qelutil: --verify " + Path("SUMS").string() + ": " + images[1] +
                             ": its sha256 differs from the list's\n");
  EXPECT_EQ(changed.out, "");
  EXPECT_TRUE(fs::is_empty(Path("c")));
  // A medium the list lacks is refused as well.
  List("sha256sum", {names[0], names[2]}, Path("SOME"));
  const RunResult missing =
      dist.InstallFrom(images, Path("c"), {"--verify", Path("SOME").string()});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "qelutil: --verify " + Path("SOME").string() + ": " + images[1] +
                             ": not in the list\n");
}

TEST_F(VerifyTest, TheImagesInsideAnArchiveAreCheckedByTheirNamesThere) {
  const DisketteDistribution dist(dir_.path());
  std::vector<std::string> names;
  for (const fs::path& image : dist.images()) names.push_back(image.filename().string());
  std::vector<std::string> args = {"a", "-bd", "PRODUCT.7z"};
  args.insert(args.end(), names.begin(), names.end());
  RunTool(SevenZipTool(), args, dir_.path());
  List("sha256sum", names, Path("SUMS"));
  const std::string archive = Path("PRODUCT.7z").string();
  EXPECT_EQ(dist.InstallFrom({archive}, Path("c"), {"--verify", Path("SUMS").string()}).exit_code,
            0);
  // The archive listed under its own name is checked whole.
  List("sha256sum", {"PRODUCT.7z"}, Path("WHOLE"));
  EXPECT_EQ(dist.InstallFrom({archive}, Path("c"), {"--verify", Path("WHOLE").string()}).exit_code,
            0);
  // A list whose hash of the third image is another's.
  std::string sums = ReadHostFile(Path("SUMS"));
  const std::string first = sums.substr(0, 64);
  sums.replace(sums.rfind('\n', sums.size() - 2) + 1, 64, first);
  WriteHostFile(Path("SUMS"), sums);
  const RunResult r = dist.InstallFrom({archive}, Path("c"), {"--verify", Path("SUMS").string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "qelutil: --verify " + Path("SUMS").string() + ": " + archive + "/" + names[2] +
                       ": its sha256 differs from the list's\n");
}

TEST(ChecksumList, ListsOfTheThreeToolsAndWhatIsNoList) {
  host::ChecksumList list;
  std::string problem;
  const struct {
    std::string text;
    bool good;
    const char* problem;
  } rows[] = {
      {std::string(64, 'a') + "  DISK1.IMG\n", true, ""},
      {std::string(40, 'b') + " *DISK1.IMG\n", true, ""},
      {std::string(32, 'C') + "  sub/DISK1.IMG\r\n", true, ""},
      {std::string(31, 'a') + "  DISK1.IMG\n", false,
       "line 1: a hash of 31 digits is none of MD5 (32), SHA-1 (40) or SHA-256 (64)"},
      {std::string(64, 'a') + "  A\n" + std::string(32, 'a') + "  B\n", false,
       "line 2: a hash of another kind than the lines before"},
      {std::string(64, 'g') + "  A\n", false, "line 1: the hash is not hexadecimal"},
      {"DISK1.IMG\n", false, "line 1: not \"HASH  NAME\" as sha256sum writes it"},
      {"\n", false, "lists nothing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(list.Parse(row.text, problem), row.good);
    if (!row.good) {
      EXPECT_EQ(problem, row.problem);
    } else {
      EXPECT_TRUE(list.Find("DISK1.IMG"));
    }
  }
}

}  // namespace
}  // namespace qel::test
