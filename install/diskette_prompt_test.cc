/*
 * Runs AskForDiskette on a test machine whose drives are host directories, with a .volume-label
 * file standing for the label of the diskette. The tests set labels and queue keys first, then
 * compare the return value and the screen output, and where keys are queued, how many are left.
 */
#include "install/diskette_prompt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/test_support.h"

namespace qel {
namespace {

using test::Expect;
using test::Visible;


class AskForDisketteTest : public ::testing::Test {
 public:
  AskForDisketteTest() {
    drive_a = m.MapDrive('A');
    drive_b = m.MapDrive('B');
    m.MapDrive('C');
    m.Start('C');
    m.SetMessages();
    m.state.SourceDrive = 'A';
  }
  void Label(std::string_view text) { test::WriteHostFile(drive_a / ".volume-label", text); }
  // The prompt for the diskette DISK 2 in drive A.
  Expect Prompt() const {
    Expect e(m.messages);
    e.Nl().M(27).T(" DISK 2 ").M(28).T(" A").Nl().M(29).Nl();
    return e;
  }

  test::TestMachine m;
  std::filesystem::path drive_a;
  std::filesystem::path drive_b;
  const LString<12> wanted = MakeLString<12>("DISK 2");
};

TEST_F(AskForDisketteTest, TheRightDisketteAlreadyInTheDriveNeedsNothing) {
  Label("DISK 2\n");
  // This key must still be queued afterwards, which shows that nothing was read.
  m.keyboard.Type("x");
  EXPECT_TRUE(AskForDiskette(m.state, wanted));
  EXPECT_EQ(Visible(m.screen.output), "");
  EXPECT_EQ(m.keyboard.Remaining(), 1u);
}

TEST_F(AskForDisketteTest, EscGivesUpWhateverIsInTheDrive) {
  struct Case {
    const char* what;
    const char* label;  // nullptr: the diskette has no label
  };
  const Case cases[] = {
      {"another label", "DISK 1\n"},
      {"no label", nullptr},
      {"label that only starts the same", "DISK 22\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one machine, so output and label left by the previous case are cleared
    // first.
    m.screen.output.clear();
    std::filesystem::remove(drive_a / ".volume-label");
    if (c.label) Label(c.label);
    m.keyboard.Type("\x1b");
    EXPECT_FALSE(AskForDiskette(m.state, wanted));
    EXPECT_EQ(Visible(m.screen.output), Visible(Prompt()));
    EXPECT_EQ(m.keyboard.Remaining(), 0u);
    EXPECT_EQ(m.keyboard.ReadsPastEnd(), 0);
  }
}

TEST_F(AskForDisketteTest, OtherKeysRingAndEnterTestsAgain) {
  Label("DISK 1\n");
  // A letter, a space, a function key (two bytes), then Enter with the wrong
  // diskette still in; then the right one goes in and Enter is pressed.
  m.keyboard.Type(std::string("x \0;\r", 5) + "q\r");
  m.keyboard.BeforeRead([&](int reads_before) {
    // Six reads cover the first five keys and the q, so the label changes just before the last
    // Enter.
    if (reads_before == 6) Label("DISK 2\n");
  });

  EXPECT_TRUE(AskForDiskette(m.state, wanted));
  // The first prompt gets four bells, for x, the space and both bytes of the function key; the
  // second gets one, for q.
  const std::string expected = Prompt().Bell().Bell().Bell().Bell().str() + Prompt().Bell().str();
  EXPECT_EQ(Visible(m.screen.output), Visible(expected));
  EXPECT_EQ(m.keyboard.Remaining(), 0u);
}

TEST_F(AskForDisketteTest, TestsTheSourceDrive) {
  test::WriteHostFile(drive_b / ".volume-label", "DISK 2\n");
  Label("DISK 1\n");
  // Drive A holds the wrong label, so a silent success can only come from testing B.
  m.state.SourceDrive = 'B';
  EXPECT_TRUE(AskForDiskette(m.state, wanted));
  EXPECT_EQ(Visible(m.screen.output), "");
}

}  // namespace
}  // namespace qel
