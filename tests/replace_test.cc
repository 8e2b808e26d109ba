// Replacing what is installed: a library replaced after Yes in the first
// library step is the old one byte for byte until the new one is complete
// and durable, whatever host call fails or is the last before a kill; and
// the new library is durable before the step ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "install/library_step.h"
#include "install/step_executor.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::Expect;
using test::FileEvent;
using test::LibraryBuilder;
using test::LibraryStepMachine;
using test::Visible;
using Fault = test::FaultyFileSystem::Fault;

// The temporary the new library is made under, by its DOS path and by its
// host name.
constexpr const char* kNewPath = "PRODUCT.LIB|N";
constexpr const char* kNewFile = ".PRODUCT.LIB.qel-new";

// The installed library and the distribution's: X and Y (25 blocks, more
// than one transfer) replace OLD.
std::string OldLibrary() { return LibraryBuilder().Add("OLD", 3).Add("OLD2", 4).Image(); }
std::string SourceLibrary() { return LibraryBuilder().Add("X", 2).Add("Y", 25).Image(); }

struct ReplaceMachine : LibraryStepMachine {
  ReplaceMachine() {
    SetFreeBlocks(1000);
    PutTarget(OldLibrary());
    PutSource(SourceLibrary());
  }
  // The first library step, answering Yes to the replacement; every error
  // display after it is left with Esc. Whether the run was killed.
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
  ReplaceMachine clean;
  clean.RunStep();
  return clean.Target();
}

TEST(ReplaceLibraryTest, TheNewLibraryHoldsTheSourcesEntries) {
  const std::string library = NewLibrary();
  EXPECT_EQ(test::Extents(library), (std::vector<test::Extent>{{"X", 6, 8}, {"Y", 8, 33}}));
  EXPECT_EQ(test::BlocksOf(library, 8, 33), test::EntryData("Y", 25));
}

// Whichever host call of the step fails, in each way a call can fail, or is
// the one at which the process is killed: the library is afterwards the
// old one byte for byte or the new one, an error display follows whenever
// it is not the new one (unless killed), and the temporary library is
// never left behind, except by a kill, after which the next run of the
// step replaces the library and takes it away.
TEST(ReplaceLibraryTest, ALibraryReplacedAfterYesIsTheOldOneOrTheNewOneWhole) {
  const std::string old_library = OldLibrary();
  const std::string new_library = NewLibrary();
  int struck_runs = 0;
  for (const Fault fault :
       {Fault::kFail, Fault::kShort, Fault::kNothing, Fault::kAfter, Fault::kKill}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)) + " at call " +
                   std::to_string(n));
      ASSERT_LT(n, 500);
      ReplaceMachine m;
      m.faults.FaultAt(n, fault, test::kEveryCall);
      const bool killed = m.RunStep();
      const bool struck = m.faults.Struck();
      m.faults.FaultAt(0);
      ASSERT_TRUE(m.TargetExists()) << "never without a library";
      const std::string now = m.Target();
      EXPECT_TRUE(now == old_library || now == new_library) << now.size() << " bytes";
      if (!struck) {
        EXPECT_TRUE(now == new_library);
        break;
      }
      ++struck_runs;
      if (killed) {
        m.NextRun();
        m.state.SourceDrive = 'A';
        m.state.SourceLibraryPath.assign(test::kSourcePath);
        m.state.StepIndex = 3;
        m.state.ScriptTable[3] = ScriptEntry{0, 0, MakeLString<12>("PRODUCT.LIB"), 0};
        m.op = {};
        m.screen.output.clear();
        m.RunStep();
        EXPECT_TRUE(m.Target() == new_library) << "the next run";
      } else if (now != new_library) {
        EXPECT_NE(m.Screen().find(m.messages[8]), std::string::npos) << Visible(m.Screen());
      }
      EXPECT_FALSE(m.TargetExists(kNewFile));
    }
  }
  EXPECT_GT(struck_runs, 100);
}

// The new library is made durable before it takes the library's name, and
// both happen before the step returns, that is before any later library
// step or the completion screen: nothing is written to it after the flush.
TEST(ReplaceLibraryTest, TheFirstStepsNewLibraryIsDurableBeforeTheStepEnds) {
  for (const bool replacing : {true, false}) {
    SCOPED_TRACE(replacing ? "replacing a library" : "no library before");
    ReplaceMachine m;
    if (!replacing) std::filesystem::remove(m.drive_c / "PRODUCT.LIB");
    m.RunStep();
    ASSERT_TRUE(m.Target() == NewLibrary());
    const auto& events = m.observed.events;
    const auto flush = std::find_if(events.begin(), events.end(), [](const FileEvent& e) {
      return e.kind == FileEvent::kFlush && e.path == kNewPath;
    });
    const auto rename = std::find_if(events.begin(), events.end(), [](const FileEvent& e) {
      return e.kind == FileEvent::kRename && e.path == kNewPath && e.to == "PRODUCT.LIB";
    });
    ASSERT_NE(flush, events.end()) << "the new library is flushed";
    ASSERT_NE(rename, events.end()) << "and takes the library's name";
    EXPECT_LT(flush, rename);
    EXPECT_TRUE(std::none_of(flush, events.end(), [](const FileEvent& e) {
      return e.kind == FileEvent::kWrite && e.path == kNewPath;
    }));
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const FileEvent& e) {
      return e.kind == FileEvent::kDelete && e.path == "PRODUCT.LIB";
    })) << "the old library is never deleted on its own";
  }
}

// Files of the user's under the DOS names earlier versions gave their
// temporaries stay as they are, whether an installation copies nothing or
// replaces the library beside them.
TEST(ReplaceLibraryTest, FilesUnderTheTemporariesOldNamesAreTheUsers) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "the library replaced" : "nothing installed");
    ReplaceMachine m;
    test::WriteHostFile(m.drive_c / "QELCOPY.$$$", "half a copy");
    test::WriteHostFile(m.drive_c / "QELNEW.$$$", "");
    if (replace) {
      m.RunStep();
      EXPECT_TRUE(m.Target() == NewLibrary());
    } else {
      m.state.LastStepIndex = -1;
      bool first = true;
      Integer blocks = 0;
      RunInstallScript(m.state, first, blocks);
    }
    EXPECT_EQ(m.Target("QELCOPY.$$$"), "half a copy");
    EXPECT_EQ(m.Target("QELNEW.$$$"), "");
  }
}

}  // namespace
}  // namespace qel
