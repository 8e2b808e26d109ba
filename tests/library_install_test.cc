// The library in an installation, seen from outside: the bytes of a newly
// created target library; the library records of choice 1, end to end
// through the built program (creation, growth, the question before an
// existing library is replaced, a record with nothing new, the room on the
// target drive) and through the library step (a merge that fails part way,
// a directory that would fill); damaged libraries met by every operation
// that reads a library's header (the library steps of choice 1, choice 3,
// choice 4, the compaction); and arbitrary directories through all of
// them. Screens are compared byte for byte with what the message table
// makes of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "choices/driver_install.h"
#include "choices/library_compaction.h"
#include "install/library_step.h"
#include "install/target_library.h"
#include "library/directory_merge.h"
#include "library/library_file.h"
#include "shell/core/exits.h"
#include "shell/core/script_entry.h"
#include "shell/top/operation_driver.h"
#include "tests/distribution_fixture.h"
#include "tests/library_fixtures.h"
#include "tests/run_binary.h"
#include "tests/test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

const std::string kEsc = "\x1b";

// --- The bytes of a new library ------------------------------------------

// A new library of blocks blocks, built from the layout: message 101
// ("PRODUCT LIBRARY 1.0", 19 characters, so that the seventh record's 20
// bytes hold it whole) at every 82 bytes of block 0, the header of an empty
// library labelled with message 2 ("prodlib") at block 2. The bytes the
// layout leaves free are written as zeros.
std::string NewLibraryImage(int blocks) {
  std::string image(static_cast<std::size_t>(blocks) * 512, '\0');
  const std::string banner = "PRODUCT LIBRARY 1.0";
  for (std::size_t offset = 0; offset < 512; offset += 82) {
    image[offset] = static_cast<char>(banner.size());
    image.replace(offset + 1, banner.size(), banner);
  }
  const unsigned char header[21] = {0,   0,   6,   0, 0, 0, 7, 'P',  'R',  'O', 'D',
                                    'L', 'I', 'B', 0, 0, 0, 0, 0x7E, 0xF5, 0x23};
  image.replace(1024, sizeof header, reinterpret_cast<const char*>(header), sizeof header);
  image[1024 + 14] = static_cast<char>(blocks & 0xFF);
  image[1024 + 15] = static_cast<char>(blocks >> 8);
  return image;
}

TEST(NewLibraryTest, LibrariesOfSixAndFortyBlocksByteForByte) {
  for (const int blocks : {6, 40}) {
    SCOPED_TRACE(blocks);
    LibraryMachine m;
    std::string temporary;
    ASSERT_TRUE(CreateTargetLibrary(m.state, m.state.TargetLibraryPath,
                                    static_cast<Integer>(blocks), temporary));
    const std::string file = m.Target(".PRODUCT.LIB.qel-new");
    ASSERT_EQ(file.size(), static_cast<std::size_t>(blocks) * 512);
    EXPECT_EQ(Visible(file), Visible(NewLibraryImage(blocks)));
    EXPECT_EQ(m.Screen(), "");
    // The block written last makes the length: block 5 for 6 blocks.
    const auto writes = m.observed.Writes("PRODUCT.LIB|N");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().position, static_cast<std::uint32_t>(blocks - 1) * 512);
  }
}

// --- Choice 1 end to end -------------------------------------------------

// Drive A is a changer of up to three diskettes (DISK1 holds the message
// file and the install script), drive C the target, in a temporary
// directory. Choice 1 installs into C:\PROG.
class LibraryInstallBinaryTest : public ::testing::Test {
 protected:
  LibraryInstallBinaryTest() {
    for (int d = 1; d <= 3; ++d) {
      disk_[d] = Medium("a" + std::to_string(d));
      WriteHostFile(disk_[d] / ".volume-label", "DISK" + std::to_string(d) + "\n");
      args_.insert(args_.end(), {"--drive", "A=" + disk_[d].string()});
    }
    c_ = Medium("c");
    args_.insert(args_.end(), {"--drive", "C=" + c_.string(), "--start", "A"});
    WriteHostFile(disk_[1] / "QELMSG.MSG", BuildMessageFile(messages_));
  }
  fs::path Medium(const std::string& name) {
    const fs::path p = dir_.path() / name;
    fs::create_directories(p);
    return p;
  }
  void WriteScript(const std::vector<std::string>& records) {
    std::string script;
    for (const std::string& r : records) script += r;
    WriteHostFile(disk_[1] / "INSTALL.SCR", script);
  }
  RunResult Run(const std::string& keys, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = args_;
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQelutil(args, keys, dir_.path().string());
  }
  fs::path Installed() const { return c_ / "PROG" / "PRODUCT.LIB"; }

  // Screen pieces.
  Expect E() const { return Expect(messages_); }
  // Start-up, choice 1 through its prompts (source A, target C, PROG).
  static void Prompts(Expect& e) {
    e.Clear().Menu().C('1').Nl();
    e.Explanation('1');
    e.SourcePrompt().C('A').Nl();
    e.TargetPrompt().C('C').Nl();
    e.PathPrompt('C').T("PROG").Nl();
  }
  static std::string PromptKeys() { return "1\rA\rC\rPROG\r"; }
  // The progress line of a library step, after the step's empty line.
  static void LibraryStep(Expect& e) { e.Nl().M(42).T("  PRODUCT.LIB").M(80).Nl(); }
  static void Copied(Expect& e, const std::string& name) { e.Nl().M(42).T("   ").T(name).Nl(); }
  static void Question(Expect& e, char key) { e.T("PRODUCT.LIB").M(24).T(" ").M(20).C(key).Nl(); }
  static void Completion(Expect& e) { e.Header().M(69).Nl().Nl().M(73).Nl(); }
  // The menu after an operation, and the end of the input acting as Esc.
  static void MenuAndEnd(Expect& e) { e.Clear().Menu().Nl().Clear(); }

  static void ExpectScreen(const RunResult& r, const Expect& expected) {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected.str()) << "got:\n"
                                     << Visible(r.out) << "\nexpected:\n"
                                     << Visible(expected);
  }

  TempDir dir_;
  std::array<std::string, 104> messages_ = DefaultMessages();
  fs::path disk_[4];
  fs::path c_;
  std::vector<std::string> args_;
};

// DISK2's library: 16 blocks long, 3 blocks of them free after its entries,
// the last block cut short.
std::string SecondDisketteLibrary() {
  std::string image = LibraryBuilder().Add("a", 2).Add("B", 5).FileBlocks(16).Image();
  image.resize(15 * 512 + 100);
  return image;
}
// DISK3's library: B again (in lower case, so the same name) and two new
// entries.
std::string ThirdDisketteLibrary() {
  return LibraryBuilder().Add("b", 7).Add("C", 4).Add("D", 1).Image();
}

TEST_F(LibraryInstallBinaryTest, TheFirstLibraryRecordCreatesTheTargetAndALaterOneGrowsIt) {
  WriteHostFile(disk_[1] / "F1.DAT", "one");
  WriteHostFile(disk_[2] / "PRODUCT.LIB", SecondDisketteLibrary());
  WriteHostFile(disk_[3] / "PRODUCT.LIB", ThirdDisketteLibrary());
  const struct Row {
    const char* what;
    int diskettes;  // the script's library records come on DISK2 and DISK3
    std::vector<Extent> extents;
    int length;  // of the installed library, in blocks, and its FileBlocks
  } rows[] = {
      {"a library record on the second diskette: the source's size, filled",
       2,
       {{"A", 6, 8}, {"B", 8, 13}},
       16},
      {"a second library record grows it from the end of its last entry",
       3,
       {{"A", 6, 8}, {"B", 8, 13}, {"C", 13, 17}, {"D", 17, 18}},
       18},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(c_);
    fs::create_directories(c_);
    std::vector<std::string> script = {
        ScriptRecord(kKindDiskette, "DISK1"), ScriptRecord(kKindBothChoices, "F1.DAT"),
        ScriptRecord(kKindDiskette, "DISK2"), ScriptRecord(kKindBothChoices, "PRODUCT.LIB")};
    if (row.diskettes == 3) {
      script.push_back(ScriptRecord(kKindDiskette, "DISK3"));
      script.push_back(ScriptRecord(kKindBothChoices, "PRODUCT.LIB"));
    }
    WriteScript(script);
    Expect e = E();
    Prompts(e);
    e.Header();
    Copied(e, "F1.DAT");
    e.Header();
    LibraryStep(e);
    if (row.diskettes == 3) {
      e.Header();
      LibraryStep(e);
    }
    Completion(e);
    MenuAndEnd(e);
    ExpectScreen(Run(PromptKeys() + "\r"), e);

    const std::string library = ReadHostFile(Installed());
    EXPECT_EQ(Extents(library), row.extents);
    EXPECT_EQ(library.size(), static_cast<std::size_t>(row.length) * 512);
    EXPECT_EQ(DirectoryOf(library).Header.FileBlocks, row.length);
    EXPECT_EQ(BlocksOf(library, 6, 8), EntryData("a", 2));
    EXPECT_EQ(BlocksOf(library, 8, 13), EntryData("B", 5)) << "the second diskette's B stays";
    if (row.diskettes == 3) {
      EXPECT_EQ(BlocksOf(library, 13, 17), EntryData("C", 4));
      EXPECT_EQ(BlocksOf(library, 17, 18), EntryData("D", 1));
    }
    // The banner and the label are those of a new library, not the source's.
    EXPECT_EQ(library.substr(0, 512), NewLibraryImage(6).substr(0, 512));
    EXPECT_EQ(DirectoryOf(library).Header.LibraryLabel.view(), "PRODLIB");
    EXPECT_EQ(ReadHostFile(c_ / "PROG" / "F1.DAT"), "one");
    EXPECT_FALSE(fs::exists(c_ / "PROG" / ".PRODUCT.LIB.qel-journal"));
  }
}

TEST_F(LibraryInstallBinaryTest, AnExistingLibraryIsReplacedOnlyAfterTheOperatorSaysYes) {
  WriteHostFile(disk_[1] / "PRODUCT.LIB", SecondDisketteLibrary());
  WriteScript(
      {ScriptRecord(kKindBothChoices, "PRODUCT.LIB"), ScriptRecord(kKindBothChoices, "AFTER.DAT")});
  WriteHostFile(disk_[1] / "AFTER.DAT", "after");
  // A library from an earlier installation, with other entries.
  const std::string earlier = LibraryBuilder().Add("OLD", 3).FileBlocks(12).Image();
  const struct Row {
    const char* what;
    char key;
    bool replaced;
  } rows[] = {
      {"No keeps the old library and ends the operation", 'n', false},
      {"Esc is No", '\x1b', false},
      {"Yes replaces it", 'y', true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(c_);
    WriteHostFile(Installed(), earlier);
    Expect e = E();
    Prompts(e);
    LibraryStep(e);
    Question(e, row.key);
    if (row.replaced) {
      Copied(e, "AFTER.DAT");
      Completion(e);
    }
    MenuAndEnd(e);
    ExpectScreen(Run(PromptKeys() + row.key + (row.replaced ? "\r" : "")), e);
    const std::string library = ReadHostFile(Installed());
    if (row.replaced) {
      EXPECT_EQ(Extents(library), (std::vector<Extent>{{"A", 6, 8}, {"B", 8, 13}}));
      EXPECT_EQ(library.size(), 16u * 512);
      EXPECT_EQ(ReadHostFile(c_ / "PROG" / "AFTER.DAT"), "after");
    } else {
      EXPECT_TRUE(library == earlier);
      EXPECT_FALSE(fs::exists(c_ / "PROG" / "AFTER.DAT")) << "the records after it are not run";
    }
    EXPECT_FALSE(fs::exists(c_ / "PROG" / ".PRODUCT.LIB.qel-journal"));
  }
}

TEST_F(LibraryInstallBinaryTest, RunningChoiceOneAgainAsksBeforeReplacingTheLibraryItMade) {
  WriteHostFile(disk_[1] / "PRODUCT.LIB", SecondDisketteLibrary());
  WriteScript({ScriptRecord(kKindBothChoices, "PRODUCT.LIB")});
  // The first run creates the library without a question; the second, in
  // the same program, asks (a new operation starts with the creating step
  // again): No ends it without the completion screen.
  Expect e = E();
  Prompts(e);
  LibraryStep(e);
  Completion(e);
  // The menu again, on a cleared screen, and the same prompts.
  Prompts(e);
  LibraryStep(e);
  Question(e, 'n');
  MenuAndEnd(e);
  ExpectScreen(Run(PromptKeys() + "\r" + PromptKeys() + "n"), e);
  const std::string library = ReadHostFile(Installed());
  EXPECT_EQ(Extents(library), (std::vector<Extent>{{"A", 6, 8}, {"B", 8, 13}}));
  EXPECT_EQ(library.size(), 16u * 512);
}

TEST_F(LibraryInstallBinaryTest, ALaterLibraryRecordWithNothingNewEndsTheOperationQuietly) {
  WriteHostFile(disk_[1] / "PRODUCT.LIB", SecondDisketteLibrary());
  // Only names the first library brought already (in another case).
  WriteHostFile(disk_[2] / "PRODUCT.LIB", LibraryBuilder().Add("b", 9).Add("A", 1).Image());
  WriteHostFile(disk_[2] / "AFTER.DAT", "after");
  WriteScript({ScriptRecord(kKindBothChoices, "PRODUCT.LIB"), ScriptRecord(kKindDiskette, "DISK2"),
               ScriptRecord(kKindBothChoices, "PRODUCT.LIB"),
               ScriptRecord(kKindBothChoices, "AFTER.DAT")});
  Expect e = E();
  Prompts(e);
  LibraryStep(e);
  e.Header();
  LibraryStep(e);
  // No message and no completion screen; the menu comes back.
  MenuAndEnd(e);
  ExpectScreen(Run(PromptKeys()), e);
  const std::string library = ReadHostFile(Installed());
  EXPECT_EQ(Extents(library), (std::vector<Extent>{{"A", 6, 8}, {"B", 8, 13}}));
  EXPECT_EQ(library.size(), 16u * 512) << "not grown";
  EXPECT_FALSE(fs::exists(c_ / "PROG" / "AFTER.DAT"));
}

TEST_F(LibraryInstallBinaryTest, TheTargetDriveMustHoldTheSourceLibrarysSize) {
  // 40 blocks, 30 of them in use.
  WriteHostFile(disk_[1] / "PRODUCT.LIB", LibraryBuilder().Add("A", 30).FileBlocks(40).Image());
  WriteScript(
      {ScriptRecord(kKindBothChoices, "PRODUCT.LIB"), ScriptRecord(kKindBothChoices, "AFTER.DAT")});
  WriteHostFile(disk_[1] / "AFTER.DAT", "after");
  const struct Row {
    const char* what;
    int capacity;  // of drive C, in blocks
    bool room;
  } rows[] = {
      {"one block too few: message 25, and the operation ends", 39, false},
      // The merge fills the file that the creation made: it needs no room
      // beyond it.
      {"exactly the library's size: installed whole", 40, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(c_);
    fs::create_directories(c_);
    Expect e = E();
    Prompts(e);
    LibraryStep(e);
    std::string keys = PromptKeys();
    if (row.room) {
      // AFTER.DAT does not fit any more: the copy warns and falls short.
      e.Nl().DosError(14).M(42).T("   AFTER.DAT").Nl().DosError(15);
      Completion(e);
      keys += kEsc + kEsc + "\r";
    } else {
      e.Error(messages_[25]);
      keys += kEsc;
    }
    MenuAndEnd(e);
    ExpectScreen(Run(keys, {"--capacity", "C=" + std::to_string(row.capacity * 512)}), e);
    if (row.room) {
      const std::string library = ReadHostFile(Installed());
      EXPECT_EQ(Extents(library), (std::vector<Extent>{{"A", 6, 36}}));
      EXPECT_EQ(library.size(), 40u * 512);
      EXPECT_EQ(BlocksOf(library, 6, 36), EntryData("A", 30));
    } else {
      EXPECT_FALSE(fs::exists(Installed()));
      EXPECT_FALSE(fs::exists(c_ / "PROG" / "AFTER.DAT"));
    }
    EXPECT_FALSE(fs::exists(c_ / "PROG" / ".PRODUCT.LIB.qel-journal"));
  }
}

// --- Damaged libraries met by the choices --------------------------------

// A sound library and driver of two entries each, to be damaged.
std::string SoundTarget() {
  return LibraryBuilder().Add("A", 2).Add("B", 3).FileBlocks(20).Image();
}
std::string SoundSource() { return LibraryBuilder().Add("A", 2).Add("NEW", 3).Image(); }

// The step machine with room on every drive.
struct StepMachine : LibraryStepMachine {
  StepMachine() { SetFreeBlocks(1000); }
};

// A failing read part way through the first step's merge: the new library
// is incomplete, so it never takes the library's name. The library is the
// old one byte for byte (or there is none, as before), the incomplete one
// is removed, and the operation ends.
TEST(LibraryStepMergeTest, AFirstStepWhoseMergeFailsLeavesTheOldLibrary) {
  const std::string old_library = LibraryBuilder().Add("OLD", 3).Image();
  for (const bool had_library : {false, true}) {
    SCOPED_TRACE(had_library ? "replacing a library" : "no library before");
    StepMachine m;
    if (had_library) {
      m.PutTarget(old_library);
      m.keyboard.Type("y");
    }
    // Y lies at blocks 20 to 23 of a source file that ends after block 20.
    m.PutSource(LibraryBuilder().Add("X", 2).At("Y", 20, 3).LengthBlocks(21).Image());
    EXPECT_TRUE(m.Run());
    Expect screen(m.messages);
    if (had_library) screen.T("PRODUCT.LIB").M(24).T(" ").M(20).T("y").Nl();
    EXPECT_EQ(Visible(m.Screen()), Visible(screen.DosError(15).str()));
    EXPECT_EQ(m.TargetExists(), had_library);
    if (had_library) {
      EXPECT_TRUE(m.Target() == old_library);
    }
    EXPECT_FALSE(m.TargetExists(".PRODUCT.LIB.qel-new"));
    EXPECT_FALSE(m.JournalLeft());
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

// A later library record whose new entry would bring the target's
// directory to 77 entries ends the operation without a message.
TEST(LibraryStepMergeTest, ALaterStepThatWouldFillTheDirectoryEndsQuietly) {
  StepMachine m;
  m.op.FirstLibraryStep = false;
  LibraryBuilder crowded;
  for (int i = 0; i < 76; ++i) crowded.Add("E" + std::to_string(i), 1);
  const std::string target = crowded.FileBlocks(100).Image();
  m.PutSource(LibraryBuilder().Add("E3", 1).Add("NEW", 2).Image());
  m.PutTarget(target);
  m.state.DosError = 0;
  EXPECT_TRUE(m.Run());
  EXPECT_EQ(m.state.DosError, kDirectoryFull);
  EXPECT_EQ(m.Screen(), "");
  EXPECT_TRUE(m.Target() == target);
  EXPECT_FALSE(m.JournalLeft());
}

TEST(DamagedLibraryInstallTest, ALaterLibraryStepEndsTheOperationAndChangesNothing) {
  for (const DirectoryDamage& damage : DirectoryDamages()) {
    for (const bool damaged_source : {true, false}) {
      SCOPED_TRACE(std::string(damage.what) + (damaged_source ? ", source" : ", target"));
      StepMachine m;
      m.op.FirstLibraryStep = false;
      const std::string source =
          damaged_source ? Damaged(SoundSource(), damage.damage) : SoundSource();
      const std::string target =
          damaged_source ? SoundTarget() : Damaged(SoundTarget(), damage.damage);
      m.PutSource(source);
      m.PutTarget(target);
      EXPECT_TRUE(m.Run());
      EXPECT_EQ(Visible(m.Screen()), Visible(Expect(m.messages).DosError(17).str()));
      EXPECT_TRUE(m.Source() == source);
      EXPECT_TRUE(m.Target() == target);
      EXPECT_FALSE(m.JournalLeft());
      EXPECT_TRUE(m.observed.OpenFiles().empty());
    }
  }
}

// The first library step reads the source's directory before it creates
// the target: a damaged source shows its error, creates nothing, asks
// nothing and leaves an installed library as it was; the walk goes on.
TEST(DamagedLibraryInstallTest, TheFirstLibraryStepWithADamagedSourceCreatesNothing) {
  for (const DirectoryDamage& damage : DirectoryDamages()) {
    for (const bool installed : {false, true}) {
      SCOPED_TRACE(std::string(damage.what) + (installed ? ", library installed" : ""));
      StepMachine m;
      const std::string source = Damaged(SoundSource(), damage.damage);
      m.PutSource(source);
      const std::string old_library = SoundTarget();
      if (installed) m.PutTarget(old_library);
      EXPECT_FALSE(m.Run());
      EXPECT_EQ(Visible(m.Screen()), Visible(Expect(m.messages).DosError(17).str()));
      EXPECT_TRUE(m.Source() == source);
      if (installed) {
        EXPECT_TRUE(m.Target() == old_library);
      } else {
        EXPECT_FALSE(m.TargetExists());
      }
      EXPECT_TRUE(m.op.FirstLibraryStep);
      EXPECT_FALSE(m.JournalLeft());
      EXPECT_TRUE(m.observed.OpenFiles().empty());
    }
  }
}

TEST(DamagedLibraryInstallTest, ChoiceThreeShowsTheErrorAndCompletesWithoutAChange) {
  for (const DirectoryDamage& damage : DirectoryDamages()) {
    for (const bool damaged_source : {true, false}) {
      SCOPED_TRACE(std::string(damage.what) + (damaged_source ? ", diskette" : ", installed"));
      LibraryMachine m;
      m.SetFreeBlocks(1000);
      const std::string source =
          damaged_source ? Damaged(SoundSource(), damage.damage) : SoundSource();
      const std::string target =
          damaged_source ? SoundTarget() : Damaged(SoundTarget(), damage.damage);
      m.PutSource(source);
      m.PutTarget(target);
      m.state.MenuChoice = '3';
      // Source A, target C, its root; Enter at the diskette prompt, Esc for
      // the error, Enter at the completion screen.
      m.keyboard.Type("a\rc\r\r\r" + kEsc + "\r");
      RunOperation(m.state);
      Expect e(m.messages);
      e.Explanation('3');
      e.SourcePrompt().T("A").Nl();
      e.TargetPrompt().T("C").Nl();
      e.PathPrompt('C').Nl();
      e.Header().M(85).T(" A:").Nl().M(86).Nl().Nl();
      e.DosError(17);
      e.Header().M(71).Nl().Nl().M(73).Nl();
      EXPECT_EQ(Visible(m.Screen()), Visible(e));
      EXPECT_TRUE(m.Source() == source);
      EXPECT_TRUE(m.Target() == target);
      EXPECT_FALSE(fs::exists(m.drive_c / ".PRODUCT.LIB.qel-journal"));
      EXPECT_TRUE(m.observed.OpenFiles().empty());
    }
  }
}

TEST(DamagedLibraryInstallTest, ChoiceFourShowsTheErrorAndTheFailureScreenWithoutAChange) {
  // The 13-byte name field of NEW.DRV, as the driver list gives it.
  std::string field = "NEW.DRV";
  field.append(13 - field.size(), '\0');
  for (const DirectoryDamage& damage : DirectoryDamages()) {
    for (const bool damaged_driver : {true, false}) {
      SCOPED_TRACE(std::string(damage.what) + (damaged_driver ? ", driver" : ", library"));
      LibraryMachine m;
      m.SetFreeBlocks(1000);
      m.state.ActionLabel.assign(m.messages[65]);
      m.state.SourceLibraryPath.clear();
      m.state.TargetLibraryPath.clear();
      // The driver replaces both entries of the library.
      const std::string sound_driver = LibraryBuilder().Add("b", 1).Add("A", 4).Image();
      const std::string driver =
          damaged_driver ? Damaged(sound_driver, damage.damage) : sound_driver;
      const std::string library =
          damaged_driver ? SoundTarget() : Damaged(SoundTarget(), damage.damage);
      m.PutSource(driver, "NEW.DRV");
      m.PutTarget(library);
      // Enter at the diskette prompt, Y for the listed driver and for the
      // confirmation, Esc for the error and for the failure screen.
      m.keyboard.Type("\rYY" + kEsc + kEsc);
      RunDriverInstall(m.state);
      Expect e(m.messages);
      e.DriverPrompt().DriverOffered(field, "Y").DriverConfirmed(field, "Y").DriverProgress(field);
      e.DosError(17);
      e.Nl().Nl().Bell().M(82).Nl().M(83).Nl().M(84).Nl().Nl();
      e.M(8).T(" ").M(81).T(" ").M(9).Nl().Nl();
      EXPECT_EQ(Visible(m.Screen()), Visible(e));
      EXPECT_TRUE(m.Source("NEW.DRV") == driver);
      EXPECT_TRUE(m.Target() == library);
      EXPECT_EQ(m.observed.Writes(kTargetPath).size(), 0u);
      EXPECT_FALSE(fs::exists(m.drive_c / ".PRODUCT.LIB.qel-journal"));
      EXPECT_TRUE(m.observed.OpenFiles().empty());
    }
  }
}

TEST(DamagedLibraryInstallTest, TheCompactionRefusesADamagedLibrary) {
  for (const DirectoryDamage& damage : DirectoryDamages()) {
    SCOPED_TRACE(damage.what);
    LibraryMachine m;
    // A free run between the entries, so that a sound library would move.
    const std::string library =
        Damaged(LibraryBuilder().Add("A", 2).At("B", 12, 3).FileBlocks(20).Image(), damage.damage);
    m.PutTarget(library);
    EXPECT_FALSE(CompactLibrary(m.state, m.state.TargetLibraryPath));
    EXPECT_EQ(Visible(m.Screen()), Visible(Expect(m.messages).DosError(17).str()));
    EXPECT_TRUE(m.Target() == library);
    EXPECT_EQ(m.observed.Writes(kTargetPath).size(), 0u);
    EXPECT_TRUE(m.observed.OpenFiles().empty());
  }
}

// --- Arbitrary directories ----------------------------------------------

// A library with a directory drawn at random: entries with gaps or none,
// empty ones, repeated and lower-case names, a FileBlocks at, above or
// below the end of the last entry or at the top of the block range,
// extents near block 32767, a file shorter than its directory says, and
// sometimes one of the kinds of damage.
std::string RandomLibrary(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* const kNames[] = {"A", "B", "c", "D", "LONGER.NAME", "x", "ZERO"};
  LibraryBuilder b;
  const int counts[] = {0, 1, 2, 3, 5, 12, 76, 77};
  const int count = counts[pick(8)];
  int at = pick(12) == 0 ? 32700 : kLibraryDataStart;
  for (int i = 0; i < count; ++i) {
    const int gap = pick(3) == 0 ? pick(6) : 0;
    const int size = pick(4) == 0 ? pick(30) : pick(3);
    if (at + gap + size > 32767) break;
    b.At(std::string(kNames[pick(7)]) + (pick(2) ? std::to_string(pick(80)) : ""),
         static_cast<Integer>(at + gap), static_cast<Integer>(size));
    at += gap + size;
  }
  const int file_blocks[] = {at, at + pick(10), at - pick(4), 32767, 6};
  b.FileBlocks(static_cast<Integer>(file_blocks[pick(5)]));
  // Never more than 120 blocks on disk: a directory near the top of the
  // range describes data beyond the file's end.
  if (at > 120 || pick(5) == 0) b.LengthBlocks(6 + pick(std::min(at, 120)));
  std::string image = b.Image();
  if (pick(4) == 0) {
    const auto& damages = DirectoryDamages();
    image = Damaged(
        image, damages[static_cast<std::size_t>(pick(static_cast<int>(damages.size())))].damage);
  }
  return image;
}

bool SoundImage(const std::string& image) { return DirectoryIsSound(DirectoryOf(image)); }

// Whatever the two libraries hold, no operation leaves a file open, a
// damaged library is never changed, and a sound one stays sound, keeping
// every entry it had at its blocks. The sanitizers watch every access.
TEST(ArbitraryLibraryTest, NoOperationBreaksALibraryOrReachesOutsideIt) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string source = RandomLibrary(rng);
    const std::string target = RandomLibrary(rng);
    const std::uint64_t free_blocks[] = {0, 10, 1000, 40000};
    const std::uint64_t free = free_blocks[rng() % 4];
    const bool sound = SoundImage(source) && SoundImage(target);

    auto check = [&](LibraryMachine& m, const std::string& source_name, const char* what) {
      SCOPED_TRACE(what);
      EXPECT_TRUE(m.observed.OpenFiles().empty());
      EXPECT_TRUE(m.Source(source_name) == source);
      const std::string after = m.Target();
      if (!SoundImage(target)) {
        EXPECT_TRUE(after == target);
        return;
      }
      ASSERT_GE(after.size(), 6u * 512);
      EXPECT_TRUE(SoundImage(after));
      // Every entry the target had is still listed, in order, at its blocks.
      const std::vector<Extent> before = Extents(target);
      const std::vector<Extent> now = Extents(after);
      std::size_t j = 0;
      for (const Extent& e : now) {
        if (j < before.size() && e == before[j]) ++j;
      }
      EXPECT_EQ(j, before.size()) << "an entry of the target was lost or moved";
      if (!sound) {
        EXPECT_TRUE(after == target);
      }
    };

    {  // The protocol of choices 1 and 3: count, reserve, merge.
      LibraryMachine m;
      m.PutSource(source);
      m.PutTarget(target);
      m.SetFreeBlocks(free);
      const Integer n =
          ComputeMergeSize(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath).blocks;
      EXPECT_GE(n, 0);
      // However the merge ends, the check below looks at what it left.
      if (n > 0 && ReserveLibrarySpace(m.state, m.state.TargetLibraryPath, n))
        static_cast<void>(
            MergeLibrary(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath));
      check(m, "PRODUCT.LIB", "merge");
    }
    {  // A direct merge, without a reservation.
      LibraryMachine m;
      m.PutSource(source);
      m.PutTarget(target);
      static_cast<void>(
          MergeLibrary(m.state, m.state.SourceLibraryPath, m.state.TargetLibraryPath));
      check(m, "PRODUCT.LIB", "direct merge");
    }
    {  // Choice 4 with the source as the driver. Its compaction may move the
       // target's entries, so only what it must not do is checked.
      LibraryMachine m;
      m.PutSource(source, "NEW.DRV");
      m.PutTarget(target);
      m.SetFreeBlocks(free);
      m.state.ActionLabel.assign(m.messages[65]);
      m.keyboard.Type("\rYY");
      RunDriverInstall(m.state);
      EXPECT_TRUE(m.observed.OpenFiles().empty());
      EXPECT_TRUE(m.Source("NEW.DRV") == source);
      if (!sound) {
        EXPECT_TRUE(m.Target() == target);
      } else {
        EXPECT_TRUE(SoundImage(m.Target()));
      }
      EXPECT_FALSE(fs::exists(m.drive_c / ".PRODUCT.LIB.qel-journal"));
    }
    {  // The compaction alone.
      LibraryMachine m;
      m.PutTarget(target);
      static_cast<void>(CompactLibrary(m.state, m.state.TargetLibraryPath));
      EXPECT_TRUE(m.observed.OpenFiles().empty());
      if (!SoundImage(target)) {
        EXPECT_TRUE(m.Target() == target);
      } else {
        EXPECT_TRUE(SoundImage(m.Target()));
        EXPECT_EQ(m.Target().size(), target.size());
      }
    }
  }
}

}  // namespace
}  // namespace qel::test
