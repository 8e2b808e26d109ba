/*
 * Runs install scripts on a simulated machine, with three labelled diskettes in drive A and a hard
 * disk as drive C, and checks what each record leaves behind. A test loads its records into the
 * shared machine state, walks them, then compares the screen text with an expected text built from
 * the same messages, along with StepIndex and the files on drive C. The fixture is new for each
 * test but shared by the cases looped over inside one, so those loops clear the screen and earlier
 * results first.
 */
#include "install/step_executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/core/exits.h"
#include "tests/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::Expect;
using test::ReadHostFile;
using test::StepFields;
using test::Visible;

using test::WriteHostFile;

// The walk itself decides by Kind and Name alone, so the two other fields are simply 0. The name
// has room for 12 characters, enough for an 8.3 file name.
ScriptEntry Entry(std::uint8_t kind, std::string_view name) {
  return ScriptEntry{kind, 0, MakeLString<12>(name), 0};
}

class InstallScriptTest : public ::testing::Test {
 public:
  InstallScriptTest() {
    // Three diskettes in a changer on drive A; the hard disk is drive C.
    for (int i = 1; i <= 3; ++i) {
      disk[i] = m.MapDrive('A', std::to_string(i));
      WriteHostFile(disk[i] / ".volume-label", "DISK " + std::to_string(i) + "\n");
    }
    drive_c = m.MapDrive('C');
    m.Start('C');
    m.SetMessages();
    m.state.SourceDrive = 'A';
    // Progress lines begin with this label, which is why Copied and Library expect message 42.
    m.state.ActionLabel.assign(m.messages[42]);
    m.state.MenuChoice = '1';
  }
  // Overwrites only the front of ScriptTable; records left from a longer script lie beyond
  // LastStepIndex and are not reached. An empty list gives LastStepIndex 0 - 1 = -1, so the walk
  // ends before its first record. StepIndex must go back to 0 because a finished walk leaves it
  // one past the last record.
  void Script(const std::vector<ScriptEntry>& records) {
    for (std::size_t i = 0; i < records.size(); ++i) m.state.ScriptTable[i] = records[i];
    m.state.LastStepIndex = static_cast<Integer>(records.size()) - 1;
    m.state.StepIndex = 0;
  }
  Expect E() const { return Expect(m.messages); }
  // The empty line and the progress line of a file copy.
  Expect& Copied(Expect& e, std::string_view name) const {
    return e.Nl().M(42).T("   ").T(name).Nl();
  }
  // A library line differs from a copy line in having two spaces before the name instead of three,
  // and message 80 after it.
  Expect& Library(Expect& e, std::string_view name) const {
    return e.Nl().M(42).T("  ").T(name).M(80).Nl();
  }

  test::TestMachine m;
  StepFields op;
  // Indexed by diskette number, 1 to 3; element 0 is unused.
  fs::path disk[4];
  fs::path drive_c;
};

TEST_F(InstallScriptTest, ThreeDiskettesWithEachChoice) {
  WriteHostFile(disk[1] / "ONE.DAT", "one");
  WriteHostFile(disk[2] / "TWO.DAT", "two");
  WriteHostFile(disk[3] / "THREE.DAT", "three");
  for (char choice : {'1', '2'}) {
    SCOPED_TRACE(choice);
    m.screen.output.clear();
    // Without this, the TWO.DAT copied under choice 1 would still be there when choice 2 is
    // checked for having skipped it.
    for (const char* name : {"ONE.DAT", "TWO.DAT", "THREE.DAT"}) fs::remove(drive_c / name);
    m.state.MenuChoice = choice;
    Script({Entry(2, "DISK 1"), Entry(0, "ONE.DAT"), Entry(2, "DISK 2"), Entry(1, "TWO.DAT"),
            Entry(2, "DISK 3"), Entry(0, "THREE.DAT")});

    RunInstallScript(m.state, op);
    Expect expected = E();
    expected.Header();
    Copied(expected, "ONE.DAT").Header();
    if (choice == '1') {
      Copied(expected, "TWO.DAT");
    } else {
      // A skipped file still gets its empty line, which InstallStep writes before it decides
      // whether to copy.
      expected.Nl();
    }
    expected.Header();
    Copied(expected, "THREE.DAT");
    EXPECT_EQ(Visible(m.screen.output), Visible(expected));
    EXPECT_EQ(m.state.StepIndex, 6);
    EXPECT_EQ(ReadHostFile(drive_c / "ONE.DAT"), "one");
    EXPECT_EQ(fs::exists(drive_c / "TWO.DAT"), choice == '1');
    EXPECT_EQ(ReadHostFile(drive_c / "THREE.DAT"), "three");
    EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
  }
}

TEST_F(InstallScriptTest, WhatEachRecordDoes) {
  WriteHostFile(disk[1] / "ONE.DAT", "one");
  struct Case {
    const char* what;
    char choice;
    std::vector<ScriptEntry> script;
    std::function<void(const InstallScriptTest&, Expect&)> screen;
  };
  const Case cases[] = {
      {"a first record that is a file needs no diskette change",
       '1',
       {Entry(0, "ONE.DAT")},
       [](const InstallScriptTest& t, Expect& e) { t.Copied(e, "ONE.DAT"); }},
      {"choice 1 copies any other Kind",
       '1',
       {Entry(7, "ONE.DAT")},
       [](const InstallScriptTest& t, Expect& e) { t.Copied(e, "ONE.DAT"); }},
      {"choice 2 leaves Kind 1 out",
       '2',
       {Entry(1, "ONE.DAT")},
       [](const InstallScriptTest&, Expect& e) { e.Nl(); }},
      {"a diskette change named like the library",
       '1',
       {Entry(2, "PRODUCT.LIB")},
       [](const InstallScriptTest&, Expect& e) {
         // The walk tests Kind before any name is compared, so this record prompts for a diskette
         // instead of starting a library step.
         e.Header().Nl().M(27).T(" PRODUCT.LIB ").M(28).T(" A").Nl().M(29).Nl();
       }},
      {"the library name compares with its case",
       '1',
       {Entry(0, "product.lib")},
       [](const InstallScriptTest&, Expect& e) { e.Nl().T("A:product.lib").M(26).Nl(); }},
      {"a failed copy lets the walk go on",
       '1',
       {Entry(0, "GONE.DAT"), Entry(0, "ONE.DAT")},
       [](const InstallScriptTest& t, Expect& e) {
         // The inner chain is evaluated first, so the error for GONE.DAT precedes the lines for
         // ONE.DAT.
         t.Copied(e.Nl().T("A:GONE.DAT").M(26).Nl(), "ONE.DAT");
       }},
      {"an empty script", '1', {}, [](const InstallScriptTest&, Expect&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.screen.output.clear();
    // InstallStep sets this path only for a library record, so finding it still cleared after the
    // walk shows that no library step began.
    m.state.SourceLibraryPath.clear();
    fs::remove(drive_c / "ONE.DAT");
    m.state.MenuChoice = c.choice;
    Script(c.script);

    // Esc gives up a diskette prompt; the operation then ends.
    try {
      RunInstallScript(m.state, op);
      EXPECT_EQ(m.state.StepIndex, static_cast<Integer>(c.script.size()));
    } catch (const OperationAbandoned&) {
      EXPECT_EQ(c.script[0].Kind, kKindDiskette);
    }
    Expect expected = E();
    c.screen(*this, expected);
    EXPECT_EQ(Visible(m.screen.output), Visible(expected));
    // None of these is a library step.
    EXPECT_EQ(m.state.SourceLibraryPath.view(), "");
  }
}

// The library step itself (creating or growing the target library and
// merging) has its own tests; here only what comes before it: the
// progress line, written before anything is opened, and the source path.
TEST_F(InstallScriptTest, ALibraryRecordOfAnyKindButTwoIsALibraryStepWithEitherChoice) {
  struct Case {
    std::uint8_t kind;
    char choice;
  };
  // Kind 1 with choice 2 is the telling case: a plain file with that pair would be skipped, but
  // the library is not.
  for (const Case& c : {Case{0, '1'}, Case{0, '2'}, Case{1, '2'}, Case{7, '1'}}) {
    SCOPED_TRACE(testing::Message() << "Kind " << int{c.kind} << ", choice " << c.choice);
    m.screen.output.clear();
    m.state.SourceLibraryPath.clear();
    m.state.MenuChoice = c.choice;
    Script({Entry(c.kind, "PRODUCT.LIB")});

    // The source library is missing, which may end the operation.
    try {
      InstallStep(m.state, op);
    } catch (const OperationAbandoned&) {
    }
    Expect expected = E();
    Library(expected, "PRODUCT.LIB");
    // Only the start of the output is compared, because the step may go on to show an error after
    // its progress line.
    EXPECT_EQ(Visible(m.screen.output.substr(0, expected.str().size())), Visible(expected));
    EXPECT_EQ(m.state.SourceLibraryPath.view(), "A:PRODUCT.LIB");
  }
}

// The header is shown before the diskette is checked, so two records for a diskette already in
// place give two headers and no prompt.
TEST_F(InstallScriptTest, TheRightDisketteStillClearsTheScreen) {
  Script({Entry(2, "DISK 1"), Entry(2, "DISK 1")});
  RunInstallScript(m.state, op);
  EXPECT_EQ(Visible(m.screen.output), Visible(E().Header().Header()));
}

TEST_F(InstallScriptTest, EscAtADisketteEndsTheOperationAtThatRecord) {
  WriteHostFile(disk[1] / "ONE.DAT", "one");
  WriteHostFile(disk[1] / "TWO.DAT", "two");
  Script({Entry(0, "ONE.DAT"), Entry(2, "NO SUCH"), Entry(0, "TWO.DAT")});
  // The x is refused with the bell and the prompt stays; the Esc after it gives up.
  m.keyboard.Type("x\x1b");

  EXPECT_THROW(RunInstallScript(m.state, op), OperationAbandoned);
  // The exception leaves the loop before StepIndex is advanced, so it still points at the NO SUCH
  // record.
  EXPECT_EQ(m.state.StepIndex, 1);
  Expect expected = E();
  Copied(expected, "ONE.DAT")
      .Header()
      .Nl()
      .M(27)
      .T(" NO SUCH ")
      .M(28)
      .T(" A")
      .Nl()
      .M(29)
      .Nl()
      .Bell();
  EXPECT_EQ(Visible(m.screen.output), Visible(expected));
  // TWO.DAT is on the diskette in the drive, so its absence from drive C shows that the walk
  // stopped, not that a copy failed.
  EXPECT_FALSE(fs::exists(drive_c / "TWO.DAT"));
}

}  // namespace
}  // namespace qel
