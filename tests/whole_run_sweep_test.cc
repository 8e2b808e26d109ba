// Whole runs of choices 1, 3 and 4 through the operation driver, with a
// fault of every kind, a kill, or a power cut at every host call: after the
// next opening every installed file is the old one or the new one whole,
// the library the old one or the new one byte for byte, nothing temporary
// is left, and a run that did not carry out the whole change has shown an
// error display (or changed nothing and shown no completion screen).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "library/library_change.h"
#include "shell/top/operation_driver.h"
#include "tests/distribution_fixture.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::LibraryBuilder;
using test::TestMachine;
using test::Visible;
using Fault = test::FaultyFileSystem::Fault;

// One installed file: its name on C, what it holds before the run (none:
// absent) and after a complete run.
struct Installed {
  std::string name;
  std::optional<std::string> before;
  std::string after;
  // A further state that counts as the old one: choice 3's library with the
  // length reserved and no entry added, as a diskette whose banner differs
  // (or cannot be read) leaves it when the operator declines; or the
  // library as the first of two library steps completes it.
  std::optional<std::string> also = std::nullopt;
};

struct Scenario {
  const char* what;
  char choice;
  std::string keys;  // after the drive and directory prompts
  // The target directory typed after C:\ ("" the root), and whether it is
  // there before the run (else the run makes it).
  std::string directory;
  bool directory_there;
  // The files before the run: on drive A's first diskette, its second
  // (labelled "DISK 2") and drive C.
  std::function<void(const fs::path& a, const fs::path& a2, const fs::path& c)> put;
  std::vector<Installed> files;  // the library PRODUCT.LIB among them
};

// Drive A a changer of two diskettes ("DISK 1" in the drive, "DISK 2"),
// drive C, the start on A; choice runs from A into the root of C.
struct RunMachine : TestMachine {
  RunMachine() {
    a = MapDrive('A', "1");
    a2 = MapDrive('A', "2");
    test::WriteHostFile(a / ".volume-label", "DISK 1\n");
    test::WriteHostFile(a2 / ".volume-label", "DISK 2\n");
    root_c = c = MapDrive('C');
    Start('A');
    SetMessages();
  }
  // Puts the scenario's files in place; c becomes its target directory.
  void Put(const Scenario& sc) {
    c = root_c / sc.directory;
    if (sc.directory_there) fs::create_directories(c);
    const fs::path staged = sc.directory_there ? c : root_c / "staged";
    fs::create_directories(staged);
    sc.put(a, a2, staged);
    if (!sc.directory_there) {
      // What the scenario would find in the directory goes nowhere.
      fs::remove_all(staged);
    }
  }
  // The choice with its keys; true when the run was cut off (killed or a
  // power cut).
  bool Run(const Scenario& sc) {
    state.MenuChoice = sc.choice;
    keyboard.Type("a\rc\r" + sc.directory + "\r" + sc.keys);
    try {
      RunOperation(state);
    } catch (const test::Killed&) {
      return true;
    }
    return false;
  }
  // The next run's opening of the library, which puts back a change cut
  // short.
  void Reopen(const Scenario& sc) {
    NextRun();
    const std::string library =
        "C:\\" + (sc.directory.empty() ? std::string() : sc.directory + "\\") + "PRODUCT.LIB";
    static_cast<void>(RecoverLibrary(state, library));
  }
  std::optional<std::string> File(const std::string& name) const {
    if (!fs::exists(c / name)) return std::nullopt;
    return test::ReadHostFile(c / name);
  }
  // Host names on C besides the installed files.
  std::vector<std::string> Others(const Scenario& sc) const {
    std::vector<std::string> names;
    if (!fs::exists(c)) return names;
    for (const auto& e : fs::directory_iterator(c)) {
      const std::string name = e.path().filename().string();
      bool known = false;
      for (const Installed& f : sc.files) known = known || f.name == name;
      if (!known) names.push_back(name);
    }
    return names;
  }
  fs::path a, a2, c, root_c;
};

const std::string kOldProgram = std::string(3 * 512 + 11, 'o');
std::string NewProgram() { return test::EntryData("PROG", 45) + "tail"; }

std::vector<Scenario> Scenarios() {
  const std::string old_library = LibraryBuilder().Add("OLD", 3).Add("B", 4).Image();
  const std::string source = LibraryBuilder().Add("X", 2).Add("Y", 25).Image();
  const std::string installed = LibraryBuilder().Add("A", 2).Add("B", 3).Image();
  const std::string update = LibraryBuilder().Add("N1", 3).Add("N2", 25).Image();
  const std::string library4 =
      LibraryBuilder().Add("A", 5).Add("OLD1", 3).Add("B", 25).Add("OLD2", 4).Image();
  const std::string driver = LibraryBuilder().Add("OLD1", 2).Add("OLD2", 22).Image();
  return {
      {"choice 1 over an installed file and library",
       '1',
       "y\r",
       "",
       true,
       [=](const fs::path& a, const fs::path&, const fs::path& c) {
         test::WriteHostFile(a / "INSTALL.SCR", test::ScriptRecord(0, "PROG.EXE") +
                                                    test::ScriptRecord(0, "PRODUCT.LIB") +
                                                    test::ScriptRecord(0, "DATA.DAT"));
         test::WriteHostFile(a / "PROG.EXE", NewProgram());
         test::WriteHostFile(a / "PRODUCT.LIB", source);
         test::WriteHostFile(a / "DATA.DAT", "data");
         test::WriteHostFile(c / "PROG.EXE", kOldProgram);
         test::WriteHostFile(c / "PRODUCT.LIB", old_library);
       },
       {{"PROG.EXE", kOldProgram, NewProgram()},
        {"PRODUCT.LIB", old_library, ""},
        {"DATA.DAT", std::nullopt, "data"}}},
      {"choice 1 with a later library step from a second diskette",
       '1',
       "y\r",
       "",
       true,
       [=](const fs::path& a, const fs::path& a2, const fs::path& c) {
         const std::string script =
             test::ScriptRecord(2, "DISK 1") + test::ScriptRecord(0, "PROG.EXE") +
             test::ScriptRecord(0, "PRODUCT.LIB") + test::ScriptRecord(2, "DISK 2") +
             test::ScriptRecord(0, "PRODUCT.LIB");
         test::WriteHostFile(a / "INSTALL.SCR", script);
         test::WriteHostFile(a2 / "INSTALL.SCR", script);
         test::WriteHostFile(a / "PROG.EXE", NewProgram());
         test::WriteHostFile(a / "PRODUCT.LIB", source);
         test::WriteHostFile(a2 / "PRODUCT.LIB", update);
         test::WriteHostFile(c / "PROG.EXE", kOldProgram);
         test::WriteHostFile(c / "PRODUCT.LIB", old_library);
       },
       {{"PROG.EXE", kOldProgram, NewProgram()}, {"PRODUCT.LIB", old_library, ""}}},
      {"choice 3",
       '3',
       "\r",
       "",
       true,
       [=](const fs::path& a, const fs::path&, const fs::path& c) {
         test::WriteHostFile(a / "PRODUCT.LIB", update);
         test::WriteHostFile(c / "PRODUCT.LIB", installed);
       },
       {{"PRODUCT.LIB", installed, "",
         LibraryBuilder().Add("A", 2).Add("B", 3).FileBlocks(39).Image()}}},
      {"choice 4",
       '4',
       "\rYY\r",
       "",
       true,
       [=](const fs::path& a, const fs::path&, const fs::path& c) {
         test::WriteHostFile(a / "NEW.DRV", driver);
         test::WriteHostFile(c / "PRODUCT.LIB", library4);
       },
       {{"PRODUCT.LIB", library4, ""}}},
  };
}

// The scenario into the directory C:\directory, there before the run or
// made by it (a new directory holds none of the scenario's files before).
Scenario Into(Scenario sc, std::string directory, bool there) {
  sc.directory = std::move(directory);
  sc.directory_there = there;
  // The keys answer a question to replace a library that a run cut short
  // leaves; without one, the completion screen takes no other key.
  if (!there) {
    for (Installed& f : sc.files) f.before = std::nullopt;
  }
  return sc;
}

// The files after a complete run.
Scenario Completed(Scenario sc) {
  RunMachine m;
  m.Put(sc);
  EXPECT_FALSE(m.Run(sc));
  for (Installed& f : sc.files) f.after = m.File(f.name).value_or("<missing>");
  EXPECT_TRUE(m.Others(sc).empty());
  return sc;
}

// What one run left, checked against the old and the new state; returns
// whether every file is the new one.
bool CheckAfter(RunMachine& m, const Scenario& sc, bool cut) {
  m.Reopen(sc);
  bool all_new = true;
  bool all_old = true;
  for (const Installed& f : sc.files) {
    const std::optional<std::string> now = m.File(f.name);
    const bool is_new = now && *now == f.after;
    const bool is_old = now == f.before || (f.also && now == f.also);
    EXPECT_TRUE(is_new || is_old) << f.name << ": " << (now ? now->size() : 0) << " bytes";
    all_new = all_new && is_new;
    all_old = all_old && is_old;
  }
  EXPECT_FALSE(LibraryChangeActive(m.state));
  if (!cut) {
    EXPECT_EQ(m.Others(sc), std::vector<std::string>{}) << "nothing temporary is left";
    const std::string& screen = m.screen.output;
    const bool error_shown = screen.find(m.messages[8]) != std::string::npos;
    const bool completed =
        screen.find(m.messages[68 + (sc.choice - '0')] + "\r\n") != std::string::npos;
    if (!all_new) {
      EXPECT_TRUE(error_shown || (all_old && !completed)) << Visible(screen);
    }
  }
  return all_new;
}

// After a cut: the next complete run carries the change out and clears up.
void ExpectTheNextRunCompletes(RunMachine& m, const Scenario& sc) {
  m.NextRun();
  m.keyboard.Drop();
  m.screen.output.clear();
  EXPECT_FALSE(m.Run(sc));
  for (const Installed& f : sc.files) {
    EXPECT_TRUE(m.File(f.name) == f.after) << f.name << "\n" << Visible(m.screen.output);
  }
  EXPECT_EQ(m.Others(sc), std::vector<std::string>{});
}

// Every fault kind, then a kill, at every host call of one scenario's run.
void SweepFaults(const Scenario& plain) {
  const Scenario sc = Completed(plain);
  for (const Fault fault :
       {Fault::kFail, Fault::kShort, Fault::kNothing, Fault::kAfter, Fault::kKill}) {
    int struck_runs = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(sc.what) + ", fault " + std::to_string(static_cast<int>(fault)) +
                   " at call " + std::to_string(n));
      ASSERT_LT(n, 3000);
      RunMachine m;
      m.Put(sc);
      // A volume label that cannot be read is a diskette the operator is
      // asked for again, not a failure of a change; the keys of the run
      // would answer the wrong prompts.
      m.faults.FaultAt(n, fault, test::kEveryCall & ~test::CallSet(test::HostCall::kLabel));
      const bool killed = m.Run(sc);
      const bool struck = m.faults.Struck();
      m.faults.FaultAt(0);
      const bool all_new = CheckAfter(m, sc, killed);
      if (!struck) {
        EXPECT_TRUE(all_new) << "the run without a fault";
        break;
      }
      ++struck_runs;
      if (killed) ExpectTheNextRunCompletes(m, sc);
    }
    EXPECT_GT(struck_runs, 20) << sc.what;
  }
}

TEST(WholeRunSweep, ChoiceOneWithAFaultOrAKillAtEveryHostCall) { SweepFaults(Scenarios()[0]); }
// Choice 1 with two library steps: the library as the first step leaves
// it is a state of its own, complete and durable.
Scenario TwoLibrarySteps() {
  Scenario sc = Scenarios()[1];
  sc.files[1].also = Completed(Scenarios()[0]).files[1].after;
  return sc;
}

TEST(WholeRunSweep, ChoiceOneWithTwoLibraryStepsWithAFaultOrAKillAtEveryHostCall) {
  SweepFaults(TwoLibrarySteps());
}
TEST(WholeRunSweep, ChoiceThreeWithAFaultOrAKillAtEveryHostCall) { SweepFaults(Scenarios()[2]); }
TEST(WholeRunSweep, ChoiceFourWithAFaultOrAKillAtEveryHostCall) { SweepFaults(Scenarios()[3]); }

// A power cut at every call of choice 1 that changes a file or a
// directory, with the usual combinations of the writes since each file's
// last flush lost, and every directory change not yet synced in its
// directory undone; and a cut right after a complete run, which must lose
// nothing its completion screen reported. patterns: which of the usual
// combinations (all of them when empty).
void SweepPowerCuts(const Scenario& plain, const std::vector<std::size_t>& patterns = {}) {
  const Scenario sc = Completed(plain);
  const auto all = test::PowerCutFileSystem::Patterns();
  for (std::size_t p = 0; p < all.size(); ++p) {
    if (!patterns.empty() && std::find(patterns.begin(), patterns.end(), p) == patterns.end()) {
      continue;
    }
    const auto& [pattern, survivors] = all[p];
    int cuts = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string("power cut at change ") + std::to_string(n) + ", " + pattern);
      ASSERT_LT(n, 1000);
      RunMachine m;
      m.Put(sc);
      m.power.CutAt(n, survivors);
      const bool cut = m.Run(sc);
      EXPECT_EQ(cut, m.power.Cut());
      m.power.CutAt(0, nullptr);
      if (!cut) {
        // The completion screen was shown: what it reports survives a cut.
        m.power.CutNow(survivors);
        EXPECT_TRUE(CheckAfter(m, sc, true)) << "the completed run's work is lost";
        break;
      }
      CheckAfter(m, sc, cut);
      ++cuts;
      ExpectTheNextRunCompletes(m, sc);
    }
    EXPECT_GT(cuts, 5) << pattern;
  }
}

TEST(WholeRunSweep, APowerCutAtEveryChangeOfChoiceOne) { SweepPowerCuts(Scenarios()[0]); }
// The first library step's new library is durable before the later step
// begins: a cut in the later step finds it whole.
TEST(WholeRunSweep, APowerCutAtEveryChangeOfChoiceOneWithTwoLibrarySteps) {
  SweepPowerCuts(TwoLibrarySteps());
}
// Into a new directory, whose own name lasts only once its parent is
// synced, and into an existing one below the root; choices 3 and 4 too.
// A few of the combinations each: the directory changes are the point.
TEST(WholeRunSweep, APowerCutAtEveryChangeOfChoiceOneIntoANewDirectory) {
  SweepPowerCuts(Into(Scenarios()[0], "NEW", false), {0, 1, 6});
}
TEST(WholeRunSweep, APowerCutAtEveryChangeOfChoiceOneIntoAnExistingDirectory) {
  SweepPowerCuts(Into(Scenarios()[0], "OLD", true), {0, 1, 6});
}
TEST(WholeRunSweep, APowerCutAtEveryChangeOfChoicesThreeAndFour) {
  SweepPowerCuts(Into(Scenarios()[2], "OLD", true), {0, 1, 6});
  SweepPowerCuts(Into(Scenarios()[3], "OLD", true), {0, 1, 6});
}

// A sync of a directory that fails, at each place the run syncs one (a new
// directory's parent, a new file's directory at its flush, a rename, a
// removal of a journal or a temporary): the run shows the error display of
// a write fault instead of its completion screen, or its work is durable
// all the same; after a cut every file is the old one or the new one.
void SweepFailedDirectorySyncs(const Scenario& plain) {
  const Scenario sc = Completed(plain);
  int failed_runs = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(std::string(sc.what) + ", directory sync " + std::to_string(n) + " fails");
    ASSERT_LT(n, 200);
    RunMachine m;
    m.Put(sc);
    m.power.FailDirectorySyncAt(n);
    EXPECT_FALSE(m.Run(sc));
    const bool failed = m.power.DirectorySyncFailed();
    m.power.FailDirectorySyncAt(0);
    const std::string screen = m.screen.output;
    const bool completed =
        screen.find(m.messages[68 + (sc.choice - '0')] + "\r\n") != std::string::npos;
    const bool error_shown = screen.find(m.messages[8]) != std::string::npos;
    m.power.CutNow(test::PowerCutFileSystem::Patterns()[0].second);
    const bool all_new = CheckAfter(m, sc, true);
    if (!failed) {
      EXPECT_TRUE(all_new);
      break;
    }
    ++failed_runs;
    // Nothing is reported done that did not last: a run whose work is not
    // all there after the cut has shown an error display (for a removal,
    // a rename or a new directory, the write fault in place of its
    // completion screen).
    EXPECT_TRUE(error_shown || all_new) << Visible(screen);
    if (!completed) {
      EXPECT_TRUE(error_shown) << Visible(screen);
    }
  }
  EXPECT_GT(failed_runs, 1) << sc.what;
}

TEST(WholeRunSweep, AFailedDirectorySyncIsAWriteFaultNotACompletion) {
  SweepFailedDirectorySyncs(Into(Scenarios()[0], "NEW", false));
  SweepFailedDirectorySyncs(Scenarios()[0]);
  SweepFailedDirectorySyncs(Scenarios()[2]);
  SweepFailedDirectorySyncs(Scenarios()[3]);
}

}  // namespace
}  // namespace qel
