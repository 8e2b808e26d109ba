#include "install/file_copy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shell/core/console_helpers.h"
#include "tests/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::Expect;
using test::ReadHostFile;
using test::Visible;

using test::CallSet;
using test::HostCall;
using test::WriteHostFile;
using Fault = test::FaultyFileSystem::Fault;

// Bytes that differ from block to block, so a block out of place shows.
std::string Content(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 512) & 0xff);
  return s;
}

class CopyDistributionFileTest : public ::testing::Test {
 public:
  CopyDistributionFileTest() {
    drive_a = m.MapDrive('A');
    drive_c = m.MapDrive('C');
    m.Start('C');
    m.SetMessages();
    state.SourceDrive = 'A';
    state.ActionLabel.assign(m.messages[42]);
  }
  void TearDown() override {
    EXPECT_TRUE(m.observed.OpenFiles().empty()) << "a file was left open";
  }

  // A source file with a modification time long past, to the second.
  void Source(const std::string& name, const std::string& bytes) {
    WriteHostFile(drive_a / name, bytes);
    fs::last_write_time(drive_a / name, old_time);
  }
  void Copy(std::string_view name) {
    state.StepIndex = 3;
    state.ScriptTable[3] = ScriptEntry{0, 0, MakeLString<12>(name), 0};
    CopyDistributionFile(state, state.ScriptTable[state.StepIndex]);
  }
  Expect Progress(std::string_view name) const {
    Expect e(m.messages);
    e.M(42).T("   ").T(name).Nl();
    return e;
  }
  const std::string& Screen() const { return m.screen.output; }
  // The names in a host directory.
  static std::set<std::string> HostNames(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(directory)) names.insert(e.path().filename());
    return names;
  }
  // The size of every write that moved bytes, in order.
  std::vector<int> Writes() const {
    std::vector<int> sizes;
    for (const test::FileEvent& e : m.observed.events) {
      if (e.kind == test::FileEvent::kWrite && e.bytes > 0)
        sizes.push_back(static_cast<int>(e.bytes));
    }
    return sizes;
  }

  test::TestMachine m;
  UtilityState& state = m.state;
  fs::path drive_a;
  fs::path drive_c;
  const fs::file_time_type old_time = std::chrono::floor<std::chrono::seconds>(
      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
};

TEST_F(CopyDistributionFileTest, CopiesInPiecesOfTwentyBlocksWithTheSourcesTime) {
  struct Case {
    std::size_t size;
    std::vector<int> writes;  // bytes per append that moves any
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {20 * 512, {10240}},
      {20 * 512 + 100, {10240, 100}},
      {45 * 512 + 100, {10240, 10240, 2660}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    m.screen.output.clear();
    m.observed.events.clear();
    const std::string name = "F" + std::to_string(c.size) + ".DAT";
    Source(name, Content(c.size));

    Copy(name);
    EXPECT_EQ(Visible(Screen()), Visible(Progress(name)));
    EXPECT_EQ(ReadHostFile(drive_c / name), Content(c.size));
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(drive_c / name)),
              old_time);
    EXPECT_EQ(Writes(), c.writes);
    EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
  }
}

TEST_F(CopyDistributionFileTest, AMissingFileIsOneLineAndNoWait) {
  Copy("GONE.DAT");
  const std::string expected = Expect(m.messages).T("A:GONE.DAT").M(26).Nl();
  EXPECT_EQ(Visible(Screen()), Visible(expected));
  EXPECT_EQ(m.observed.Count(test::FileEvent::kOpen, "A:GONE.DAT"), 2);
  EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
  EXPECT_FALSE(fs::exists(drive_c / "GONE.DAT"));
}

TEST_F(CopyDistributionFileTest, ASecondOpenAttemptThatFindsTheFileCopiesIt) {
  Source("LATE.DAT", Content(700));
  m.faults.FaultAt(1, Fault::kFail, CallSet(HostCall::kOpen), host::kFileNotFound);
  Copy("LATE.DAT");
  EXPECT_EQ(Visible(Screen()), Visible(Progress("LATE.DAT")));
  EXPECT_EQ(ReadHostFile(drive_c / "LATE.DAT"), Content(700));
}

TEST_F(CopyDistributionFileTest, AFailureBeforeTheTargetIsCreatedCopiesNothing) {
  struct Case {
    const char* what;
    void (*arrange)(CopyDistributionFileTest& t);
    int message;
  };
  const Case cases[] = {
      // Files are always opened for writing too.
      {"read-only source",
       [](CopyDistributionFileTest& t) {
         fs::permissions(t.drive_a / "ONE.DAT", fs::perms::owner_write, fs::perm_options::remove);
       },
       19},
      {"length unknown",
       [](CopyDistributionFileTest& t) {
         t.m.faults.CountOnly("A:ONE.DAT");
         t.m.faults.FaultFrom(1, Fault::kFail, CallSet(HostCall::kSeek));
       },
       17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    m.faults.FaultAt(0);
    fs::remove(drive_a / "ONE.DAT");
    Source("ONE.DAT", Content(600));
    c.arrange(*this);

    Copy("ONE.DAT");
    EXPECT_EQ(Visible(Screen()), Visible(Expect(m.messages).DosError(c.message)));
    EXPECT_FALSE(fs::exists(drive_c / "ONE.DAT"));
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

TEST_F(CopyDistributionFileTest, ATargetThatCannotBeCreatedIsReported) {
  Source("ONE.DAT", Content(600));
  WriteHostFile(drive_c / "ONE.DAT", "kept");
  fs::permissions(drive_c / "ONE.DAT", fs::perms::owner_write, fs::perm_options::remove);
  Copy("ONE.DAT");
  EXPECT_EQ(Visible(Screen()), Visible(Expect(m.messages).DosError(19)));
  EXPECT_EQ(ReadHostFile(drive_c / "ONE.DAT"), "kept");
}

// A file of the script under a name that earlier versions gave their
// temporaries is a file like any other: it is installed, and a file of
// such a name beside it stays as it was.
TEST_F(CopyDistributionFileTest, AFileNamedAsAnEarlierTemporaryIsInstalled) {
  fs::create_directories(drive_a / "S");
  fs::create_directories(drive_c / "S");
  WriteHostFile(drive_c / "QELNEW.$$$", "the user's");
  for (const std::string name : {"QELCOPY.$$$", "S\\QELNEW.$$$", "QELCOPY.$$"}) {
    SCOPED_TRACE(name);
    std::string host = name;
    std::replace(host.begin(), host.end(), '\\', '/');
    Source(host, Content(700));
    WriteHostFile(drive_c / host, "installed");
    m.screen.output.clear();
    Copy(name);
    EXPECT_EQ(Visible(Screen()), Visible(Expect(m.messages).M(42).T("   ").T(name).Nl()));
    EXPECT_EQ(ReadHostFile(drive_c / host), Content(700));
    EXPECT_EQ(ReadHostFile(drive_c / "QELNEW.$$$"), "the user's");
  }
}

TEST_F(CopyDistributionFileTest, TooLittleFreeSpaceWarnsAndTheCopyGoesOn) {
  struct Case {
    const char* what;
    std::uint64_t capacity;
    std::size_t size;
    bool warning;
  };
  const Case cases[] = {
      {"7 free blocks, 1-block file", 7 * 512, 512, true},
      {"8 free blocks, 8-block file", 8 * 512, 8 * 512, false},
      {"9 free blocks and a part, 9-block file", 9 * 512 + 100, 9 * 512, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    fs::remove(drive_c / "ONE.DAT");
    m.files.SetCapacity('C', c.capacity);
    Source("ONE.DAT", Content(c.size));

    Copy("ONE.DAT");
    Expect expected(m.messages);
    if (c.warning) expected.DosError(14);
    expected.T(Progress("ONE.DAT").str());
    EXPECT_EQ(Visible(Screen()), Visible(expected));
    EXPECT_EQ(ReadHostFile(drive_c / "ONE.DAT"), Content(c.size));
  }
}

// The low-space warning waits for Esc, and the operator may change the
// target meanwhile: whether the installed file can be replaced is asked
// after the warning, so the copy goes by the target as it is then.
TEST_F(CopyDistributionFileTest, WhatTheOperatorChangesDuringTheLowSpaceWarningCounts) {
  struct Case {
    const char* what;
    void (*arrange)(const fs::path& installed);
    void (*during_warning)(const fs::path& installed);
    bool copied;
  };
  const Case cases[] = {
      {"a read-only file made writable",
       [](const fs::path& p) {
         WriteHostFile(p, "kept");
         fs::permissions(p, fs::perms::owner_write, fs::perm_options::remove);
       },
       [](const fs::path& p) { fs::permissions(p, fs::perms::owner_write, fs::perm_options::add); },
       true},
      {"a directory of that name taken away", [](const fs::path& p) { fs::create_directory(p); },
       [](const fs::path& p) { fs::remove(p); }, true},
      {"a drive that was not ready made ready",
       [](const fs::path& p) { fs::rename(p.parent_path(), p.parent_path().string() + "-away"); },
       [](const fs::path& p) { fs::rename(p.parent_path().string() + "-away", p.parent_path()); },
       true},
      {"a file made read-only", [](const fs::path& p) { WriteHostFile(p, "kept"); },
       [](const fs::path& p) {
         fs::permissions(p, fs::perms::owner_write, fs::perm_options::remove);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    const fs::path installed = drive_c / "ONE.DAT";
    if (fs::exists(installed)) fs::permissions(installed, fs::perms::owner_all);
    fs::remove_all(installed);
    m.files.SetCapacity('C', 7 * 512);
    Source("ONE.DAT", Content(600));
    c.arrange(installed);
    bool changed = false;
    m.keyboard.BeforeRead([&](int) {
      if (!changed) c.during_warning(installed);
      changed = true;
    });

    Copy("ONE.DAT");
    m.keyboard.BeforeRead([](int) {});
    EXPECT_TRUE(changed) << "the warning waited for a key";
    Expect expected(m.messages);
    expected.DosError(14);
    if (c.copied) {
      expected.T(Progress("ONE.DAT").str());
    } else {
      expected.DosError(MessageForDosError(kAccessDenied));
    }
    EXPECT_EQ(Visible(Screen()), Visible(expected));
    EXPECT_EQ(ReadHostFile(installed), c.copied ? Content(600) : "kept");
  }
}

// A disk that fills part way ends the copy with a short write: the
// installed file stays as it was (here: there was none), and the partial
// copy is not left behind under any name.
TEST_F(CopyDistributionFileTest, ADiskThatFillsEndsTheCopyWithAShortWrite) {
  struct Case {
    const char* what;
    std::uint64_t capacity;
    std::size_t size;
    bool warning;
  };
  const Case cases[] = {
      // The free blocks equal the whole blocks; the remainder does not fit.
      {"remainder does not fit", 10 * 512, 10 * 512 + 100, false},
      {"second piece does not fit", 30 * 512, 45 * 512 + 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    fs::remove(drive_c / "BIG.DAT");
    m.files.SetCapacity('C', c.capacity);
    Source("BIG.DAT", Content(c.size));

    Copy("BIG.DAT");
    Expect expected(m.messages);
    if (c.warning) expected.DosError(14);
    expected.T(Progress("BIG.DAT").str()).DosError(15);
    EXPECT_EQ(Visible(Screen()), Visible(expected));
    EXPECT_FALSE(fs::exists(drive_c / "BIG.DAT")) << "no partial file under the file's name";
    EXPECT_EQ(HostNames(drive_c), std::set<std::string>{}) << "nor under another";
  }
}

// The free-space test comes before anything is written, so the space of a
// file about to be replaced does not count as free: the warning follows
// from the free blocks alone. A drive with room for the new file beside
// the old one makes the copy beside it, the old file staying in place
// until the copy is complete; one with room for it only in the old one's
// place rewrites the old file in place, as the copy always did, whose
// room then counts.
TEST_F(CopyDistributionFileTest, AnExistingTargetIsReplacedAndItsSpaceIsNotCountedFree) {
  struct Case {
    const char* what;
    std::uint64_t capacity;
    bool warning;
    bool replaced;
  } cases[] = {
      {"20 blocks: the new file fits only in the old one's space", 20 * 512, true, true},
      {"22 blocks: room for both", 22 * 512, false, true},
      {"11 blocks: not even in the old one's space", 11 * 512, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    m.files.SetCapacity('C', c.capacity);
    WriteHostFile(drive_c / "ONE.DAT", std::string(10 * 512, 'x'));
    Source("ONE.DAT", Content(12 * 512));
    Copy("ONE.DAT");
    Expect expected(m.messages);
    if (c.warning) expected.DosError(14);
    expected.T(Progress("ONE.DAT").str());
    if (!c.replaced) expected.DosError(15);
    EXPECT_EQ(Visible(Screen()), Visible(expected));
    // Rewritten in place, what fits of the new file has been written.
    EXPECT_EQ(ReadHostFile(drive_c / "ONE.DAT"),
              c.replaced ? Content(12 * 512) : Content(12 * 512).substr(0, 11 * 512));
    EXPECT_EQ(HostNames(drive_c), std::set<std::string>{"ONE.DAT"});
  }
}

// A reinstall into a directory that its user may not add names to (0555),
// the installed file writable, rewrites the installed file in place, as
// the copy always did: no temporary can be made beside it, and the new
// file takes the old one's place with the source's date and time.
TEST_F(CopyDistributionFileTest, AReinstallIntoADirectoryThatTakesNoNewNamesRewritesInPlace) {
  Source("ONE.DAT", Content(30 * 512 + 7));
  fs::permissions(drive_a / "ONE.DAT", fs::perms::all);
  WriteHostFile(drive_c / "ONE.DAT", "old");
  fs::permissions(drive_c / "ONE.DAT", fs::perms::all);
  // The user's own file, whose date the copy may set.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((drive_c / "ONE.DAT").c_str(), test::kUnprivilegedId, test::kUnprivilegedId),
              0);
  }
  fs::permissions(drive_c, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
  fs::permissions(drive_a, fs::perms::all);
  test::OpenToEveryone(drive_c);
  const std::string result = test::AsUnprivilegedUser([&]() -> std::string {
    Copy("ONE.DAT");
    if (Screen() != Progress("ONE.DAT").str()) return "the screen: " + Visible(Screen());
    if (ReadHostFile(drive_c / "ONE.DAT") != Content(30 * 512 + 7)) return "not rewritten";
    if (fs::last_write_time(drive_c / "ONE.DAT") != old_time) return "not the source's time";
    if (HostNames(drive_c) != std::set<std::string>{"ONE.DAT"}) return "a name was added";
    return "";
  });
  EXPECT_EQ(result, "");
  fs::permissions(drive_c, fs::perms::owner_all, fs::perm_options::add);
}

TEST_F(CopyDistributionFileTest, AFailingReadLeavesNoPartialFileAndClosesBoth) {
  Source("BIG.DAT", Content(45 * 512));
  m.faults.FaultAt(2, Fault::kFail, CallSet(HostCall::kRead));
  Copy("BIG.DAT");
  const std::string expected = Progress("BIG.DAT").DosError(15).str();
  EXPECT_EQ(Visible(Screen()), Visible(expected));
  EXPECT_EQ(HostNames(drive_c), std::set<std::string>{});
}

TEST_F(CopyDistributionFileTest, AFailingCloseOfTheSourceIsShownAndTheTargetStillClosed) {
  Source("ONE.DAT", Content(1500));
  m.faults.CountOnly("A:ONE.DAT");
  m.faults.FaultAt(1, Fault::kAfter, CallSet(HostCall::kClose), host::kInvalidHandle);
  Copy("ONE.DAT");
  const std::string expected = Progress("ONE.DAT").DosError(12).str();
  EXPECT_EQ(Visible(Screen()), Visible(expected));
  EXPECT_EQ(ReadHostFile(drive_c / "ONE.DAT"), Content(1500));
}

// A file copied over an installed one is replaced whole or not at all:
// whichever host call of the copy fails (in each way a call can fail) or
// is the one at which the run is killed, the installed file is afterwards
// the old one or the new one, whole; a copy that did not replace it shows
// an error display, and a run killed part way leaves at most its
// temporary, which the next copy takes away.
TEST_F(CopyDistributionFileTest, AnInstalledFileIsTheOldOneOrTheNewOneWhole) {
  const std::string old_file = std::string(3 * 512 + 7, 'o');
  const std::string new_file = Content(45 * 512 + 100);
  int struck_runs = 0;
  for (const Fault fault :
       {Fault::kFail, Fault::kShort, Fault::kNothing, Fault::kAfter, Fault::kKill}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)) + " at call " +
                   std::to_string(n));
      ASSERT_LT(n, 200);
      m.screen.output.clear();
      WriteHostFile(drive_c / "ONE.DAT", old_file);
      Source("ONE.DAT", new_file);
      m.faults.FaultAt(n, fault, test::kEveryCall);
      bool killed = false;
      try {
        Copy("ONE.DAT");
      } catch (const test::Killed&) {
        killed = true;
      }
      const bool struck = m.faults.Struck();
      m.faults.FaultAt(0);
      const std::string now = ReadHostFile(drive_c / "ONE.DAT");
      EXPECT_TRUE(now == old_file || now == new_file) << now.size() << " bytes";
      if (!struck) {
        EXPECT_EQ(now, new_file);
        break;
      }
      ++struck_runs;
      if (killed) {
        // The process is gone; its handles with it.
        for (const auto& [handle, path] : std::map(m.observed.OpenFiles()))
          m.observed.Close(handle);
        m.screen.output.clear();
        Copy("ONE.DAT");
        EXPECT_EQ(ReadHostFile(drive_c / "ONE.DAT"), new_file) << "the next run";
      } else if (now != new_file) {
        EXPECT_NE(Screen().find(m.messages[8]), std::string::npos) << Visible(Screen());
      }
      EXPECT_EQ(HostNames(drive_c), std::set<std::string>{"ONE.DAT"});
    }
  }
  EXPECT_GT(struck_runs, 50);
}

// The operator copied the diskettes into the target directory, or reaches
// it by another drive letter: the source is the target's own file. Creating
// the target would empty it; instead it stays as it is, and the progress
// line is all that is shown.
TEST_F(CopyDistributionFileTest, ASourceThatIsTheTargetItselfStaysInPlace) {
  m.files.AddMedium('B', drive_c.string());  // drive B is drive C's directory
  fs::create_directories(drive_c / "INST");
  struct Case {
    const char* what;
    char source_drive;
    const char* target_directory;  // C's current directory
    void (*arrange)(CopyDistributionFileTest& t);
  } cases[] = {
      {"a hard link to the source", 'A', "",
       [](CopyDistributionFileTest& t) {
         t.Source("ONE.DAT", Content(3000));
         fs::create_hard_link(t.drive_a / "ONE.DAT", t.drive_c / "ONE.DAT");
       }},
      {"two drive letters on one directory", 'B', "",
       [](CopyDistributionFileTest& t) {
         WriteHostFile(t.drive_c / "ONE.DAT", Content(3000));
         fs::last_write_time(t.drive_c / "ONE.DAT", t.old_time);
       }},
      {"a link in the target directory", 'B', "INST",
       [](CopyDistributionFileTest& t) {
         WriteHostFile(t.drive_c / "ONE.DAT", Content(3000));
         fs::last_write_time(t.drive_c / "ONE.DAT", t.old_time);
         fs::create_symlink("../ONE.DAT", t.drive_c / "INST" / "ONE.DAT");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    m.observed.events.clear();
    fs::remove(drive_a / "ONE.DAT");
    fs::remove(drive_c / "ONE.DAT");
    fs::remove(drive_c / "INST" / "ONE.DAT");
    c.arrange(*this);
    state.SourceDrive = c.source_drive;
    ASSERT_EQ(m.files.ChangeDirectory(std::string("C:\\") + c.target_directory), host::kOk);

    Copy("ONE.DAT");
    EXPECT_EQ(Visible(Screen()), Visible(Progress("ONE.DAT")));
    EXPECT_EQ(ReadHostFile(drive_c / "ONE.DAT"), Content(3000));
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(drive_c / "ONE.DAT")),
              old_time);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
  }
}

// Block counts beyond 32767 are counted unsigned: a 17 MiB file (34816
// blocks) is copied whole, in its pieces, without a warning on a drive
// whose free space is beyond what DSKFREE can report.
TEST_F(CopyDistributionFileTest, ASeventeenMegabyteFileIsCopiedWholeAndExactly) {
  const std::size_t size = std::size_t{17} << 20;
  const std::string content = Content(size);
  Source("BIG.DAT", content);
  Copy("BIG.DAT");
  EXPECT_EQ(Visible(Screen()), Visible(Progress("BIG.DAT")));
  const std::string copy = ReadHostFile(drive_c / "BIG.DAT");
  ASSERT_EQ(copy.size(), size);
  EXPECT_TRUE(copy == content) << "the copy differs from the source";
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(drive_c / "BIG.DAT")),
            old_time);
  ASSERT_EQ(Writes().size(), 1741u);  // 1740 pieces of 20 blocks, then 16 blocks
  EXPECT_EQ(Writes().back(), 16 * 512);
  EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
}

// The largest block count the length gives stands for that many blocks or
// more; such a file cannot be told from a longer one and would be copied
// short. It is refused before any target exists. One block less is copied
// whole.
TEST_F(CopyDistributionFileTest, AFileTheBlockCountsCannotDescribeIsRefusedWithoutATarget) {
  struct Case {
    const char* what;
    std::uint64_t size;
    bool copied;
  } cases[] = {
      {"65534 whole blocks and 511 bytes", 65534u * 512 + 511, true},
      {"65535 whole blocks", 65535u * 512, false},
      {"65536 whole blocks and 100 bytes", 65536u * 512 + 100, false},
      {"beyond 32-bit lengths", (std::uint64_t{5} << 30) + 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    m.observed.events.clear();
    fs::remove(drive_c / "HUGE.DAT");
    Source("HUGE.DAT", "");
    fs::resize_file(drive_a / "HUGE.DAT", c.size);  // sparse
    fs::last_write_time(drive_a / "HUGE.DAT", old_time);

    Copy("HUGE.DAT");
    if (c.copied) {
      EXPECT_EQ(Visible(Screen()), Visible(Progress("HUGE.DAT")));
      ASSERT_EQ(fs::file_size(drive_c / "HUGE.DAT"), c.size);
      EXPECT_TRUE(ReadHostFile(drive_c / "HUGE.DAT") == std::string(c.size, '\0'));
    } else {
      EXPECT_EQ(Visible(Screen()), Visible(Expect(m.messages).DosError(15)));
      EXPECT_FALSE(fs::exists(drive_c / "HUGE.DAT")) << "no partial file";
      EXPECT_TRUE(Writes().empty());
    }
  }
  fs::remove(drive_c / "HUGE.DAT");
  fs::remove(drive_a / "HUGE.DAT");
}

// Names come from the script file: whatever they hold, a copy stays on the
// source and target drives, at most at their roots.
TEST_F(CopyDistributionFileTest, NamesWithDirectoriesStayInsideTheDrives) {
  fs::create_directories(drive_a / "SUB");
  fs::create_directories(drive_c / "INST");
  ASSERT_EQ(m.files.ChangeDirectory("A:\\SUB"), host::kOk);
  ASSERT_EQ(m.files.ChangeDirectory("C:\\INST"), host::kOk);
  WriteHostFile(drive_a / "X", "inside");
  WriteHostFile(m.root.path() / "X", "outside");

  Copy("..\\..\\X");
  EXPECT_EQ(Visible(Screen()), Visible(Progress("..\\..\\X")));
  EXPECT_EQ(ReadHostFile(drive_c / "X"), "inside");
  EXPECT_EQ(ReadHostFile(m.root.path() / "X"), "outside");
}

TEST_F(CopyDistributionFileTest, ANameWithADriveIsNoFileOfTheSourceDrive) {
  WriteHostFile(drive_c / "EVIL", "target drive file");
  Copy("C:EVIL");
  const std::string expected = Expect(m.messages).T("A:C:EVIL").M(26).Nl();
  EXPECT_EQ(Visible(Screen()), Visible(expected));
  EXPECT_EQ(ReadHostFile(drive_c / "EVIL"), "target drive file");
}

}  // namespace
}  // namespace qel
