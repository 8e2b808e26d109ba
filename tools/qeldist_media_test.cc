// qeldist over archived distributions: check of a .7z (every diskette
// inside, as the utility's changer reads them), check --verify, and pack,
// whose archive and list qelutil then installs from and verifies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/archive_tools.h"
#include "tests/diskette_distribution.h"
#include "tests/fat_tools.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

TEST(QeldistMedia, ChecksVerifiesAndPacksAnArchivedDistribution) {
  SKIP_WITHOUT_TOOLS();
  if (SevenZipTool().empty()) GTEST_SKIP() << "7z is not installed";
  TempDir dir;
  const DisketteDistribution dist(dir.path());
  std::vector<std::string> images, names;
  for (const fs::path& image : dist.images()) {
    images.push_back(image.string());
    names.push_back(image.filename().string());
  }
  std::vector<std::string> seven = {"a", "-bd", "PRODUCT.7z"};
  seven.insert(seven.end(), names.begin(), names.end());
  RunTool(SevenZipTool(), seven, dir.path());
  const std::string archive = (dir.path() / "PRODUCT.7z").string();
  const RunResult check = RunBinary(QELDIST_BINARY, {"check", archive}, "", dir.path().string());
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("qeldist: 3 media"), std::string::npos) << check.out;

  // pack writes what qelutil installs from, and a list it verifies with.
  std::vector<std::string> pack = {"pack", (dir.path() / "OUT.zip").string()};
  pack.insert(pack.end(), images.begin(), images.end());
  const RunResult packed = RunBinary(QELDIST_BINARY, pack, "", dir.path().string());
  ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
  const std::string list = (dir.path() / "OUT.zip.sha256").string();
  ASSERT_TRUE(fs::exists(list));
  const RunResult verified =
      RunBinary(QELDIST_BINARY, {"check", "--verify", list, (dir.path() / "OUT.zip").string()}, "",
                dir.path().string());
  EXPECT_EQ(verified.exit_code, 0) << verified.out;
  const RunResult run =
      dist.InstallFrom({(dir.path() / "OUT.zip").string()}, dir.path() / "c", {"--verify", list});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::exists(dir.path() / "c" / "PROG" / "TUTOR.TXT"));

  // One byte changed: check --verify names the image.
  std::string bytes = ReadHostFile(images[2]);
  bytes[bytes.size() - 10] ^= 1;
  WriteHostFile(images[2], bytes);
  WriteHostFile(dir.path() / "SUMS", ReadHostFile(list));
  const RunResult changed = RunBinary(
      QELDIST_BINARY,
      {"check", "--verify", (dir.path() / "SUMS").string(), images[0], images[1], images[2]}, "",
      dir.path().string());
  EXPECT_EQ(changed.exit_code, 1);
  EXPECT_NE(changed.out.find(images[2] + ": its sha256 differs from the list's"), std::string::npos)
      << changed.out;
}

}  // namespace
}  // namespace qel::test
