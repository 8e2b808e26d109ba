// Where a new library or a reinstalled file fits only in the room of the
// one it replaces: the replacement goes as it always did (the old library
// deleted after Yes, before the room is tested; the installed file
// rewritten in place) and installs; a power cut at any change on that way
// leaves, for the library, the old one, none, or the new one whole, and for
// the file, the old one, the new one whole with the source's date, or a
// partial file under its name that never carries the source's date.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "install/file_copy.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::LibraryBuilder;
using test::LibraryStepMachine;
using test::Visible;

// An installed library of 40 blocks and a distribution's of 40, on a drive
// of exactly 40 blocks: room for one library.
std::string OldLibrary() { return LibraryBuilder().Add("OLD", 30).LengthBlocks(40).Image(); }
std::string SourceLibrary() { return LibraryBuilder().Add("X", 4).Add("Y", 30).Image(); }

struct RoomMachine : LibraryStepMachine {
  RoomMachine() {
    PutTarget(OldLibrary());
    PutSource(SourceLibrary());
    files.SetCapacity('C', 40 * 512);
  }
  // The first library step with Yes to the replacement; true when cut off.
  bool RunStep() {
    keyboard.Type("y");
    try {
      Run();
    } catch (const test::Killed&) {
      return true;
    }
    return false;
  }
};

std::string NewLibrary() {
  RoomMachine m;
  EXPECT_FALSE(m.RunStep());
  return m.Target();
}

TEST(RoomRulesTest, ALibraryWithRoomOnlyInTheOldOnesPlaceIsInstalledAfterYes) {
  RoomMachine m;
  ASSERT_EQ(SourceLibrary().size(), 40u * 512);
  EXPECT_FALSE(m.RunStep());
  EXPECT_EQ(test::Extents(m.Target()), (std::vector<test::Extent>{{"X", 6, 10}, {"Y", 10, 40}}));
  EXPECT_EQ(m.Screen().find(m.messages[8]), std::string::npos) << Visible(m.Screen());
  EXPECT_FALSE(m.TargetExists(".PRODUCT.LIB.qel-new"));
}

TEST(RoomRulesTest, APowerCutOnTheWayLeavesTheOldLibraryNoneOrTheNewOne) {
  const std::string old_library = OldLibrary();
  const std::string new_library = NewLibrary();
  const auto patterns = test::PowerCutFileSystem::Patterns();
  int none = 0;
  for (const std::size_t p : {0u, 1u, 6u}) {
    const auto& [pattern, survivors] = patterns[p];
    for (int n = 1;; ++n) {
      SCOPED_TRACE(pattern + ", cut at change " + std::to_string(n));
      ASSERT_LT(n, 200);
      RoomMachine m;
      m.power.CutAt(n, survivors);
      const bool cut = m.RunStep();
      m.power.CutAt(0, nullptr);
      if (!cut) m.power.CutNow(survivors);
      const bool there = m.TargetExists();
      if (there) {
        const std::string now = m.Target();
        EXPECT_TRUE(now == old_library || now == new_library) << now.size() << " bytes";
        if (!cut) {
          EXPECT_TRUE(now == new_library) << "the step was complete";
        }
      } else {
        ++none;
        EXPECT_TRUE(cut) << "a complete step leaves its library";
      }
      if (!cut) break;
      // The next run installs it.
      m.NextRun();
      m.state.SourceDrive = 'A';
      m.state.SourceLibraryPath.assign(test::kSourcePath);
      m.state.StepIndex = 3;
      m.state.ScriptTable[3] = ScriptEntry{0, 0, MakeLString<12>("PRODUCT.LIB"), 0};
      m.op = {};
      m.keyboard.Drop();
      EXPECT_FALSE(m.RunStep());
      EXPECT_TRUE(m.Target() == new_library) << "the next run";
      EXPECT_FALSE(m.TargetExists(".PRODUCT.LIB.qel-new"));
    }
  }
  EXPECT_GT(none, 0) << "the old library goes before the new one is made";
}

// An installed file of 30 blocks and its new version of 30 blocks and 100
// bytes, on a drive of exactly 31 blocks: room for one copy.
struct FileRoomMachine : test::TestMachine {
  FileRoomMachine() {
    a = MapDrive('A');
    c = MapDrive('C');
    Start('C');
    SetMessages();
    test::WriteHostFile(c / "ONE.DAT", std::string(30 * 512, 'o'));
    test::WriteHostFile(a / "ONE.DAT", New());
    fs::last_write_time(a / "ONE.DAT", source_time);
    files.SetCapacity('C', 31 * 512);
    state.SourceDrive = 'A';
    state.ActionLabel.assign(messages[42]);
    state.StepIndex = 3;
    state.ScriptTable[3] = ScriptEntry{0, 0, MakeLString<12>("ONE.DAT"), 0};
    keyboard.Type("\x1b");  // leaves the warning for too little room
  }
  static std::string New() {
    std::string bytes = test::EntryData("NEW", 30);
    bytes += std::string(100, 'n');
    return bytes;
  }
  bool Copy() {
    try {
      CopyDistributionFile(state, state.ScriptTable[3]);
    } catch (const test::Killed&) {
      return true;
    }
    return false;
  }
  fs::path a, c;
  const fs::file_time_type source_time = std::chrono::floor<std::chrono::seconds>(
      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
};

TEST(RoomRulesTest, AFileWithRoomOnlyInTheInstalledOnesPlaceIsRewrittenInPlace) {
  FileRoomMachine m;
  EXPECT_FALSE(m.Copy());
  EXPECT_EQ(test::ReadHostFile(m.c / "ONE.DAT"), FileRoomMachine::New());
  EXPECT_EQ(fs::last_write_time(m.c / "ONE.DAT"), m.source_time);
  // The warning for too little room, which the copy goes on after.
  EXPECT_EQ(Visible(m.screen.output),
            Visible(test::Expect(m.messages).DosError(14).M(42).T("   ONE.DAT").Nl().str()));
}

TEST(RoomRulesTest, APowerCutOnTheWayLeavesTheOldFileTheNewOneOrAPartialOneWithoutItsDate) {
  const std::string old_file(30 * 512, 'o');
  const auto patterns = test::PowerCutFileSystem::Patterns();
  int partial = 0;
  for (const std::size_t p : {0u, 1u, 2u, 6u}) {
    const auto& [pattern, survivors] = patterns[p];
    for (int n = 1;; ++n) {
      SCOPED_TRACE(pattern + ", cut at change " + std::to_string(n));
      ASSERT_LT(n, 200);
      FileRoomMachine m;
      m.power.CutAt(n, survivors);
      const bool cut = m.Copy();
      m.power.CutAt(0, nullptr);
      if (!cut) m.power.CutNow(survivors);
      ASSERT_TRUE(fs::exists(m.c / "ONE.DAT")) << "the name stays";
      const std::string now = test::ReadHostFile(m.c / "ONE.DAT");
      const bool dated = fs::last_write_time(m.c / "ONE.DAT") == m.source_time;
      if (now == FileRoomMachine::New()) {
        EXPECT_TRUE(dated || cut);
      } else if (now != old_file) {
        ++partial;
        EXPECT_FALSE(dated) << "a partial file passed off as whole";
        EXPECT_TRUE(cut);
      }
      if (!cut) {
        EXPECT_EQ(now, FileRoomMachine::New());
        break;
      }
    }
  }
  EXPECT_GT(partial, 0);
}

}  // namespace
}  // namespace qel
