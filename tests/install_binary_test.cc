// End-to-end tests of the installation choices through the built program:
// the operation's screens and prompts, the diskette prompt, the file copy
// with its errors, the reuse of the install script within a run, and the
// confinement of script names to the drives' roots. Drives are temporary
// host directories given with --drive; every screen is compared byte for
// byte with what the message table makes of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/distribution_fixture.h"
#include "tests/run_binary.h"
#include "tests/small_file_system.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

constexpr char kEscKey = '\x1b';
const std::string kEsc(1, kEscKey);
const std::string kF12("\0\x86", 2);  // changes the media; the utility never sees it

// The message that becomes the action label of an installation choice.
int ActionLabel(char choice) { return choice == '1' ? 42 : 49; }

class InstallBinaryTest : public ::testing::Test {
 protected:
  InstallBinaryTest() {
    a1_ = Medium("a1");
    c_ = Medium("c");
    WriteHostFile(a1_ / "QELMSG.MSG", BuildMessageFile(messages_));
    AddDrive('A', a1_);
    AddDrive('C', c_);
  }

  fs::path Medium(const std::string& name) {
    const fs::path p = dir_.path() / name;
    fs::create_directories(p);
    return p;
  }
  void AddDrive(char letter, const fs::path& path) {
    args_.push_back("--drive");
    args_.push_back(std::string(1, letter) + "=" + path.string());
  }
  void WriteScript(const fs::path& medium, const std::vector<std::string>& records) {
    std::string script;
    for (const std::string& r : records) script += r;
    WriteHostFile(medium / "INSTALL.SCR", script);
  }
  void Label(const fs::path& medium, const std::string& label) {
    WriteHostFile(medium / ".volume-label", label + "\n");
  }
  Args Arguments() const {
    Args a = args_;
    a.push_back("--start");
    a.push_back("A");
    return a;
  }
  RunResult Run(const std::string& keys) { return RunQelutil(Arguments(), keys, Dir()); }
  std::string Dir() const { return dir_.path().string(); }

  // Screen pieces, appended to e.
  Expect E() const { return Expect(messages_); }
  static void Startup(Expect& e) { e.Clear().Menu(); }
  // From the menu key to the end of the target directory prompt.
  static void Prompts(Expect& e, char choice, const std::string& directory, char source = 'A',
                      char target = 'C') {
    e.C(choice).Nl();
    e.Explanation(choice);
    e.SourcePrompt();
    e.C(source).Nl();
    e.TargetPrompt();
    e.C(target).Nl();
    e.PathPrompt(target);
    e.T(directory).Nl();
  }
  static std::string PromptKeys(char choice, const std::string& directory, char source = 'A',
                                char target = 'C') {
    return std::string{choice, '\r', source, '\r', target, '\r'} + directory + "\r";
  }
  static void Completion(Expect& e, char choice) {
    e.Header().M(69 + (choice - '1')).Nl().Nl().M(73).Nl();
  }
  // After an operation: the cleared screen and the menu.
  static void BackToMenu(Expect& e) { e.Clear().Menu(); }
  // The end of the input at the menu acts as Esc and ends the program.
  static void EndAtMenu(Expect& e) { e.Nl().Clear(); }
  static void Copied(Expect& e, char choice, const std::string& name) {
    e.Nl().M(ActionLabel(choice)).T("   ").T(name).Nl();
  }
  static void Missing(Expect& e, const std::string& path) { e.Nl().T(path).M(26).Nl(); }
  static void DiskettePrompt(Expect& e, const std::string& label) {
    e.Nl().M(27).T(" ").T(label).T(" ").M(28).T(" A").Nl().M(29).Nl();
  }

  TempDir dir_;
  std::array<std::string, 104> messages_ = DefaultMessages();
  fs::path a1_;  // the first medium of drive A, the start drive
  fs::path c_;   // drive C, the target
  Args args_;
};

// The screen, exit code 0, and on standard error nothing but err (the
// warnings of the start).
void ExpectScreen(const RunResult& r, const std::string& expected, const std::string& err = "") {
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.out, expected) << "got:\n" << Visible(r.out) << "\nexpected:\n" << Visible(expected);
}

// What standard error says of a --drive path that is missing at start.
std::string MissingMediumWarning(char letter, const fs::path& path) {
  return std::string("qelutil: warning: --drive ") + letter + "=" + path.string() +
         ": No such file or directory; drive " + letter + " is not ready until it is there\n";
}

// --- The operation's screens and prompts ---------------------------------

TEST_F(InstallBinaryTest, EachChoiceExplainsItselfAndEscAtTheSourcePromptEndsIt) {
  WriteScript(a1_, {});
  for (const char choice : {'1', '2', '3', '4'}) {
    SCOPED_TRACE(choice);
    Expect e = E();
    Startup(e);
    e.C(choice).Nl();
    e.Explanation(choice);
    e.SourcePrompt();
    e.Nl();  // Esc: no completion screen
    BackToMenu(e);
    EndAtMenu(e);
    ExpectScreen(Run(std::string{choice, '\r', kEscKey}), e);
  }
}

TEST_F(InstallBinaryTest, EscAtAnyPromptReturnsToTheMenuWithoutCompletion) {
  WriteScript(a1_, {ScriptRecord(0, "A.TXT")});
  WriteHostFile(a1_ / "A.TXT", "a");
  // Esc after the keys of a row.
  struct Row {
    const char* what;
    std::string keys;
    int answered;         // prompts answered before the Esc
    std::string pending;  // echoed at the last prompt before the Esc
  };
  const Row rows[] = {
      {"source drive", "1\r", 0, ""},
      {"source letter pending", "1\rA", 0, "A"},
      {"target drive", "1\rA\r", 1, ""},
      {"target directory", "1\rA\rC\rPR", 2, "PR"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Expect e = E();
    Startup(e);
    e.C('1').Nl();
    e.Explanation('1');
    e.SourcePrompt();
    if (row.answered >= 1) {
      e.C('A').Nl();
      e.TargetPrompt();
    }
    if (row.answered >= 2) {
      e.C('C').Nl();
      e.PathPrompt('C');
    }
    e.T(row.pending).Nl();
    BackToMenu(e);
    EndAtMenu(e);
    ExpectScreen(Run(row.keys + kEsc), e);
    EXPECT_FALSE(fs::exists(c_ / "PR"));
    EXPECT_FALSE(fs::exists(c_ / "A.TXT"));
  }
}

TEST_F(InstallBinaryTest, ADriveThatIsNotMappedOrNotReadyIsAskedForAgain) {
  WriteScript(a1_, {});
  AddDrive('B', dir_.path() / "no-such-medium");  // mapped, but its path is missing
  struct Row {
    bool target;
    char letter;
  };
  for (const Row row : {Row{false, 'Q'}, Row{false, 'B'}, Row{true, 'Q'}, Row{true, 'B'}}) {
    SCOPED_TRACE(std::string(row.target ? "target " : "source ") + row.letter);
    Expect e = E();
    Startup(e);
    e.C('1').Nl();
    e.Explanation('1');
    e.SourcePrompt();
    std::string keys = "1\r";
    if (row.target) {
      e.C('A').Nl();
      e.TargetPrompt();
      keys += "A\r";
    }
    // Message 13 and, after Esc, a fresh header and the same prompt: the
    // explanation is not shown again.
    e.C(row.letter).Nl().DosError(13).Header();
    row.target ? e.TargetPrompt() : e.SourcePrompt();
    e.Nl();
    BackToMenu(e);
    EndAtMenu(e);
    keys += std::string{row.letter, '\r', kEscKey, kEscKey};
    ExpectScreen(Run(keys), e, MissingMediumWarning('B', dir_.path() / "no-such-medium"));
  }
}

TEST_F(InstallBinaryTest, TheNextLoadLooksOnTheSourceDriveTypedEvenIfItWasNotReady) {
  WriteScript(a1_, {});
  AddDrive('B', dir_.path() / "no-such-medium");
  Expect e = E();
  Startup(e);
  e.C('1').Nl();
  e.Explanation('1');
  e.SourcePrompt();
  e.C('B').Nl().DosError(13).Header();
  e.SourcePrompt();
  e.Nl();
  BackToMenu(e);
  // The script is now looked for on drive B.
  e.C('1').Nl().T("B:INSTALL.SCR").Nl().DosError(10);
  BackToMenu(e);
  EndAtMenu(e);
  ExpectScreen(Run("1\rB\r" + kEsc + kEsc + "1\r" + kEsc), e,
               MissingMediumWarning('B', dir_.path() / "no-such-medium"));
}

TEST_F(InstallBinaryTest, TheTargetDirectoryIsCreatedOrFoundAndEntered) {
  WriteScript(a1_, {ScriptRecord(0, "A.TXT")});
  WriteHostFile(a1_ / "A.TXT", "payload");
  struct Row {
    const char* what;
    std::string typed;
    std::string echo;
    std::optional<std::string> existing;  // a directory made before the run
    std::string lands;                    // where A.TXT arrives, under C's root
  };
  const Row rows[] = {
      {"new directory", "prog", "PROG", std::nullopt, "PROG/A.TXT"},
      {"existing directory", "PROG", "PROG", "PROG", "PROG/A.TXT"},
      {"the last level of a path is created", "PROG\\SUB", "PROG\\SUB", "PROG", "PROG/SUB/A.TXT"},
      {"nothing typed: the root", "", "", std::nullopt, "A.TXT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(c_);
    fs::create_directories(c_);
    if (row.existing) WriteHostFile(c_ / *row.existing / "KEEP.ME", "kept");
    Expect e = E();
    Startup(e);
    Prompts(e, '1', row.echo);
    Copied(e, '1', "A.TXT");
    Completion(e, '1');
    BackToMenu(e);
    EndAtMenu(e);
    ExpectScreen(Run(PromptKeys('1', row.typed) + "\r"), e);
    EXPECT_EQ(ReadHostFile(c_ / row.lands), "payload");
    if (row.existing) {
      EXPECT_EQ(ReadHostFile(c_ / *row.existing / "KEEP.ME"), "kept");
    }
  }
}

TEST_F(InstallBinaryTest, ADirectoryWhoseParentIsMissingGivesPathNotFoundAndTheTargetPrompt) {
  WriteScript(a1_, {ScriptRecord(0, "A.TXT")});
  WriteHostFile(a1_ / "A.TXT", "payload");
  Expect e = E();
  Startup(e);
  Prompts(e, '1', "NO\\SUB");
  // Code 3 is message 11; then a cleared screen and the target drive prompt
  // alone, which leads on as before.
  e.DosError(11).Clear();
  e.TargetPrompt();
  e.C('C').Nl();
  e.PathPrompt('C');
  e.T("PROG").Nl();
  Copied(e, '1', "A.TXT");
  Completion(e, '1');
  BackToMenu(e);
  EndAtMenu(e);
  ExpectScreen(Run(PromptKeys('1', "NO\\SUB") + kEsc + "C\rPROG\r\r"), e);
  EXPECT_FALSE(fs::exists(c_ / "NO"));
  EXPECT_EQ(ReadHostFile(c_ / "PROG" / "A.TXT"), "payload");
}

TEST_F(InstallBinaryTest, TheCompletionScreenRingsForARefusedKeyAndDropsTheNext) {
  WriteScript(a1_, {});
  struct Row {
    std::string keys;
    std::string after;  // what the screen shows for them
  };
  const Row rows[] = {
      {"\r", ""},
      {"XYX\r", "\a\a"},  // a bell for X, Y dropped, a bell for X, Enter
      {"X\r", "\a"},      // Enter right after a refused key still returns
      {kEsc, "\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Visible(row.keys));
    Expect e = E();
    Startup(e);
    Prompts(e, '1', "PROG");
    Completion(e, '1');
    e.T(row.after);
    BackToMenu(e);
    EndAtMenu(e);
    ExpectScreen(Run(PromptKeys('1', "PROG") + row.keys), e);
  }
}

// --- Installing from three diskettes -------------------------------------

struct DistributionFile {
  std::string name;
  std::uint8_t kind;  // 0: both choices; other values: choice 1 only
  int diskette;       // 1 to 3; 0: on no diskette
  std::size_t size;
  std::int64_t mtime;
};

const std::vector<DistributionFile>& ThreeDiskettes() {
  static const std::vector<DistributionFile> files = {
      {"ZERO.DAT", 0, 1, 0, 946684801},
      {"ONE.DAT", 1, 1, 1, 978310863},
      {"GONE.DAT", 0, 0, 0, 0},
      {"B20.DAT", 0, 2, 20 * 512, 1009843265},
      {"B20R.DAT", 1, 2, 20 * 512 + 100, 1041379207},
      {"B45R.DAT", 0, 3, 45 * 512 + 100, 1072915209},
      {"ODD.DAT", 7, 3, 3, 1104537611},
  };
  return files;
}

TEST_F(InstallBinaryTest, BothChoicesInstallFromThreeDiskettesWithContentAndTime) {
  const fs::path media[] = {a1_, Medium("a2"), Medium("a3")};
  AddDrive('A', media[1]);
  AddDrive('A', media[2]);
  std::vector<std::string> script;
  for (int d = 1; d <= 3; ++d) {
    Label(media[d - 1], "DISK" + std::to_string(d));
    script.push_back(ScriptRecord(2, "DISK" + std::to_string(d)));
    for (const DistributionFile& f : ThreeDiskettes()) {
      // The missing file is asked for on the first diskette.
      if (f.diskette != d && !(f.diskette == 0 && d == 1)) continue;
      script.push_back(ScriptRecord(f.kind, f.name));
      if (f.diskette != 0) {
        WriteHostFileAt(media[d - 1] / f.name, PatternBytes(f.size, f.name[0]), f.mtime);
      }
    }
  }
  WriteScript(a1_, script);

  for (const char choice : {'1', '2'}) {
    SCOPED_TRACE(choice);
    fs::remove_all(c_);
    fs::create_directories(c_);
    // Every label is carried by a medium of the changer, so no prompt is
    // shown: each diskette record only clears the screen.
    Expect e = E();
    Startup(e);
    Prompts(e, choice, "PROG");
    int diskette = 0;
    for (const DistributionFile& f : ThreeDiskettes()) {
      const int on = f.diskette == 0 ? 1 : f.diskette;
      if (on != diskette) {
        e.Header();
        diskette = on;
      }
      if (choice == '2' && f.kind != 0) {
        e.Nl();
      } else if (f.diskette == 0) {
        Missing(e, "A:" + f.name);
      } else {
        Copied(e, choice, f.name);
      }
    }
    Completion(e, choice);
    BackToMenu(e);
    EndAtMenu(e);
    ExpectScreen(Run(PromptKeys(choice, "PROG") + "\r"), e);

    for (const DistributionFile& f : ThreeDiskettes()) {
      SCOPED_TRACE(f.name);
      const fs::path copy = c_ / "PROG" / f.name;
      if (f.diskette == 0 || (choice == '2' && f.kind != 0)) {
        EXPECT_FALSE(fs::exists(copy));
        continue;
      }
      ASSERT_TRUE(fs::exists(copy));
      EXPECT_EQ(ReadHostFile(copy), PatternBytes(f.size, f.name[0]));
      EXPECT_EQ(ModificationSeconds(copy), f.mtime);
    }
  }
}

// The script of the diskette prompt tests: DISK1 holds F1.DAT, DISK2 holds
// F2.DAT; the second medium of drive A carries another label at first.
class DiskettePromptTest : public InstallBinaryTest {
 protected:
  DiskettePromptTest() {
    a2_ = Medium("a2");
    AddDrive('A', a2_);
    Label(a1_, "DISK1");
    Label(a2_, "OTHER");
    WriteHostFile(a1_ / "F1.DAT", "one");
    WriteHostFile(a2_ / "F2.DAT", "two");
    WriteScript(a1_, {ScriptRecord(2, "DISK1"), ScriptRecord(0, "F1.DAT"), ScriptRecord(2, "DISK2"),
                      ScriptRecord(0, "F2.DAT")});
  }
  // The screen up to the first prompt for DISK2.
  void UpToPrompt(Expect& e) {
    Startup(e);
    Prompts(e, '1', "PROG");
    e.Header();
    Copied(e, '1', "F1.DAT");
    e.Header();
    DiskettePrompt(e, "DISK2");
  }
  fs::path a2_;
};

TEST_F(DiskettePromptTest, OtherKeysRingEnterTestsAgainUntilTheLabelIsThere) {
  Expect e = E();
  UpToPrompt(e);
  e.Bell().Bell().Bell();      // x, 7 and Backspace are refused
  DiskettePrompt(e, "DISK2");  // Enter: the label is still wrong
  const std::size_t second_prompt = e.str().size();
  Copied(e, '1', "F2.DAT");  // Enter after the label has changed
  Completion(e, '1');
  BackToMenu(e);
  EndAtMenu(e);

  const RunResult r = RunQelutilInStages(Arguments(),
                                         {{0, nullptr, PromptKeys('1', "PROG") + "x7\b\r"},
                                          {second_prompt, [&] { Label(a2_, "DISK2"); }, "\r\r"}},
                                         Dir());
  ExpectScreen(r, e);
  EXPECT_EQ(ReadHostFile(c_ / "PROG" / "F1.DAT"), "one");
  EXPECT_EQ(ReadHostFile(c_ / "PROG" / "F2.DAT"), "two");
}

TEST_F(DiskettePromptTest, EscAtThePromptEndsTheOperation) {
  Expect e = E();
  UpToPrompt(e);
  e.Bell();
  // No completion screen; the records after the prompt are not carried out.
  BackToMenu(e);
  EndAtMenu(e);
  ExpectScreen(Run(PromptKeys('1', "PROG") + "n" + kEsc), e);
  EXPECT_TRUE(fs::exists(c_ / "PROG" / "F1.DAT"));
  EXPECT_FALSE(fs::exists(c_ / "PROG" / "F2.DAT"));
}

// --- Failures of single copies -------------------------------------------

TEST_F(InstallBinaryTest, AReadOnlySourceGivesTheErrorForCode5AndTheWalkGoesOn) {
  WriteScript(a1_, {ScriptRecord(0, "RO.DAT"), ScriptRecord(0, "NEXT.DAT")});
  WriteHostFile(a1_ / "RO.DAT", "locked");
  fs::permissions(a1_ / "RO.DAT", fs::perms::owner_read | fs::perms::group_read);
  WriteHostFile(a1_ / "NEXT.DAT", "next");
  Expect e = E();
  Startup(e);
  Prompts(e, '1', "PROG");
  // Code 5 has no message of its own: the general one, 19.
  e.Nl().DosError(19);
  Copied(e, '1', "NEXT.DAT");
  Completion(e, '1');
  BackToMenu(e);
  EndAtMenu(e);
  ExpectScreen(Run(PromptKeys('1', "PROG") + kEsc + "\r"), e);
  EXPECT_FALSE(fs::exists(c_ / "PROG" / "RO.DAT"));
  EXPECT_EQ(ReadHostFile(c_ / "PROG" / "NEXT.DAT"), "next");
}

// A copy that does not fit ends with a short write and leaves the
// installed file as it was: none, or the old one whole.
TEST_F(InstallBinaryTest, LittleFreeSpaceWarnsAndAFullDiskStopsOnlyTheCopy) {
  struct Row {
    const char* what;
    std::size_t capacity_blocks;
    std::size_t existing;  // bytes of a BIG.DAT in the target before the copy
    std::size_t size;
    bool warning;      // message 14 (code 17) before the copy
    bool falls_short;  // message 15 (code 19) during it; the old file stays
  };
  const Row rows[] = {
      {"seven free blocks", 7, 0, 1, true, false},
      {"eight free blocks", 8, 0, 1, false, false},
      {"fewer free blocks than whole blocks", 10, 0, 11 * 512, true, true},
      {"the remainder does not fit", 20, 0, 20 * 512 + 100, false, true},
      {"full after the first piece", 30, 0, 45 * 512 + 100, true, true},
      // A large file that fills the disk part way, far past its first
      // megabyte.
      {"a large file, full part way", 4096, 0, 3 * 1024 * 1024 + 100, true, true},
      // The file about to be replaced still counts: 5 blocks look free, and
      // the copy, which does not fit beside the old file, rewrites it in
      // place, where it fits.
      {"a file being replaced", 20, 15 * 512, 10 * 512, true, false},
      {"a file being replaced, room for both", 26, 15 * 512, 10 * 512, false, false},
  };
  WriteScript(a1_, {ScriptRecord(0, "BIG.DAT"), ScriptRecord(0, "GONE.DAT")});
  Args args = Arguments();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(c_);
    fs::create_directories(c_ / "PROG");
    if (row.existing != 0) WriteHostFile(c_ / "PROG" / "BIG.DAT", std::string(row.existing, 'o'));
    const std::string content = PatternBytes(row.size, 'b');
    WriteHostFile(a1_ / "BIG.DAT", content);
    Args with_capacity = args;
    with_capacity.push_back("--capacity");
    with_capacity.push_back("C=" + std::to_string(row.capacity_blocks * 512));

    Expect e = E();
    Startup(e);
    Prompts(e, '1', "PROG");
    e.Nl();
    std::string keys = PromptKeys('1', "PROG");
    if (row.warning) {
      e.DosError(14);
      keys += kEsc;
    }
    e.M(42).T("   BIG.DAT").Nl();
    if (row.falls_short) {
      e.DosError(15);
      keys += kEsc;
    }
    Missing(e, "A:GONE.DAT");  // the walk goes on
    Completion(e, '1');
    BackToMenu(e);
    EndAtMenu(e);
    ExpectScreen(RunQelutil(with_capacity, keys + "\r", Dir()), e);
    EXPECT_EQ(fs::exists(c_ / "PROG" / "BIG.DAT"), !row.falls_short || row.existing != 0);
    EXPECT_EQ(ReadHostFile(c_ / "PROG" / "BIG.DAT"),
              row.falls_short ? std::string(row.existing, 'o') : content);
    EXPECT_EQ(std::distance(fs::directory_iterator(c_ / "PROG"), fs::directory_iterator()),
              fs::exists(c_ / "PROG" / "BIG.DAT") ? 1 : 0)
        << "no temporary left";
  }
}

// A real file system that fills during the copy: a tmpfs of a few
// megabytes mounted over drive C in a mount namespace of the test's own
// (as root, else in a user namespace of its own). The same screens as on
// a drive of limited capacity: a copy that does not fit ends with a short
// write and leaves the installed file as it was, one that fits is whole
// although the room for it cannot be reserved ahead at the end.
TEST_F(InstallBinaryTest, ARealFileSystemThatFillsDuringTheCopyGivesTheScreensOfAFullDisk) {
  struct Row {
    const char* what;
    int kib;               // the tmpfs's size
    std::size_t existing;  // bytes of a BIG.DAT in the target before the copy
    std::size_t size;
    bool warning;      // message 14 (code 17) before the copy
    bool falls_short;  // message 15 (code 19) during it; the old file stays
  };
  const Row rows[] = {
      {"fits, with no room to reserve at its end", 2048, 0, 1536 * 1024 + 100, false, false},
      {"full part way", 2048, 0, 3 * 1024 * 1024 + 100, true, true},
      {"full in its first megabyte", 512, 0, 800 * 1024, true, true},
      {"a file being replaced in place, where it fits", 2048, 1024 * 1024, 1536 * 1024, true,
       false},
      {"a file being replaced, full part way", 2048, 1024 * 1024, 2560 * 1024, true, true},
  };
  WriteScript(a1_, {ScriptRecord(0, "BIG.DAT"), ScriptRecord(0, "GONE.DAT")});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(c_);
    fs::create_directories(c_);
    std::string why;
    if (!MountSmallFileSystem(c_, row.kib, why)) GTEST_SKIP() << why;
    fs::create_directories(c_ / "PROG");
    if (row.existing != 0) WriteHostFile(c_ / "PROG" / "BIG.DAT", std::string(row.existing, 'o'));
    const std::string content = PatternBytes(row.size, 'b');
    WriteHostFile(a1_ / "BIG.DAT", content);

    Expect e = E();
    Startup(e);
    Prompts(e, '1', "PROG");
    e.Nl();
    std::string keys = PromptKeys('1', "PROG");
    if (row.warning) {
      e.DosError(14);
      keys += kEsc;
    }
    e.M(42).T("   BIG.DAT").Nl();
    if (row.falls_short) {
      e.DosError(15);
      keys += kEsc;
    }
    Missing(e, "A:GONE.DAT");  // the walk goes on
    Completion(e, '1');
    BackToMenu(e);
    EndAtMenu(e);
    ExpectScreen(Run(keys + "\r"), e);
    EXPECT_EQ(fs::exists(c_ / "PROG" / "BIG.DAT"), !row.falls_short || row.existing != 0);
    if (row.falls_short && row.existing != 0) {
      // Rewritten in place (no room for two copies): what fitted of the
      // new bytes, as a plain copy leaves it.
      EXPECT_EQ(ReadHostFile(c_ / "PROG" / "BIG.DAT"),
                content.substr(0, fs::file_size(c_ / "PROG" / "BIG.DAT")));
    } else if (!row.falls_short) {
      EXPECT_EQ(ReadHostFile(c_ / "PROG" / "BIG.DAT"), content);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(c_ / "PROG"), fs::directory_iterator()),
              fs::exists(c_ / "PROG" / "BIG.DAT") ? 1 : 0)
        << "no temporary left";
    UnmountSmallFileSystem(c_);
  }
}

// --- The install script within one run -----------------------------------

// Drive A is a changer: the first medium (DIST1) holds script X, which
// installs X.TXT; the second (DIST2) holds script Y, which installs Y.TXT,
// or no script at all. F12 at the menu puts the second medium in.
class ScriptReuseTest : public InstallBinaryTest {
 protected:
  ScriptReuseTest() {
    a2_ = Medium("a2");
    AddDrive('A', a2_);
    Label(a1_, "DIST1");
    Label(a2_, "DIST2");
    WriteScript(a1_, {ScriptRecord(2, "DIST1"), ScriptRecord(0, "X.TXT")});
    WriteHostFile(a1_ / "X.TXT", "from X");
    WriteHostFile(a2_ / "Y.TXT", "from Y");
  }
  void ScriptYOnSecondMedium() {
    WriteScript(a2_, {ScriptRecord(2, "DIST2"), ScriptRecord(0, "Y.TXT")});
  }
  // One installation with script X or Y into the given directory, up to
  // the menu after it.
  static void Install(Expect& e, char choice, const std::string& directory,
                      const std::string& file) {
    Prompts(e, choice, directory);
    e.Header();
    Copied(e, choice, file);
    Completion(e, choice);
    BackToMenu(e);
  }
  static std::string InstallKeys(char choice, const std::string& directory) {
    return PromptKeys(choice, directory) + "\r";
  }
  fs::path a2_;
};

TEST_F(ScriptReuseTest, ChoiceTwoWorksOnTheTableLoadedEarlier) {
  ScriptYOnSecondMedium();
  Expect e = E();
  Startup(e);
  Install(e, '1', "ONE", "X.TXT");
  Install(e, '2', "TWO", "X.TXT");  // not script Y of the medium now in the drive
  EndAtMenu(e);
  ExpectScreen(Run(InstallKeys('1', "ONE") + kF12 + InstallKeys('2', "TWO")), e);
  EXPECT_EQ(ReadHostFile(c_ / "TWO" / "X.TXT"), "from X");
  EXPECT_FALSE(fs::exists(c_ / "TWO" / "Y.TXT"));
}

TEST_F(ScriptReuseTest, ChoiceOneLoadsTheScriptEveryTime) {
  ScriptYOnSecondMedium();
  Expect e = E();
  Startup(e);
  Install(e, '1', "ONE", "X.TXT");
  Install(e, '1', "TWO", "Y.TXT");
  EndAtMenu(e);
  ExpectScreen(Run(InstallKeys('1', "ONE") + kF12 + InstallKeys('1', "TWO")), e);
  EXPECT_EQ(ReadHostFile(c_ / "ONE" / "X.TXT"), "from X");
  EXPECT_EQ(ReadHostFile(c_ / "TWO" / "Y.TXT"), "from Y");
  EXPECT_FALSE(fs::exists(c_ / "TWO" / "X.TXT"));
}

TEST_F(ScriptReuseTest, AFailedLoadOfChoiceOneKeepsTheEarlierTable) {
  Expect e = E();
  Startup(e);
  Install(e, '1', "ONE", "X.TXT");
  // The second medium has no script: the path, then code 2 (message 10).
  e.C('1').Nl().T("A:INSTALL.SCR").Nl().DosError(10);
  BackToMenu(e);
  Install(e, '2', "TWO", "X.TXT");
  EndAtMenu(e);
  ExpectScreen(Run(InstallKeys('1', "ONE") + kF12 + "1\r" + kEsc + InstallKeys('2', "TWO")), e);
  EXPECT_EQ(ReadHostFile(c_ / "TWO" / "X.TXT"), "from X");
}

TEST_F(ScriptReuseTest, AfterTheOnlyLoadFailedChoiceTwoInstallsNothing) {
  fs::remove(a1_ / "INSTALL.SCR");
  Expect e = E();
  Startup(e);
  e.C('2').Nl().T("A:INSTALL.SCR").Nl().DosError(10);
  BackToMenu(e);
  // No second attempt, and no records that were never loaded.
  Prompts(e, '2', "TWO");
  Completion(e, '2');
  BackToMenu(e);
  EndAtMenu(e);
  ExpectScreen(Run("2\r" + kEsc + InstallKeys('2', "TWO")), e);
  EXPECT_TRUE(fs::is_empty(c_ / "TWO"));
}

// --- Script names stay inside the drives ---------------------------------

TEST_F(InstallBinaryTest, ScriptNamesNeverLeaveTheSourceOrTargetDriveRoot) {
  // Sentinels: one beside the drives' directories (the parent of both
  // roots) and one on another drive, Z.
  const fs::path z = Medium("z");
  AddDrive('Z', z);
  WriteHostFile(dir_.path() / "OUT.TX", "outside");
  WriteHostFile(z / "OUT.TX", "drive Z");
  WriteHostFile(a1_ / "OUT.TX", "source root");
  fs::create_symlink("../OUT.TX", a1_ / "LINK.TX");
  WriteHostFile(a1_ / "TLINK.TX", "through a link");

  // kRefused: copied under the temporary name, which then cannot take the
  // file's name (code 5).
  enum class Outcome { kCopied, kMissing, kError, kRefused };
  struct Row {
    std::string name;
    Outcome outcome;
    int message;  // for kError: the message of the error display
  };
  const Row rows[] = {
      {"..\\..\\OUT.TX", Outcome::kCopied, 0},
      {"../../OUT.TX", Outcome::kCopied, 0},
      {"\\OUT.TX", Outcome::kCopied, 0},
      {"/OUT.TX", Outcome::kCopied, 0},
      {"Z:OUT.TX", Outcome::kMissing, 0},
      {"Z:\\OUT.TX", Outcome::kError, 11},    // no directory "Z:" on drive A: code 3
      {"C:..\\OUT.TX", Outcome::kError, 11},  // likewise "C:.."
      {"LINK.TX", Outcome::kMissing, 0},      // a source link out of the root
      {"TLINK.TX", Outcome::kRefused, 19},    // a target link out of the root: code 5
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(c_);
    fs::create_directories(c_ / "PROG");
    fs::create_symlink("../../OUT.TX", c_ / "PROG" / "TLINK.TX");
    WriteScript(a1_, {ScriptRecord(0, row.name)});

    Expect e = E();
    Startup(e);
    Prompts(e, '1', "PROG");
    std::string keys = PromptKeys('1', "PROG");
    switch (row.outcome) {
      case Outcome::kCopied:
        Copied(e, '1', row.name);
        break;
      case Outcome::kMissing:
        Missing(e, "A:" + row.name);
        break;
      case Outcome::kError:
        e.Nl().DosError(row.message);
        keys += kEsc;
        break;
      case Outcome::kRefused:
        Copied(e, '1', row.name);
        e.DosError(row.message);
        keys += kEsc;
        break;
    }
    Completion(e, '1');
    BackToMenu(e);
    EndAtMenu(e);
    ExpectScreen(Run(keys + "\r"), e);

    EXPECT_EQ(ReadHostFile(dir_.path() / "OUT.TX"), "outside");
    EXPECT_EQ(ReadHostFile(z / "OUT.TX"), "drive Z");
    EXPECT_EQ(ReadHostFile(a1_ / "OUT.TX"), "source root");
    if (row.outcome == Outcome::kRefused) {
      EXPECT_TRUE(fs::is_symlink(c_ / "PROG" / "TLINK.TX"));
      EXPECT_FALSE(fs::exists(c_ / "PROG" / "QELCOPY.$$$"));
    }
    if (row.outcome == Outcome::kCopied) {
      // ".." at the root stays there; "\\" and "/" start at the root.
      EXPECT_EQ(ReadHostFile(c_ / "OUT.TX"), "source root");
    }
    for (const auto& entry : fs::recursive_directory_iterator(c_)) {
      if (entry.is_symlink() || !entry.is_regular_file()) continue;
      const std::string content = ReadHostFile(entry.path());
      EXPECT_NE(content, "outside") << entry.path();
      EXPECT_NE(content, "drive Z") << entry.path();
    }
  }
}

}  // namespace
}  // namespace qel::test
