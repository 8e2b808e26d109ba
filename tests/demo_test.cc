// The demo distribution, built from the repository's sources with the built
// tools by the same script demo.sh uses, installs through the built program
// end to end: choice 1 from the three diskettes of drive A, choice 3 with
// the update diskette's library and choice 4 with both driver files, keys
// fed through a pipe. The installed directory is checked file by file and
// its library entry by entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "library/library_check.h"
#include "tests/demo_distribution.h"
#include "tests/distribution_fixture.h"
#include "tests/library_fixtures.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSources = fs::path(QEL_SOURCE_DIR) / "demo";

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult built = BuildDemoDistribution(out_, dir_.path());
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const std::string file = ReadHostFile(out_ / "disk1" / "QELMSG.MSG");
    ASSERT_EQ(file.size(), 8528u);
    messages_ = ReadMessageFile(file);
  }

  RunResult Run(const std::string& keys) {
    return RunQelutil(
        {"--drive", "A=" + (out_ / "disk1").string(), "--drive", "A=" + (out_ / "disk2").string(),
         "--drive", "A=" + (out_ / "disk3").string(), "--drive", "B=" + (out_ / "update").string(),
         "--drive", "C=" + (out_ / "C").string(), "--start", "A"},
        keys, dir_.path().string());
  }

  // An entry's data as qellib stores a host file: padded to whole blocks.
  static std::string Padded(const fs::path& file) {
    std::string data = ReadHostFile(file);
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
  }

  TempDir dir_;
  fs::path out_ = dir_.path() / "demo";
  std::array<std::string, 104> messages_;
};

// Every message the utility shows has a text. 89 stays empty on purpose:
// the question of message 90 follows it on the same line.
TEST_F(DemoTest, HasATextForEveryMessageShown) {
  for (int i = 0; i < 104; ++i) {
    SCOPED_TRACE(i);
    const bool not_shown = i == 0 || (i >= 3 && i <= 6) || i == 18 || i == 22 || i == 23;
    EXPECT_EQ(messages_[i].empty(), not_shown || i == 89) << messages_[i];
  }
}

TEST_F(DemoTest, InstallsUpdatesAndTakesBothDrivers) {
  const std::string keys =
      "1\ra\rc\rqel\r\r"      // install everything into C:\QEL
      "3\rb\rc\rqel\r"        // update the library from drive B
      "\rn\r"                 // the diskette is in; no further one
      "4\rb\rc\rqel\r"        // a driver from drive B
      "\r1y\r"                // the diskette is in; LASER.DRV, yes
      "4\rb\rc\rqel\r\r2y\r"  // then VGA.DRV
      "5\r";
  const RunResult r = Run(keys);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  for (int completion : {69, 71, 72}) {
    EXPECT_NE(r.out.find(messages_[completion]), std::string::npos) << completion;
  }
  EXPECT_EQ(r.out.find(messages_[8] + " "), std::string::npos) << "no error line";

  // Every file of the script, copied byte for byte with its time.
  const fs::path installed = out_ / "C" / "QEL";
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(installed)) {
    names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"EXAMPLES.TXT", "QEL.EXE", "QELCFG.DAT", "QELLIB.LIB",
                                             "QELRUN.OVL", "README.TXT", "TUTORIAL.TXT"}));
  for (const char* disk : {"disk1", "disk2", "disk3"}) {
    for (const auto& item : fs::directory_iterator(kSources / disk)) {
      const std::string name = item.path().filename().string();
      if (name[0] == '.') continue;
      SCOPED_TRACE(name);
      EXPECT_TRUE(ReadHostFile(installed / name) == ReadHostFile(item.path()));
      EXPECT_EQ(ModificationSeconds(installed / name), ModificationSeconds(out_ / disk / name));
    }
  }

  // The library: the second and third diskettes' entries, the update's,
  // and the drivers' versions of PRINTER and SCREEN, compacted.
  const std::string library = ReadHostFile(installed / "QELLIB.LIB");
  EXPECT_TRUE(CheckLibrary(library).empty());
  EXPECT_EQ(Extents(library), (std::vector<Extent>{{"FONTS", 6, 7},
                                                   {"GRAPHICS", 7, 8},
                                                   {"EXTRAS", 8, 9},
                                                   {"CHARTS", 9, 10},
                                                   {"PRINTER", 10, 11},
                                                   {"SCREEN", 11, 12}}));
  const fs::path data = kSources / "library";
  const std::pair<int, const char*> contents[] = {
      {6, "FONTS.TXT"},  {7, "GRAPHICS.TXT"}, {8, "EXTRAS.TXT"},
      {9, "CHARTS.TXT"}, {10, "PRINTER.LSR"}, {11, "SCREEN.VGA"},
  };
  for (const auto& [block, file] : contents) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(BlocksOf(library, block, block + 1) == Padded(data / file));
  }
  EXPECT_EQ(DirectoryOf(library).Header.LibraryLabel.view(), "QELLIB");
  EXPECT_EQ(library.substr(0, 20), std::string(1, '\x13') + "QEL PRODUCT LIBRARY");
}

}  // namespace
}  // namespace qel::test
