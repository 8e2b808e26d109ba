#include "install/library_step.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "install/step_executor.h"
#include "library/library_change.h"
#include "library/library_file.h"
#include "shell/core/exits.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::BlocksOf;
using test::DirectoryOf;
using test::EntryData;
using test::Expect;
using test::Extent;
using test::Extents;
using test::FileEvent;
using test::kTargetPath;
using test::LibraryBuilder;
using test::LibraryMachine;
using test::StepFields;
using test::Visible;

using StepMachine = test::LibraryStepMachine;

// Walks a script from its first record as choice 1 does.
void RunScript(LibraryMachine& m, const std::vector<ScriptEntry>& script, StepFields& op) {
  // Fills the table directly, without a script file, so the loader takes no part. The script must
  // fit the table's 200 records.
  for (std::size_t i = 0; i < script.size(); ++i) m.state.ScriptTable[i] = script[i];
  m.state.LastStepIndex = static_cast<Integer>(script.size() - 1);
  m.state.StepIndex = 0;
  m.state.MenuChoice = '1';
  m.state.ActionLabel.assign(m.messages[42]);
  RunInstallScript(m.state, op);
}

TEST(LibraryStepTest, FirstStepCreatesATargetOfTheSourceSizeAndMerges) {
  StepMachine m;
  // 3 blocks of slack after the entries, and a last block cut short: the
  // size is rounded up to 16 blocks.
  std::string source = LibraryBuilder().Add("a", 2).Add("B", 5).FileBlocks(16).Image();
  // 15 whole blocks and 100 bytes: the remainder counts as one more block, which gives the 16
  // expected below.
  source.resize(15 * 512 + 100);
  m.PutSource(source);
  EXPECT_FALSE(m.Run());
  EXPECT_FALSE(m.op.FirstLibraryStep);
  EXPECT_EQ(m.op.LibraryBlocks, 16);
  EXPECT_EQ(m.state.TargetLibraryPath.view(), "PRODUCT.LIB");
  EXPECT_EQ(m.Screen(), "");
  const std::string target = m.Target();
  EXPECT_EQ(target.size(), 16u * 512);
  // The entries start at block 6, after the library's own six blocks, and the second number of an
  // extent is the block after the last: A has 6 and 7, B has 8 to 12.
  EXPECT_EQ(Extents(target), (std::vector<Extent>{{"A", 6, 8}, {"B", 8, 13}}));
  EXPECT_EQ(BlocksOf(target, 6, 8), EntryData("a", 2));
  EXPECT_EQ(BlocksOf(target, 8, 13), EntryData("B", 5));
  EXPECT_TRUE(m.observed.OpenFiles().empty());
}

TEST(LibraryStepTest, FirstStepEndsTheOperationWhenTheSourceIsMissing) {
  StepMachine m;
  EXPECT_TRUE(m.Run());
  EXPECT_EQ(m.state.DosError, 2);
  EXPECT_EQ(Visible(m.Screen()),
            Visible(Expect(m.messages).T("A:PRODUCT.LIB").Nl().DosError(10).str()));
  // The flag is cleared only once the target counts as created, so a failed open leaves it set.
  EXPECT_TRUE(m.op.FirstLibraryStep);
  EXPECT_FALSE(m.TargetExists());
}

TEST(LibraryStepTest, FirstStepEndsTheOperationWhenTheOperatorKeepsTheOldLibrary) {
  StepMachine m;
  m.PutSource(LibraryBuilder().Add("A", 2).Image());
  const std::string old_library = LibraryBuilder().Add("OLD", 1).Image();
  m.PutTarget(old_library);
  // Answers the question whether the old library may be replaced. The refusal makes
  // CreateTargetLibrary fail, and the step ends the operation before any merge.
  m.keyboard.Type("n");
  EXPECT_TRUE(m.Run());
  EXPECT_TRUE(m.op.FirstLibraryStep);
  EXPECT_TRUE(m.Target() == old_library);
  EXPECT_EQ(Visible(m.Screen()),
            Visible(Expect(m.messages).T("PRODUCT.LIB").M(24).T(" ").M(20).T("n").Nl().str()));
}

TEST(LibraryStepTest, FirstStepClampsAHugeSourceToTheLargestLibrary) {
  StepMachine m;
  m.PutSource(LibraryBuilder().Add("A", 2).Image());
  // Only the file's length grows; the directory and the entry A stay as built. 40000 blocks are
  // more than a library's block numbers reach, so the step takes 32767.
  std::filesystem::resize_file(m.drive_a / "PRODUCT.LIB", 40000u * 512);
  // Enough room for the 32767 blocks, so that the limit on the size is what is tested and not a
  // full disk.
  m.SetFreeBlocks(40000);
  EXPECT_FALSE(m.Run());
  EXPECT_EQ(m.op.LibraryBlocks, 32767);
  EXPECT_EQ(m.Target().size(), 32767u * 512);
  EXPECT_EQ(Extents(m.Target()), (std::vector<Extent>{{"A", 6, 8}}));
}

TEST(LibraryStepTest, LaterStepGrowsTheTargetAndMerges) {
  StepMachine m;
  m.op.FirstLibraryStep = false;
  m.PutSource(LibraryBuilder().Add("OLD", 9).Add("NEW", 4).Image());
  m.PutTarget(LibraryBuilder().Add("OLD", 2).FileBlocks(8).Image());
  EXPECT_FALSE(m.Run());
  EXPECT_EQ(m.op.LibraryBlocks, 4);
  EXPECT_EQ(m.Screen(), "");
  const std::string target = m.Target();
  EXPECT_EQ(target.size(), 12u * 512);
  EXPECT_EQ(Extents(target), (std::vector<Extent>{{"OLD", 6, 8}, {"NEW", 8, 12}}));
  EXPECT_EQ(BlocksOf(target, 8, 12), EntryData("NEW", 4));
  // The journal takes the reservation and the merge in one batch: its
  // records are flushed, then its seal.
  EXPECT_EQ(m.observed.Count(FileEvent::kFlush, std::string(kTargetPath) + "|J"), 2);
}

TEST(LibraryStepTest, LaterStepEndsTheOperation) {
  const std::string all_present = LibraryBuilder().Add("OLD", 9).Image();
  const std::string one_new = LibraryBuilder().Add("NEW", 9).Image();
  const std::string target = LibraryBuilder().Add("OLD", 2).FileBlocks(8).Image();
  struct Case {
    const char* what;
    // Null means that no library is put on the source diskette.
    const std::string* source;
    std::uint64_t free_blocks;
    bool path_line;  // the target path on a line of its own first
    int message;     // of the error line, 0 for none
  } cases[] = {
      {"nothing to add: no message", &all_present, 100, false, 0},
      {"no source library: the count shows the code", nullptr, 100, false, 10},
      {"no room for the reservation", &one_new, 0, true, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StepMachine m;
    m.op.FirstLibraryStep = false;
    if (c.source) m.PutSource(*c.source);
    m.PutTarget(target);
    m.SetFreeBlocks(c.free_blocks);
    EXPECT_TRUE(m.Run());
    Expect expected(m.messages);
    if (c.path_line) expected.T("PRODUCT.LIB").Nl();
    if (c.message != 0) expected.Error(m.messages[c.message]);
    EXPECT_EQ(Visible(m.Screen()), Visible(expected.str()));
    // The step ended the operation, yet the old library must be the same byte for byte, also where
    // making room for NEW had been tried.
    EXPECT_TRUE(m.Target() == target);
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

// The distribution lies in the target directory: the source library is the
// target's own file. Neither step changes it, asks anything or ends the
// operation, and a first step counts as having made the target.
TEST(LibraryStepTest, AStepWhoseSourceIsTheTargetItselfChangesNothing) {
  const std::string library = LibraryBuilder().Add("A", 2).Add("B", 3).FileBlocks(14).Image();
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first step" : "later step");
    StepMachine m;
    m.PutSource(library);
    m.LinkTargetToSource();
    m.op.FirstLibraryStep = first;
    m.keyboard.Type("y");  // a yes for a replacement question that must not come
    EXPECT_FALSE(m.Run());
    EXPECT_FALSE(m.op.FirstLibraryStep);
    EXPECT_EQ(m.Screen(), "");
    EXPECT_EQ(m.keyboard.Remaining(), 1u);
    EXPECT_TRUE(m.Source() == library);
    EXPECT_EQ(m.observed.Count(FileEvent::kWrite, kTargetPath), 0);
    EXPECT_EQ(m.observed.Count(FileEvent::kDelete, kTargetPath), 0);
    EXPECT_FALSE(std::filesystem::exists(m.drive_c / ".PRODUCT.LIB.qel-journal"));
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

// A first step that found the target to be its source leaves a target that
// a later diskette's library grows as usual.
TEST(LibraryStepTest, ALaterDisketteGrowsALibraryThatWasItsOwnSource) {
  // The first step returns early but clears the first-step flag. Were it left set, the library of
  // the second diskette would be taken for a first one, and a new target made from it would
  // replace A and B.
  LibraryMachine m(2);
  const std::string first = LibraryBuilder().Add("A", 2).Add("B", 3).Image();
  m.PutSource(first);
  m.LinkTargetToSource();
  test::WriteHostFile(m.diskettes[1] / "PRODUCT.LIB", LibraryBuilder().Add("C", 4).Image());
  StepFields op;
  RunScript(m,
            {{kKindDiskette, 0, MakeLString<12>("DISK 1"), 0},
             {kKindBothChoices, 0, MakeLString<12>("PRODUCT.LIB"), 0},
             {kKindDiskette, 0, MakeLString<12>("DISK 2"), 0},
             {kKindBothChoices, 0, MakeLString<12>("PRODUCT.LIB"), 0}},
            op);

  // One past the last of the four records: the walk reached its end without the operation being
  // ended.
  EXPECT_EQ(m.state.StepIndex, 4);
  const std::string target = m.Target();
  // The first library ends at block 11, and the 4 blocks of C follow it.
  EXPECT_EQ(Extents(target), (std::vector<Extent>{{"A", 6, 8}, {"B", 8, 11}, {"C", 11, 15}}));
  EXPECT_EQ(BlocksOf(target, 6, 11), BlocksOf(first, 6, 11));
  EXPECT_EQ(BlocksOf(target, 11, 15), EntryData("C", 4));
  Expect expected(m.messages);
  expected.Header().Nl().M(42).T("  PRODUCT.LIB").M(80).Nl();
  expected.Header().Nl().M(42).T("  PRODUCT.LIB").M(80).Nl();
  EXPECT_EQ(Visible(m.Screen()), Visible(expected.str()));
}

TEST(LibraryStepTest, TwoDiskettesThroughTheStepExecutor) {
  // The second library repeats an entry of the first in another case, b and B. Names match without
  // regard to case, so the later B is passed over and only C is added.
  LibraryMachine m(2);
  test::WriteHostFile(m.diskettes[0] / "ONE.DAT", "one");
  m.PutSource(LibraryBuilder().Add("A", 2).Add("b", 3).Image());
  test::WriteHostFile(m.diskettes[1] / "PRODUCT.LIB",
                      LibraryBuilder().Add("B", 3).Add("C", 4).Image());
  StepFields op;
  RunScript(m,
            {{kKindDiskette, 0, MakeLString<12>("DISK 1"), 0},
             {kKindBothChoices, 0, MakeLString<12>("ONE.DAT"), 0},
             {kKindBothChoices, 0, MakeLString<12>("PRODUCT.LIB"), 0},
             {kKindDiskette, 0, MakeLString<12>("DISK 2"), 0},
             {kKindBothChoices, 0, MakeLString<12>("PRODUCT.LIB"), 0}},
            op);

  EXPECT_EQ(m.state.StepIndex, 5);
  EXPECT_FALSE(op.FirstLibraryStep);
  const std::string target = m.Target();
  EXPECT_EQ(Extents(target), (std::vector<Extent>{{"A", 6, 8}, {"B", 8, 11}, {"C", 11, 15}}));
  EXPECT_EQ(target.size(), 15u * 512) << "grown by the 4 blocks of C from the end of B";
  EXPECT_EQ(BlocksOf(target, 6, 8), EntryData("A", 2));
  EXPECT_EQ(BlocksOf(target, 8, 11), EntryData("b", 3)) << "the first diskette's B";
  EXPECT_EQ(BlocksOf(target, 11, 15), EntryData("C", 4));
  EXPECT_EQ(test::ReadHostFile(m.drive_c / "ONE.DAT"), "one");
  Expect expected(m.messages);
  expected.Header().Nl().M(42).T("   ONE.DAT").Nl();
  // No header here, because no diskette change comes between the two files; the line end is the
  // one InstallStep writes before each file.
  expected.Nl().M(42).T("  PRODUCT.LIB").M(80).Nl();
  expected.Header().Nl().M(42).T("  PRODUCT.LIB").M(80).Nl();
  EXPECT_EQ(Visible(m.Screen()), Visible(expected.str()));
  EXPECT_TRUE(m.observed.OpenFiles().empty());
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// A later library step whose reservation or merge fails at any write of the
// target library leaves the library as it was before the step, or as the
// step finishes it; never with a directory that describes missing data.
TEST(LibraryStepTest, AFailingWriteInALaterStepPutsTheLibraryBack) {
  const std::string before = LibraryBuilder().Add("A", 3).Add("B", 4).FileBlocks(20).Image();
  const std::string source = LibraryBuilder().Add("B", 4).Add("C", 25).Add("D", 2).Image();
  auto run = [&](int failing_write) {
    auto m = std::make_unique<StepMachine>();
    m->op.FirstLibraryStep = false;
    m->PutSource(source);
    m->PutTarget(before);
    m->FailWrite(failing_write, kTargetPath);
    m->Run();
    return m;
  };
  const std::string finished = run(0)->Target();
  ASSERT_EQ(Extents(finished),
            (std::vector<Extent>{{"A", 6, 9}, {"B", 9, 13}, {"C", 13, 38}, {"D", 38, 40}}));
  int failures = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing write " + std::to_string(n));
    ASSERT_LT(n, 1000);
    auto m = run(n);
    if (m->observed.Count(FileEvent::kWrite, kTargetPath) < n) {
      EXPECT_EQ(m->Target(), finished);
      break;
    }
    ++failures;
    static_cast<void>(RecoverLibrary(m->state, kTargetPath));
    EXPECT_EQ(m->Target(), before);
    EXPECT_FALSE(std::filesystem::exists(m->drive_c / ".PRODUCT.LIB.qel-journal"));
  }
  EXPECT_GT(failures, 5);
}

// A power cut at any write, flush, removal or rename of a later library
// step, losing any combination of the writes since each file's last
// flush: the library opened by the next run is as it was before the step
// or as the step finishes it, byte for byte.
TEST(LibraryStepTest, APowerCutInALaterStepLeavesTheOldOrTheNewLibrary) {
  const std::string before = LibraryBuilder().Add("A", 3).Add("B", 4).FileBlocks(20).Image();
  const std::string source = LibraryBuilder().Add("B", 4).Add("C", 25).Add("D", 2).Image();
  std::string finished;
  {
    StepMachine m;
    m.op.FirstLibraryStep = false;
    m.PutSource(source);
    m.PutTarget(before);
    m.Run();
    finished = m.Target();
  }
  for (const auto& [pattern, survivors] : test::PowerCutFileSystem::Patterns()) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(pattern + ", cut at call " + std::to_string(n));
      ASSERT_LT(n, 1000);
      auto m = std::make_unique<StepMachine>();
      m->op.FirstLibraryStep = false;
      m->PutSource(source);
      m->PutTarget(before);
      m->power.CutAt(n, survivors);
      try {
        m->Run();
      } catch (const test::Killed&) {
      }
      const bool cut = m->power.Cut();
      m->power.CutAt(0, nullptr);
      m->libraries.Disturbed();
      EXPECT_TRUE(RecoverLibrary(m->NextRun(), kTargetPath));
      EXPECT_TRUE(m->Target() == before || m->Target() == finished);
      EXPECT_FALSE(std::filesystem::exists(m->drive_c / ".PRODUCT.LIB.qel-journal"));
      if (!cut) {
        EXPECT_EQ(m->Target(), finished);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace qel
