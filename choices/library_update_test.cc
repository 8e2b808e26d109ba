#include "choices/library_update.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "library/library_change.h"
#include "library/library_file.h"
#include "shell/core/exits.h"
#include "shell/top/operation_driver.h"
#include "tests/library_fixtures.h"
#include "tests/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::DirectoryOf;
using test::Expect;
using test::FaultyFileSystem;
using test::FileEvent;
using test::LibraryBuilder;
using test::TestMachine;
using test::Visible;

// Drives A (the diskettes) and C (the target, whose root becomes the target
// directory), the utility running over the test machine's chain: the
// observation link records every call, the fault link can fail the n-th
// read or write.
struct UpdateMachine : TestMachine {
  UpdateMachine() {
    a = MapDrive('A');
    c = MapDrive('C');
    Start('A');
    SetMessages(test::DefaultMessages());
  }
  // Choice 3 through the operation driver: source A, target C, the root of
  // C as the target directory, then keys for the choice itself.
  void Run(const std::string& keys) {
    state.MenuChoice = '3';
    keyboard.Type("a\rc\r\r" + keys);
    RunOperation(state);
  }
  void PutSource(const std::string& image) { test::WriteHostFile(a / "PRODUCT.LIB", image); }
  void PutTarget(const std::string& image) { test::WriteHostFile(c / "PRODUCT.LIB", image); }
  std::string Target() const { return test::ReadHostFile(c / "PRODUCT.LIB"); }
  bool JournalLeft() const { return fs::exists(c / ".PRODUCT.LIB.qel-journal"); }
  const std::string& Screen() const { return screen.output; }
  // Opens and creations of the libraries and the journal.
  int LibraryOpens() const {
    int n = 0;
    for (const FileEvent& e : observed.events) {
      n += (e.kind == FileEvent::kOpen || e.kind == FileEvent::kCreate) &&
           e.path.find("PRODUCT.") != std::string::npos;
    }
    return n;
  }

  fs::path a;
  fs::path c;
};

// The image with block 0 holding another banner.
std::string WithBanner(std::string image, const std::string& banner) {
  std::uint8_t block[512];
  BuildBannerBlock(banner, block);
  image.replace(0, 512, reinterpret_cast<const char*>(block), 512);
  return image;
}

// The installed library: A (6 to 8), B (8 to 11).
LibraryBuilder Installed() { return LibraryBuilder().Add("A", 2).Add("B", 3); }
// A diskette library holding B (in lower case, so the same name) and a new
// entry N of 4 blocks.
LibraryBuilder Diskette() { return LibraryBuilder().Add("b", 3).Add("N", 4); }
// The installed library once the diskette is merged.
std::string Merged() { return LibraryBuilder().Add("A", 2).Add("B", 3).Add("N", 4).Image(); }
// The installed library with room reserved for N but no new entry.
std::string Reserved() { return Installed().FileBlocks(15).Image(); }

// The screens up to the choice's own: the explanation, A, C and the empty
// directory.
Expect& Start(Expect& e) {
  e.Header().M(50).Nl().Nl();
  for (int n = 51; n <= 55; ++n) e.M(n).Nl();
  e.Nl().M(30).Nl().Nl().M(31).Nl().Nl().M(32).T("A").Nl();
  e.Nl().M(33).Nl().Nl().M(34).Nl().Nl().M(35).T("C").Nl();
  return e.Header().Nl().M(66).Nl().Nl().M(67).Nl().Nl().M(68).Nl().T("C:\\").Nl();
}
Expect& Prompt(Expect& e) { return e.Header().M(85).T(" A:").Nl().M(86).Nl(); }
Expect& Question(Expect& e, int message, char key) { return e.M(message).T(" ").M(20).C(key).Nl(); }
Expect& Warning(Expect& e, char key) {
  e.Nl().Bell().M(87).Nl().M(88).Nl().M(89);
  return Question(e, 90, key);
}
Expect& Progress(Expect& e) { return e.M(56).T("  PRODUCT.LIB").M(80).Nl(); }
Expect& Completion(Expect& e) { return e.Header().M(71).Nl().Nl().M(73).Nl(); }

TEST(LibraryUpdate, OneDiskette) {
  const std::string other_banner = "OTHER LIBRARY";
  // 76 entries: one more would bring the directory to 77, which the count
  // refuses.
  LibraryBuilder crowded;
  for (int i = 0; i < 76; ++i) crowded.Add("E" + std::to_string(i), 1);
  struct Case {
    const char* what;
    std::string source;  // empty: no library on the diskette
    std::string target;  // empty: no library in the target directory
    std::string keys;
    std::function<void(Expect&)> screen;  // after the prompt of the choice
    bool completed;                       // the completion screen follows
    std::string after;                    // the target afterwards
    bool opens_nothing = false;           // no library or journal is opened
  };
  const std::string installed = Installed().Image();
  const Case cases[] = {
      {"Esc at the prompt", Diskette().Image(), installed, "xq\x1b", [](Expect& e) { e.Nl(); },
       false, installed, true},
      {"no library on the diskette", "", installed, "\r\x1b",
       [](Expect& e) { e.T("PRODUCT.LIB").Nl().DosError(10); }, false, installed},
      {"no library in the target", Diskette().Image(), "", "\r\x1b",
       [](Expect& e) { e.Nl().T("PRODUCT.LIB").Nl().DosError(10); }, false, ""},
      {"nothing to add", LibraryBuilder().Add("a", 7).Image(), installed, "\r\r",
       [](Expect& e) { e.Nl(); }, true, installed},
      {"equal banners: the progress line follows the prompt", Diskette().Image(), installed,
       "\rn\r", [](Expect& e) { Question(Progress(e.Nl()).Nl(), 91, 'n'); }, true, Merged()},
      {"another banner, answered no", WithBanner(Diskette().Image(), other_banner), installed,
       "\rn\r", [](Expect& e) { Warning(e.Nl(), 'n'); }, true, Reserved()},
      {"another banner, answered yes", WithBanner(Diskette().Image(), other_banner), installed,
       "\ryN\r", [](Expect& e) { Question(Progress(Warning(e.Nl(), 'y').Header()).Nl(), 91, 'N'); },
       true, Merged()},
      {"a directory that would become full", Diskette().Image(), crowded.Image(), "\r\x1b\r",
       [](Expect& e) { e.Nl().DosError(16); }, true, crowded.Image()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateMachine m;
    if (!c.source.empty()) m.PutSource(c.source);
    if (!c.target.empty()) m.PutTarget(c.target);
    m.Run(c.keys);
    Expect e(m.messages);
    Prompt(Start(e));
    c.screen(e);
    if (c.completed) Completion(e);
    EXPECT_EQ(Visible(m.Screen()), Visible(e));
    EXPECT_EQ(m.keyboard.Remaining(), 0u);
    EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
    EXPECT_EQ(fs::exists(m.c / "PRODUCT.LIB"), !c.target.empty());
    if (!c.after.empty()) {
      EXPECT_TRUE(m.Target() == c.after);
      EXPECT_EQ(DirectoryOf(m.Target()).Header.FileBlocks, DirectoryOf(c.after).Header.FileBlocks);
    }
    EXPECT_FALSE(m.JournalLeft());
    EXPECT_TRUE(m.observed.OpenFiles().empty());
    if (c.opens_nothing) {
      EXPECT_EQ(m.LibraryOpens(), 0);
    }
  }
}

// The diskette's library is the installed library's own file (the source
// drive leads to the target directory; here a hard link): it is never
// merged into itself, nothing is written, and the completion screen follows
// as for a diskette that adds nothing.
TEST(LibraryUpdate, ALibraryThatIsItsOwnSourceIsLeftAsItIs) {
  UpdateMachine m;
  const std::string installed = Installed().Image();
  m.PutSource(installed);
  fs::create_hard_link(m.a / "PRODUCT.LIB", m.c / "PRODUCT.LIB");
  m.Run("\r\r");
  Expect e(m.messages);
  Prompt(Start(e)).Nl();
  Completion(e);
  EXPECT_EQ(Visible(m.Screen()), Visible(e));
  EXPECT_EQ(m.keyboard.Remaining(), 0u);
  EXPECT_TRUE(m.Target() == installed);
  EXPECT_EQ(m.observed.Count(FileEvent::kWrite, "PRODUCT.LIB"), 0);
  EXPECT_EQ(m.observed.Count(FileEvent::kRead, "PRODUCT.LIB"), 0) << "not even counted";
  EXPECT_FALSE(m.JournalLeft());
}

TEST(LibraryUpdate, TooLittleRoomEndsTheChoiceWithTheLibraryAsItWas) {
  UpdateMachine m;
  m.PutSource(Diskette().Image());
  const std::string installed = Installed().Image();
  m.PutTarget(installed);
  // N needs blocks 11 to 15; the file ends at 11 and the drive is full.
  m.faults.free_bytes = 0;
  m.Run("\r\x1b");
  Expect e(m.messages);
  Prompt(Start(e)).Nl().T("PRODUCT.LIB").Nl().Error(m.messages[14]);
  EXPECT_EQ(Visible(m.Screen()), Visible(e));
  EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
  EXPECT_TRUE(m.Target() == installed);
  EXPECT_FALSE(m.JournalLeft());
}

TEST(LibraryUpdate, ALibraryNameTooLongForTheSourcePathIsNotFound) {
  // The source path holds the drive, ":" and at most 13 characters. A longer
  // name is never cut into the name of some other file (here the 8.3 cut
  // would find LONGNAME.LIB on both drives).
  struct Case {
    std::string name;
    bool merged;
  } cases[] = {{"LONGNAME.LIBX", true}, {"LONGNAME.LIBXY", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateMachine m;
    auto texts = test::DefaultMessages();
    texts[1] = c.name;
    m.SetMessages(texts);
    test::WriteHostFile(m.a / "LONGNAME.LIB", Diskette().Image());
    test::WriteHostFile(m.c / "LONGNAME.LIB", Installed().Image());
    m.Run(c.merged ? "\rn\r" : "\r\x1b");
    Expect e(m.messages);
    Prompt(Start(e));
    if (c.merged) {
      Completion(Question(e.Nl().M(56).T("  ").T(c.name).M(80).Nl().Nl(), 91, 'n'));
    } else {
      e.T(c.name).Nl().DosError(10);
    }
    EXPECT_EQ(Visible(m.Screen()), Visible(e));
    EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
    EXPECT_TRUE(test::ReadHostFile(m.c / "LONGNAME.LIB") ==
                (c.merged ? Merged() : Installed().Image()));
  }
}

TEST(LibraryUpdate, TwoDiskettesMergeIntoTheSameLibrary) {
  UpdateMachine m;
  // Drive A is a changer: the operator puts the second diskette in while
  // the prompt is shown the second time.
  const fs::path disk2 = m.MapDrive('A', "2");
  m.PutSource(Diskette().Image());
  // The second diskette holds N again (larger: the installed N stays) and
  // M, and has another banner.
  test::WriteHostFile(disk2 / "PRODUCT.LIB",
                      WithBanner(LibraryBuilder().Add("N", 9).Add("M", 2).Image(), "NEXT"));
  m.PutTarget(Installed().Image());
  bool changed = false;
  m.keyboard.BeforeRead([&](int) {
    const std::string prompt = m.messages[86] + "\r\n";
    std::size_t prompts = 0;
    for (std::size_t at = m.Screen().find(prompt); at != std::string::npos;
         at = m.Screen().find(prompt, at + 1)) {
      ++prompts;
    }
    if (prompts == 2 && !changed) {
      m.files.ChangeMedia();
      changed = true;
    }
  });
  m.Run("\rY\ryn\r");
  Expect e(m.messages);
  Question(Progress(Prompt(Start(e)).Nl()).Nl(), 91, 'Y');
  Question(Progress(Warning(Prompt(e).Nl(), 'y').Header()).Nl(), 91, 'n');
  Completion(e);
  EXPECT_EQ(Visible(m.Screen()), Visible(e));
  EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
  EXPECT_TRUE(m.Target() ==
              LibraryBuilder().Add("A", 2).Add("B", 3).Add("N", 4).Add("M", 2).Image());
  EXPECT_EQ(m.state.SourceLibraryPath.view(), "A:PRODUCT.LIB");
  EXPECT_FALSE(m.JournalLeft());
}

// A read or write that fails during the merge puts the library back as it
// was before the diskette, also the entries that were complete and the
// reserved length; question 91 is asked all the same.
TEST(LibraryUpdate, AFailingReadOrWriteInTheMergePutsTheLibraryBack) {
  // Two new entries, N1 and N2. The diskette library is read for the count
  // (1), the banner (2) and the merge's header (3), then N1's data (4) and
  // N2's data (5). The installed library is written for the reservation
  // (1, 2), then N1's data and the directory (3, 4), N2's data and the
  // directory (5, 6). The service layer reports every failed transfer as
  // code 19 (message 15).
  struct Case {
    const char* what;
    int source_read;   // the diskette library read that fails, or 0
    int target_write;  // the installed library write that moves nothing, or 0
  } cases[] = {
      {"the first data read", 4, 0},      {"the second entry's data read", 5, 0},
      {"the first data write", 0, 3},     {"the second entry's data write", 0, 5},
      {"the last directory write", 0, 6},
  };
  const std::string installed = Installed().Image();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateMachine m;
    m.PutSource(LibraryBuilder().Add("N1", 3).Add("N2", 25).Image());
    m.PutTarget(installed);
    if (c.source_read != 0) {
      m.faults.CountOnly("A:PRODUCT.LIB");
      m.faults.FaultAt(c.source_read);
    } else {
      m.FailWrite(c.target_write, "PRODUCT.LIB");
    }
    m.Run("\r\x1bn\r");
    Expect e(m.messages);
    Completion(Question(Progress(Prompt(Start(e)).Nl()).DosError(15).Nl(), 91, 'n'));
    EXPECT_EQ(Visible(m.Screen()), Visible(e));
    EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
    if (c.source_read != 0) {
      EXPECT_TRUE(m.faults.Struck());
    }
    EXPECT_TRUE(m.Target() == installed);
    EXPECT_FALSE(m.JournalLeft());
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

// Whatever read or write of the libraries fails, the library afterwards is
// as it was, as the operator's "no" to question 90 leaves it (a failing
// banner read counts as another banner), or completely merged.
TEST(LibraryUpdate, AFailureAtAnyReadOrWriteLeavesNoPartialMerge) {
  const std::string installed = Installed().Image();
  const std::string source = LibraryBuilder().Add("N1", 3).Add("N2", 25).Image();
  const std::string merged =
      LibraryBuilder().Add("A", 2).Add("B", 3).Add("N1", 3).Add("N2", 25).Image();
  const std::string reserved = Installed().FileBlocks(39).Image();
  for (const FaultyFileSystem::Fault fault :
       {FaultyFileSystem::Fault::kFail, FaultyFileSystem::Fault::kShort}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)) + " at call " +
                   std::to_string(n));
      UpdateMachine m;
      m.PutSource(source);
      m.PutTarget(installed);
      m.faults.CountOnly("PRODUCT.LIB");
      m.faults.FaultAt(n, fault);
      m.Run("\r");  // then Esc for every error, question and the completion
      const std::string now = m.Target();
      EXPECT_TRUE(now == installed || now == reserved || now == merged);
      EXPECT_FALSE(m.JournalLeft());
      EXPECT_TRUE(m.observed.OpenFiles().empty());
      if (!m.faults.Struck()) {
        EXPECT_TRUE(now == merged) << "the run without a fault";
        break;
      }
    }
  }
}

// A run killed at any read or write of the libraries or the journal: the
// library reopened is as it was or completely merged, and the next run of
// the choice puts back what was cut short before it looks at the library.
TEST(LibraryUpdate, ARunKilledAtAnyReadOrWriteIsPutBackByTheNextRun) {
  const std::string installed = Installed().Image();
  const std::string merged =
      LibraryBuilder().Add("A", 2).Add("B", 3).Add("N1", 3).Add("N2", 25).Image();
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    UpdateMachine m;
    m.PutSource(LibraryBuilder().Add("N1", 3).Add("N2", 25).Image());
    m.PutTarget(installed);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      m.faults.CountOnly("PRODUCT.");
      m.faults.FaultAt(n, FaultyFileSystem::Fault::kCrash);
      m.Run("\r");
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const bool killed = WEXITSTATUS(status) == FaultyFileSystem::kCrashExitCode;
    if (!killed) {
      EXPECT_TRUE(m.Target() == merged) << "the run finished";
      EXPECT_FALSE(m.JournalLeft());
      break;
    }
    // The next run: a library put back gets both entries again, a merged
    // one has nothing to add.
    m.Run("\r");
    EXPECT_TRUE(m.Target() == merged);
    EXPECT_FALSE(m.JournalLeft());
    EXPECT_EQ(m.Screen().find(m.messages[8]), std::string::npos) << Visible(m.Screen());
  }
}

// A power cut at any write, flush, removal or rename of choice 3, losing
// any combination of the writes since each file's last flush: the library
// that the next run opens is as it was or completely merged, byte for
// byte, and that run finishes the merge.
TEST(LibraryUpdate, APowerCutAnywhereLeavesTheOldOrTheMergedLibrary) {
  const std::string installed = Installed().Image();
  const std::string merged =
      LibraryBuilder().Add("A", 2).Add("B", 3).Add("N1", 3).Add("N2", 25).Image();
  for (const auto& [pattern, survivors] : test::PowerCutFileSystem::Patterns()) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(pattern + ", cut at call " + std::to_string(n));
      ASSERT_LT(n, 1000);
      UpdateMachine m;
      m.PutSource(LibraryBuilder().Add("N1", 3).Add("N2", 25).Image());
      m.PutTarget(installed);
      m.power.CutAt(n, survivors);
      try {
        m.Run("\r");
      } catch (const test::Killed&) {
      }
      const bool cut = m.power.Cut();
      m.power.CutAt(0, nullptr);
      m.libraries.Disturbed();
      if (!cut) {
        EXPECT_TRUE(m.Target() == merged) << "the run finished";
        EXPECT_FALSE(m.JournalLeft());
        break;
      }
      UtilityState& next = m.NextRun();
      EXPECT_TRUE(RecoverLibrary(next, "PRODUCT.LIB"));
      EXPECT_TRUE(m.Target() == installed || m.Target() == merged);
      EXPECT_FALSE(m.JournalLeft());
      m.screen.output.clear();
      m.Run("\r");
      EXPECT_TRUE(m.Target() == merged);
      EXPECT_FALSE(m.JournalLeft());
      EXPECT_EQ(m.Screen().find(m.messages[8]), std::string::npos) << Visible(m.Screen());
    }
  }
}

// The journal of a merge holds the directory and the free blocks it may
// write over, not the data it adds: a drive with room for the grown
// library and 8 blocks more takes the merge (the journal's header; the
// hashes of the header area as the reservation and each of the two
// entries will leave it, all known before the reservation writes; the
// directory saved; and the seal of that one batch); one block less is
// refused, with the library as it was. The merge flushes the library once
// and the journal twice: its one batch's records, then its seal.
TEST(LibraryUpdate, AMergeNeedsAFewBlocksOfJournalRoomNotItsSize) {
  const std::string installed = Installed().Image();
  const std::string merged =
      LibraryBuilder().Add("A", 2).Add("B", 3).Add("N1", 3).Add("N2", 25).Image();
  ASSERT_EQ(merged.size(), 39u * 512);
  for (const int spare : {8, 7}) {
    SCOPED_TRACE(spare);
    UpdateMachine m;
    m.PutSource(LibraryBuilder().Add("N1", 3).Add("N2", 25).Image());
    m.PutTarget(installed);
    m.files.SetCapacity('C', (39 + spare) * 512);
    m.Run("\r");
    EXPECT_TRUE(m.Target() == (spare == 8 ? merged : installed));
    EXPECT_FALSE(m.JournalLeft());
    EXPECT_EQ(m.Screen().find(m.messages[15]) != std::string::npos, spare < 8);
    if (spare == 8) {
      EXPECT_EQ(m.observed.Count(FileEvent::kFlush, "PRODUCT.LIB"), 1);
      EXPECT_EQ(m.observed.Count(FileEvent::kFlush, "PRODUCT.LIB|J"), 2);
    }
  }
}

// A diskette changed while the warning waits: the merge finds no room for
// an entry the count did not know of. What it added stays, and the
// operator is told.
TEST(LibraryUpdate, AMergeThatRunsOutOfRoomKeepsWhatItAdded) {
  UpdateMachine m;
  m.PutSource(WithBanner(LibraryBuilder().Add("N1", 2).Image(), "OTHER"));
  m.PutTarget(Installed().Image());
  m.keyboard.BeforeRead([&](int) {
    if (m.Screen().ends_with(m.messages[90] + " " + m.messages[20])) {
      m.PutSource(WithBanner(LibraryBuilder().Add("N1", 2).Add("N2", 5).Image(), "OTHER"));
    }
  });
  m.Run("\ry\x1bn\r");
  Expect e(m.messages);
  Progress(Warning(Prompt(Start(e)).Nl(), 'y').Header()).DosError(19).Nl();
  Completion(Question(e, 91, 'n'));
  EXPECT_EQ(Visible(m.Screen()), Visible(e));
  EXPECT_EQ(m.state.DosError, kNoFreeGap);
  EXPECT_TRUE(m.Target() == LibraryBuilder().Add("A", 2).Add("B", 3).Add("N1", 2).Image());
  EXPECT_FALSE(m.JournalLeft());
}

TEST(LibraryUpdate, SameLibraryBannerComparesTheLengthAndTheCharactersUpToIt) {
  // Block 0 of each library: a length byte, then the characters.
  const auto block = [](std::uint8_t length, const std::string& text) {
    std::string b(512, '\0');
    b[0] = static_cast<char>(length);
    b.replace(1, text.size(), text);
    return b;
  };
  struct Case {
    const char* what;
    std::string source;
    std::string target;
    bool same;
  } cases[] = {
      {"equal", block(4, "ABCD"), block(4, "ABCD"), true},
      {"differing after the length", block(2, "ABxx"), block(2, "AByy"), true},
      {"another length", block(3, "ABCD"), block(4, "ABCD"), false},
      {"another character", block(4, "ABCD"), block(4, "ABCE"), false},
      {"letter case counts", block(4, "ABCD"), block(4, "abcd"), false},
      {"both empty", block(0, "x"), block(0, "y"), true},
      {"a damaged length: the 80 positions", block(200, std::string(80, 'z') + "1"),
       block(200, std::string(80, 'z') + "2"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateMachine m;
    m.state.SourceLibraryPath.assign("A:PRODUCT.LIB");
    m.state.TargetLibraryPath.assign("C:PRODUCT.LIB");
    m.PutSource(c.source + std::string(5 * 512, '\0'));
    m.PutTarget(c.target);
    EXPECT_EQ(SameLibraryBanner(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath),
              c.same);
    EXPECT_EQ(m.Screen(), "");
  }

  // A library that cannot be read: its path, the error, and false.
  UpdateMachine m;
  m.state.SourceLibraryPath.assign("A:PRODUCT.LIB");
  m.state.TargetLibraryPath.assign("C:PRODUCT.LIB");
  m.PutSource(block(4, "ABCD"));
  m.PutTarget("");
  m.keyboard.Type("\x1b");
  EXPECT_FALSE(SameLibraryBanner(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath));
  EXPECT_EQ(Visible(m.Screen()), Visible(Expect(m.messages).T("C:PRODUCT.LIB").Nl().DosError(15)));
}

}  // namespace
}  // namespace qel
