/*
 * Drives the menu with typed keys and checks the choice and the exact screen output, first for
 * ReadMenuChoice alone and then for the whole ShowMainMenu. Esc at the full menu shows up as a
 * ProgramExit exception, which RunProgram catches in a normal run.
 */
#include "shell/top/main_menu.h"

#include <gtest/gtest.h>

#include "shell/core/console_helpers.h"
#include "shell/core/exits.h"
#include "shell/top/main_program.h"
#include "tests/test_support.h"

namespace qel {
namespace {

using test::Expect;
using test::TestMachine;
using test::Visible;

class MainMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.MapDrive('A');
    m.Start('A');
    m.SetMessages();
  }
  TestMachine m;
};

TEST_F(MainMenuTest, ReadMenuChoiceKeySequences) {
  const std::string F1("\0;", 2);
  const struct {
    std::string keys;
    std::string echo;
    char result;
  } cases[] = {
      {"3\r", "3", '3'},
      {"3\b4\r", "3\b \b4", '4'},
      {"34\r", "3\a", '3'},  // a second digit does not replace the first
      {"3x5\r", "3\a\a", '3'},
      {"\r\b3\r", "\a\a3", '3'},  // Enter and Backspace before a digit ring
      {"06789aZ 1\r", "\a\a\a\a\a\a\a\a1", '1'},
      {"\x1b", "\r\n", kEsc},
      {"2\x1b", "2\r\n", kEsc},  // the pending digit is dropped
      {"2\b\x1b", "2\b \b\r\n", kEsc},
      {F1 + "5\r", "\a\a5", '5'},  // both bytes of F1 ring (59 is ';')
      {std::string("\0"
                   "3\r",
                   3),
       "\a3", '3'},  // a second byte is judged by itself
      {"5\r", "5", '5'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Visible(c.keys));
    m.screen.output.clear();
    m.keyboard.Type(c.keys);
    EXPECT_EQ(ReadMenuChoice(m.state), c.result);
    EXPECT_EQ(Visible(m.screen.output), Visible(c.echo));
    // The confirming Enter must be consumed as well, or it would become the first key of the next
    // case.
    EXPECT_EQ(m.keyboard.Remaining(), 0u);
  }
}

TEST_F(MainMenuTest, ShowMainMenuWritesTheMenuAndStoresTheChoice) {
  m.keyboard.Type("4\r");
  ShowMainMenu(m.state);
  EXPECT_EQ(m.state.MenuChoice, '4');
  // The output stops at the echoed 4, because the line end after a choice is left to RunUtility.
  EXPECT_EQ(Visible(m.screen.output), Visible(Expect(m.messages).Menu().T("4")));
}

TEST_F(MainMenuTest, EscAtTheMenuGoesToProgramEnd) {
  m.keyboard.Type("\x1b");
  // ReadMenuChoice writes the line end, then ProgramEnd clears the screen and throws.
  EXPECT_THROW(ShowMainMenu(m.state), ProgramExit);
  EXPECT_EQ(Visible(m.screen.output), Visible(Expect(m.messages).Menu().Nl().Clear()));
}

}  // namespace
}  // namespace qel
