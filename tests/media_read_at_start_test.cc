// What the check at start reads whole (an archive's survey of its media,
// an archived diskette's volume) is handed on to the drives, which take it
// instead of reading the medium again, but only while its file is the one
// that was read: a medium replaced between the check and the drives is
// read afresh, never answered from what the check saw.
#include "platform/linux/media_read_at_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/linux/drive_file_system.h"
#include "platform/linux/medium.h"
#include "tests/archive_tools.h"
#include "tests/distribution_fixture.h"
#include "tests/fat_tools.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

class MediaReadAtStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_TOOLS();
    SKIP_WITHOUT_TOOL("dsktrans");
    if (SevenZipTool().empty()) GTEST_SKIP() << "7z is not installed";
  }
  fs::path Path(const std::string& name) const { return dir_.path() / name; }
  TempDir dir_;
};

// The label of drive A's first medium, its drives made from what the
// check read.
std::string LabelThroughDrives(const fs::path& medium,
                               const std::shared_ptr<host::MediaReadAtStart>& read) {
  host::DriveFileSystem files;
  files.ShareMediaReadAtStart(read);
  files.AddMedium('A', medium.string());
  files.Start('A', "");
  return files.Media().front().label;
}

TEST_F(MediaReadAtStartTest, TheDrivesTakeWhatTheCheckReadWhileItsFileIsUnchanged) {
  // The second's file is larger, so that no image or archive of it has
  // the first's size.
  for (const char* label : {"FIRST", "SECOND"}) {
    const std::string name = label;
    FatTools disk(Path(name + ".IMG"));
    disk.Format(720, label);
    disk.Put("A.TXT", PatternBytes(name == "FIRST" ? 30000 : 90000, 'a'), 946684800);
    Dsktrans(Path(name + ".IMG"), Path(name + ".IMD"), "imd");
    RunTool(SevenZipTool(), {"a", "-bd", name + ".7z", name + ".IMG"}, dir_.path());
  }
  enum class Then { kKept, kReplaced, kRewritten };
  for (const char* extension : {".IMD", ".7z"}) {
    for (const Then then : {Then::kKept, Then::kReplaced, Then::kRewritten}) {
      const char* const how[] = {"kept", "replaced", "rewritten"};
      SCOPED_TRACE(std::string(extension) + " " + how[static_cast<int>(then)]);
      const fs::path medium = Path(std::string("MEDIUM") + extension);
      fs::copy_file(Path(std::string("FIRST") + extension), medium,
                    fs::copy_options::overwrite_existing);
      const auto read = std::make_shared<host::MediaReadAtStart>();
      ASSERT_EQ(host::MediumProblem(medium.string(), 0, nullptr, read.get()), std::nullopt);
      if (std::string(extension) == ".7z") {
        EXPECT_NE(read->FindArchive(medium.string()), nullptr);
      }
      const std::string second = ReadHostFile(Path(std::string("SECOND") + extension));
      if (then == Then::kReplaced) {
        // Another file in its place, as a copy put there by rename leaves it.
        const fs::path other = Path(std::string("OTHER") + extension);
        WriteHostFile(other, second);
        fs::rename(other, medium);
      } else if (then == Then::kRewritten) {
        WriteHostFile(medium, second);  // the same file, other bytes
      }
      if (then != Then::kKept) {
        EXPECT_EQ(read->FindArchive(medium.string()), nullptr);
      }
      EXPECT_EQ(LabelThroughDrives(medium, read), then == Then::kKept ? "FIRST" : "SECOND");
      // Taken once: nothing of it is left behind for another drive.
      EXPECT_EQ(read->FindArchive(medium.string()), nullptr);
      EXPECT_EQ(read->TakeDiskette(medium.string(), 0), nullptr);
    }
  }
}

}  // namespace
}  // namespace qel::test
